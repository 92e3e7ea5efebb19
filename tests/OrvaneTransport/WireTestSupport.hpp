#pragma once

#include "OrvaneTransport/FrameCodec.hpp"
#include "OrvaneTransport/WireError.hpp"

#include <cstdint>
#include <initializer_list>
#include <iomanip>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

namespace orvane::transport {

// Readable failure messages: errors by their text, messages by their frame bytes.
inline void PrintTo(const WireError& error, std::ostream* os) {
    *os << error.description();
}

inline void PrintTo(const Message& message, std::ostream* os) {
    *os << "tag " << int{messageTag(message)} << " frame";
    try {
        for (const std::uint8_t byte : FrameCodec::encode(message)) {
            *os << ' ' << std::hex << std::setw(2) << std::setfill('0') << int{byte};
        }
        *os << std::dec;
    } catch (const std::exception& error) {
        *os << " not encodable: " << error.what();
    }
}

} // namespace orvane::transport

namespace orvane::transport::testing {

using Bytes = std::vector<std::uint8_t>;

// Builds payloads byte by byte, big-endian, for decoder tests that need hand-made input.
class ByteBuilder {
public:
    ByteBuilder& u8(std::uint8_t value) {
        bytes_.push_back(value);
        return *this;
    }
    ByteBuilder& u16(std::uint16_t value) { return u8(value >> 8).u8(value & 0xFF); }
    ByteBuilder& u32(std::uint32_t value) { return u16(value >> 16).u16(value & 0xFFFF); }
    ByteBuilder& u64(std::uint64_t value) { return u32(value >> 32).u32(value & 0xFFFFFFFF); }
    ByteBuilder& raw(std::initializer_list<std::uint8_t> values) {
        bytes_.insert(bytes_.end(), values);
        return *this;
    }
    ByteBuilder& raw(const Bytes& values) {
        bytes_.insert(bytes_.end(), values.begin(), values.end());
        return *this;
    }
    ByteBuilder& text(std::string_view value) {
        u16(static_cast<std::uint16_t>(value.size()));
        bytes_.insert(bytes_.end(), value.begin(), value.end());
        return *this;
    }
    Bytes build() const { return bytes_; }

private:
    Bytes bytes_;
};

// A frame around `payload` whose header states the payload's own length.
inline Bytes frame(std::uint8_t tag, const Bytes& payload) {
    ByteBuilder builder;
    builder.u8(tag).u32(static_cast<std::uint32_t>(payload.size())).raw(payload);
    return builder.build();
}

// The error decode throws, or nothing when it succeeds.
inline std::optional<WireError> decodeError(const Bytes& bytes, std::int64_t offset = 0) {
    try {
        FrameCodec::decode(bytes, offset);
    } catch (const WireError& error) {
        return error;
    }
    return std::nullopt;
}

inline Message decodeOnly(const Bytes& bytes) {
    const auto decoded = FrameCodec::decode(bytes, 0);
    return decoded.message;
}

} // namespace orvane::transport::testing
