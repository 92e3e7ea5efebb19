#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orvane::transport {

// The payload cursor of the message decoders. It reads in place from the caller's buffer; a
// read that would pass the end of the payload throws WireError::malformedPayload.
class WireReader {
public:
    // `payload` is exactly the frame's L payload bytes.
    explicit WireReader(std::span<const std::uint8_t> payload) noexcept
        : payload_(payload) {}

    std::uint8_t readU8();
    std::uint16_t readU16();
    std::uint32_t readU32();
    std::uint64_t readU64();
    // A view of the next `count` bytes, valid as long as the caller's buffer.
    std::span<const std::uint8_t> readBytes(std::size_t count);
    // A 16-bit byte count, then that many bytes of strict UTF-8.
    std::string readString();
    // A 16-bit byte count, then that many bytes.
    std::vector<std::uint8_t> readByteArray();

    std::size_t position() const noexcept { return position_; }
    std::size_t remaining() const noexcept { return payload_.size() - position_; }
    std::size_t payloadLength() const noexcept { return payload_.size(); }

private:
    const std::uint8_t* take(std::size_t count);

    std::span<const std::uint8_t> payload_;
    std::size_t position_ = 0;
};

} // namespace orvane::transport
