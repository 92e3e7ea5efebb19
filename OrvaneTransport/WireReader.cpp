/*
 * Decodes big-endian integers, strings and byte arrays by moving one cursor forward through a
 * payload. The reads go through take, which checks the length before a byte is touched, and the
 * caller must ask for fields in the order they were written. A length prefix stays consumed when
 * the read after it throws.
 */
#include "OrvaneTransport/WireReader.hpp"

#include "OrvaneTransport/Utf8.hpp"
#include "OrvaneTransport/WireError.hpp"

#include <string_view>

namespace orvane::transport {

const std::uint8_t* WireReader::take(std::size_t count) {
    // Comparing with remaining() avoids the sum position_ + count, which could wrap for a huge
    // count. A throw here leaves the cursor where it was.
    if (count > remaining()) {
        throw WireError::malformedPayload();
    }
    const std::uint8_t* start = payload_.data() + position_;
    position_ += count;
    return start;
}

std::uint8_t WireReader::readU8() {
    return *take(1);
}

std::uint16_t WireReader::readU16() {
    const std::uint8_t* p = take(2);
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t WireReader::readU32() {
    const std::uint8_t* p = take(4);
    // Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 doesn't
    // fit a signed int.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

std::uint64_t WireReader::readU64() {
    const std::uint8_t* p = take(8);
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value = (value << 8) | p[i];
    }
    return value;
}

std::span<const std::uint8_t> WireReader::readBytes(std::size_t count) {
    return {take(count), count};
}

std::string WireReader::readString() {
    const std::size_t count = readU16();
    const auto* bytes = reinterpret_cast<const char*>(take(count));
    const std::string_view text(bytes, count);
    if (!isValidUtf8(text)) {
        throw WireError::malformedPayload();
    }
    return std::string(text);
}

std::vector<std::uint8_t> WireReader::readByteArray() {
    const std::span<const std::uint8_t> bytes = readBytes(readU16());
    return {bytes.begin(), bytes.end()};
}

} // namespace orvane::transport
