/*
 * Encodes why the host ended the session in one or two bytes; decoding accepts any payload that is
 * not empty.
 */
#include "OrvaneTransport/SessionEnd.hpp"

#include "OrvaneTransport/PayloadCodec.hpp"
#include "OrvaneTransport/WireError.hpp"

namespace orvane::transport::payload {

std::size_t size(const SessionEnd& message) noexcept {
    // Must test the same condition as write, or the size would not match the bytes appended.
    return message.reason == SessionEndReason::goingToSleep ? 2 : 1;
}

void write(const SessionEnd& message, WireWriter& out) {
    out.writeU8(rawValue(message.reason));
    if (message.reason == SessionEndReason::goingToSleep) {
        out.writeU8(rawValue(message.side));
    }
}

SessionEnd readSessionEnd(WireReader& in) {
    if (in.payloadLength() < 1) {
        throw WireError::malformedPayload();
    }
    // Tolerant: any reason byte but 2 ends the session for sharing, an unknown side is unknown.
    SessionEnd end;
    if (in.readU8() == rawValue(SessionEndReason::goingToSleep)) {
        end.reason = SessionEndReason::goingToSleep;
        // A lone reason byte of 2 is accepted and leaves the side unknown; bytes after the second
        // stay unread.
        if (in.remaining() > 0) {
            end.side = hostSideFromRaw(in.readU8()).value_or(HostSide::unknown);
        }
    }
    return end;
}

} // namespace orvane::transport::payload
