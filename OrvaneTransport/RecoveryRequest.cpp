/*
 * Encodes and decodes the five-byte recovery payload: a 32-bit sequence number, then one reason
 * byte.
 */
#include "OrvaneTransport/RecoveryRequest.hpp"

#include "OrvaneTransport/PayloadCodec.hpp"
#include "OrvaneTransport/WireError.hpp"

namespace orvane::transport::payload {

std::size_t size(const RecoveryRequest&) noexcept {
    return 5;
}

void write(const RecoveryRequest& message, WireWriter& out) {
    out.writeU32(message.lastGoodSequence);
    out.writeU8(rawValue(message.reason));
}

RecoveryRequest readRecoveryRequest(WireReader& in) {
    expectPayloadLength(in, 5);
    RecoveryRequest request;
    request.lastGoodSequence = in.readU32();
    const auto reason = recoveryReasonFromRaw(in.readU8());
    // Only 0 and 1 are known reasons; a byte of 2 rejects the whole message even though its length
    // was right.
    if (!reason) {
        throw WireError::malformedPayload();
    }
    request.reason = *reason;
    return request;
}

} // namespace orvane::transport::payload
