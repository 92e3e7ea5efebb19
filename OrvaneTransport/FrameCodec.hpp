#pragma once

#include "OrvaneTransport/EncodeLimitError.hpp"
#include "OrvaneTransport/Message.hpp"

#include <cstdint>
#include <span>
#include <vector>

// Frames: a one-byte type tag, a big-endian u32 payload length L, then the L payload bytes.
namespace orvane::transport::FrameCodec {

using orvane::transport::EncodeLimitError;

struct Decoded {
    Message message;
    std::int64_t bytesConsumed = 0; // always L + 5

    friend bool operator==(const Decoded&, const Decoded&) = default;
};

// The whole frame of a message. Throws EncodeLimitError for a message that cannot be
// represented (a string or byte array over 65,535 bytes, a count over its field's limit, a
// payload of 2^32 bytes or more); within those limits it never fails.
std::vector<std::uint8_t> encode(const Message& message);

// Decodes the one frame that begins at `offset` of `bytes`, reading in place. Throws WireError;
// WireError::Case::truncated means the frame is not complete yet and the same call will succeed
// once more bytes have been appended.
Decoded decode(std::span<const std::uint8_t> bytes, std::int64_t offset);

// Writes the send time, big-endian, at WireFormat::sendStampOffset of an encoded
// videoFrameHeader frame (the picture bytes may follow it in the same buffer). Throws
// std::invalid_argument when `frame` does not begin with a whole videoFrameHeader frame.
void writeSendStamp(std::span<std::uint8_t> frame, std::uint64_t wireOutWallClockMicros);

} // namespace orvane::transport::FrameCodec
