/*
 * Encodes and decodes a decoder report as a run of fixed-width fields with nothing between them to
 * mark where one ends, so write and readDecoderReport must keep the same order and widths.
 */
#include "OrvaneTransport/DecoderReport.hpp"

#include "OrvaneTransport/PayloadCodec.hpp"
#include "OrvaneTransport/WireError.hpp"

namespace orvane::transport::payload {

// Three 16-bit fields, two 32-bit fields and four single bytes: 6 + 8 + 4 = 18.
std::size_t size(const DecoderReport&) noexcept {
    return 18;
}

void write(const DecoderReport& message, WireWriter& out) {
    out.writeU32(message.sessionToken);
    out.writeU16(message.episode);
    out.writeU16(message.attempt);
    out.writeU8(message.kind);
    out.writeU8(message.componentIndex);
    out.writeU8(message.stage);
    out.writeU16(message.reasonCode);
    out.writeU32(message.elapsedMs);
    out.writeU8(message.alternatesLeft);
}

DecoderReport readDecoderReport(WireReader& in) {
    // This one check covers all the reads below, which together take exactly 18 bytes.
    if (in.payloadLength() < 18) {
        throw WireError::malformedPayload();
    }
    // No field is range-checked; bytes after the eighteenth are ignored.
    DecoderReport report;
    report.sessionToken = in.readU32();
    report.episode = in.readU16();
    report.attempt = in.readU16();
    report.kind = in.readU8();
    report.componentIndex = in.readU8();
    report.stage = in.readU8();
    report.reasonCode = in.readU16();
    report.elapsedMs = in.readU32();
    report.alternatesLeft = in.readU8();
    return report;
}

} // namespace orvane::transport::payload
