/*
 * Encodes and decodes a clock-sync request, whose payload is one 64-bit value; the reader checks
 * the payload length against those eight bytes first.
 */
#include "OrvaneTransport/ClockSyncRequest.hpp"

#include "OrvaneTransport/PayloadCodec.hpp"

namespace orvane::transport::payload {

std::size_t size(const ClockSyncRequest&) noexcept {
    return 8;
}

void write(const ClockSyncRequest& message, WireWriter& out) {
    out.writeU64(message.originClientMicros);
}

ClockSyncRequest readClockSyncRequest(WireReader& in) {
    expectPayloadLength(in, 8);
    return ClockSyncRequest{in.readU64()};
}

} // namespace orvane::transport::payload
