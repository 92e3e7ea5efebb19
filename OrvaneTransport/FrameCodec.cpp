/*
 * Turns messages into frames and back, each a one-byte tag, a four-byte length and the payload.
 * encode takes the length from payload::size, writes the header and lets payload::write append the
 * body, so those two must agree for every record type. decode checks the header first, then picks
 * the payload reader by tag and reports how many bytes the frame took. writeSendStamp changes a
 * finished video frame header in place, so the stamp can be set after encoding.
 */
#include "OrvaneTransport/FrameCodec.hpp"

#include "OrvaneTransport/PayloadCodec.hpp"
#include "OrvaneTransport/WireError.hpp"
#include "OrvaneTransport/WireFormat.hpp"

#include <stdexcept>
#include <type_traits>

namespace orvane::transport {

namespace {

// Resolved at compile time. The assertion in the last branch stops the build when a record type
// has no branch, instead of giving it the session end tag.
template <class Record> constexpr std::uint8_t tagOf() noexcept {
    if constexpr (std::is_same_v<Record, Hello>) {
        return WireFormat::helloTag;
    } else if constexpr (std::is_same_v<Record, VideoFrameHeader>) {
        return WireFormat::videoFrameHeaderTag;
    } else if constexpr (std::is_same_v<Record, ClockSyncRequest>) {
        return WireFormat::clockSyncRequestTag;
    } else if constexpr (std::is_same_v<Record, ClockSyncResponse>) {
        return WireFormat::clockSyncResponseTag;
    } else if constexpr (std::is_same_v<Record, RecoveryRequest>) {
        return WireFormat::recoveryRequestTag;
    } else if constexpr (std::is_same_v<Record, ClientIdentity>) {
        return WireFormat::clientIdentityTag;
    } else if constexpr (std::is_same_v<Record, InputEvent>) {
        return WireFormat::inputEventTag;
    } else if constexpr (std::is_same_v<Record, ClientFeatures>) {
        return WireFormat::clientFeaturesTag;
    } else if constexpr (std::is_same_v<Record, EffectiveMode>) {
        return WireFormat::effectiveModeTag;
    } else if constexpr (std::is_same_v<Record, DecoderReport>) {
        return WireFormat::decoderReportTag;
    } else {
        static_assert(std::is_same_v<Record, SessionEnd>);
        return WireFormat::sessionEndTag;
    }
}

// The largest value the four-byte length field can hold; encode tests against it before narrowing.
constexpr std::uint64_t maxFramablePayload = 0xFFFF'FFFFull;

// Each byte is widened before its shift to keep the arithmetic unsigned. Bytes 0, 0, 1, 2 give
// 258. The caller must have made sure that four bytes are readable.
std::uint32_t readBigEndianU32(const std::uint8_t* p) noexcept {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

} // namespace

std::uint8_t messageTag(const Message& message) noexcept {
    return std::visit([](const auto& record) { return tagOf<std::decay_t<decltype(record)>>(); },
                      message);
}

namespace FrameCodec {

std::vector<std::uint8_t> encode(const Message& message) {
    return std::visit(
        [](const auto& record) {
            using Record = std::decay_t<decltype(record)>;
            // Needed before anything is written, because the length precedes the body and is not
            // corrected afterwards.
            const std::size_t payloadLength = payload::size(record);
            if (payloadLength > maxFramablePayload) {
                throw EncodeLimitError("payload", payloadLength, maxFramablePayload);
            }
            std::vector<std::uint8_t> frame;
            WireWriter out(frame);
            out.reserve(WireFormat::headerLength + payloadLength);
            out.writeU8(tagOf<Record>());
            out.writeU32(static_cast<std::uint32_t>(payloadLength));
            payload::write(record, out);
            return frame;
        },
        message);
}

Decoded decode(std::span<const std::uint8_t> bytes, std::int64_t offset) {
    // The order matters: the sign is tested before the cast, and the offset against the size
    // before the subtraction, which could otherwise wrap. An offset equal to the size passes those
    // two tests and fails the third.
    if (offset < 0 || static_cast<std::uint64_t>(offset) > bytes.size() ||
        bytes.size() - static_cast<std::size_t>(offset) < WireFormat::headerLength) {
        throw WireError::truncated();
    }
    const auto start = static_cast<std::size_t>(offset);
    const std::uint8_t* header = bytes.data() + start;
    // The length is judged before completeness and before the tag, so that a header announcing
    // more than the limit fails at once instead of waiting for bytes that will never be kept.
    const std::uint32_t length = readBigEndianU32(header + 1);
    if (length > WireFormat::maxPayloadLength) {
        throw WireError::oversized();
    }
    // The first check guarantees that this subtraction cannot wrap. A length of 8 needs 13 bytes
    // from the offset on.
    if (bytes.size() - start - WireFormat::headerLength < length) {
        throw WireError::truncated();
    }
    // The reader is confined to this one payload, so the payload readers that test for remaining
    // bytes cannot take the next frame's bytes for an optional field.
    WireReader in(bytes.subspan(start + WireFormat::headerLength, length));
    const std::uint8_t tag = header[0];
    // The explicit return type lets branches with different record types all yield a Message.
    const auto decoded = [&]() -> Message {
        switch (tag) {
        case WireFormat::helloTag:
            return payload::readHello(in);
        case WireFormat::videoFrameHeaderTag:
            return payload::readVideoFrameHeader(in);
        case WireFormat::clockSyncRequestTag:
            return payload::readClockSyncRequest(in);
        case WireFormat::clockSyncResponseTag:
            return payload::readClockSyncResponse(in);
        case WireFormat::recoveryRequestTag:
            return payload::readRecoveryRequest(in);
        case WireFormat::clientIdentityTag:
            return payload::readClientIdentity(in);
        case WireFormat::inputEventTag:
            return payload::readInputEvent(in);
        case WireFormat::clientFeaturesTag:
            return payload::readClientFeatures(in);
        case WireFormat::decoderReportTag:
            return payload::readDecoderReport(in);
        case WireFormat::effectiveModeTag:
            return payload::readEffectiveMode(in);
        case WireFormat::sessionEndTag:
            return payload::readSessionEnd(in);
        // Reached only with a complete frame, so an unknown tag on a partial frame is reported as
        // truncated first.
        default:
            throw WireError::unknownType(tag);
        }
    };
    // The second value is the frame's whole length, not a position: an 8-byte payload gives 13,
    // and the next frame starts at offset + 13.
    return Decoded{decoded(), static_cast<std::int64_t>(length) + 5};
}

void writeSendStamp(std::span<std::uint8_t> frame, std::uint64_t wireOutWallClockMicros) {
    constexpr std::size_t frameLength = WireFormat::headerLength + 46;
    // The size is tested first, which makes the reads of the tag and length valid. A longer span
    // is accepted as long as the header itself announces 46 payload bytes.
    if (frame.size() < frameLength || frame[0] != WireFormat::videoFrameHeaderTag ||
        readBigEndianU32(frame.data() + 1) != frameLength - WireFormat::headerLength) {
        throw std::invalid_argument("writeSendStamp needs an encoded video frame header");
    }
    // Writes the most significant byte first: the shift runs from 56 at i = 0 down to 0 at i = 7,
    // and the cast keeps the low eight bits.
    for (std::size_t i = 0; i < 8; ++i) {
        frame[WireFormat::sendStampOffset + i] =
            static_cast<std::uint8_t>(wireOutWallClockMicros >> (56 - 8 * i));
    }
}

} // namespace FrameCodec

} // namespace orvane::transport
