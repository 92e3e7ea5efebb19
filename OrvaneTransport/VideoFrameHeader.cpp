/*
 * Encodes and decodes the fixed 46-byte header that announces an encoded picture. The reader
 * checks the length first, then validates the codec, the keyframe byte and the announced picture
 * size as it reaches them.
 */
#include "OrvaneTransport/VideoFrameHeader.hpp"

#include "OrvaneTransport/PayloadCodec.hpp"
#include "OrvaneTransport/WireError.hpp"
#include "OrvaneTransport/WireFormat.hpp"

namespace orvane::transport::payload {

std::size_t size(const VideoFrameHeader&) noexcept {
    // 1 + 2 + 2 + 8 + 4 + 1 + 4, then three 8-byte clock values.
    return 46;
}

void write(const VideoFrameHeader& message, WireWriter& out) {
    out.writeU8(rawValue(message.codec));
    out.writeU16(message.width);
    out.writeU16(message.height);
    out.writeU64(message.presentationTimestampMicros);
    out.writeU32(message.sequenceNumber);
    out.writeU8(message.keyframe ? 1 : 0);
    out.writeU32(message.payloadLength);
    out.writeU64(message.captureWallClockMicros);
    out.writeU64(message.encodeDoneWallClockMicros);
    // Starts 38 bytes into the payload, so 43 into the frame. FrameCodec::writeSendStamp
    // overwrites it in place, so a change to the layout must keep WireFormat::sendStampOffset in
    // step.
    out.writeU64(message.wireOutWallClockMicros);
}

VideoFrameHeader readVideoFrameHeader(WireReader& in) {
    expectPayloadLength(in, 46);
    VideoFrameHeader header;
    const std::uint8_t codecByte = in.readU8();
    const auto codec = codecIdFromRaw(codecByte);
    if (!codec) {
        throw WireError::unknownCodec(codecByte);
    }
    header.codec = *codec;
    header.width = in.readU16();
    header.height = in.readU16();
    header.presentationTimestampMicros = in.readU64();
    header.sequenceNumber = in.readU32();
    const std::uint8_t keyframe = in.readU8();
    // Any byte other than 0 or 1 is rejected, not read as true.
    if (keyframe > 1) {
        throw WireError::reservedFlagsSet();
    }
    header.keyframe = keyframe == 1;
    header.payloadLength = in.readU32();
    // Limits the picture that follows the frame, not this payload; a length equal to the maximum
    // passes.
    if (header.payloadLength > WireFormat::maxPayloadLength) {
        throw WireError::oversized();
    }
    header.captureWallClockMicros = in.readU64();
    header.encodeDoneWallClockMicros = in.readU64();
    header.wireOutWallClockMicros = in.readU64();
    return header;
}

} // namespace orvane::transport::payload
