/*
 * Encodes and decodes a clock-sync response as three 64-bit values, 24 bytes in all. Only their
 * position tells them apart on the wire, so writer and reader must keep the same order.
 */
#include "OrvaneTransport/ClockSyncResponse.hpp"

#include "OrvaneTransport/PayloadCodec.hpp"

namespace orvane::transport::payload {

std::size_t size(const ClockSyncResponse&) noexcept {
    return 24;
}

void write(const ClockSyncResponse& message, WireWriter& out) {
    out.writeU64(message.originClientMicros);
    out.writeU64(message.serverRecvMicros);
    out.writeU64(message.serverSendMicros);
}

ClockSyncResponse readClockSyncResponse(WireReader& in) {
    expectPayloadLength(in, 24);
    ClockSyncResponse response;
    response.originClientMicros = in.readU64();
    response.serverRecvMicros = in.readU64();
    response.serverSendMicros = in.readU64();
    return response;
}

} // namespace orvane::transport::payload
