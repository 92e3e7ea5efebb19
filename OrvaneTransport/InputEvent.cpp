/*
 * Turns an input event into a fixed 24-byte payload and back. No field is tagged, so the reader
 * must take them in exactly the order the writer appends them.
 */
#include "OrvaneTransport/InputEvent.hpp"

#include "OrvaneTransport/PayloadCodec.hpp"

namespace orvane::transport::payload {

std::size_t size(const InputEvent&) noexcept {
    // Two single bytes, seven 16-bit fields and the 64-bit timestamp: 2 + 14 + 8.
    return 24;
}

// The tilt and scroll fields travel as 16-bit two's complement.
void write(const InputEvent& message, WireWriter& out) {
    out.writeU8(message.kind);
    out.writeU16(message.x);
    out.writeU16(message.y);
    out.writeU16(message.pressure);
    out.writeU16(static_cast<std::uint16_t>(message.tiltX));
    out.writeU16(static_cast<std::uint16_t>(message.tiltY));
    out.writeU16(static_cast<std::uint16_t>(message.scrollX));
    out.writeU16(static_cast<std::uint16_t>(message.scrollY));
    out.writeU8(message.buttons);
    out.writeU64(message.timestampMicros);
}

InputEvent readInputEvent(WireReader& in) {
    expectPayloadLength(in, 24);
    InputEvent event;
    // Stored without a range check: a kind of 11, for which inputKindFromRaw gives no value, still
    // decodes.
    event.kind = in.readU8();
    event.x = in.readU16();
    event.y = in.readU16();
    event.pressure = in.readU16();
    // Undoes the writer's cast: a tilt of -1 travels as 0xFFFF and comes back as -1.
    event.tiltX = static_cast<std::int16_t>(in.readU16());
    event.tiltY = static_cast<std::int16_t>(in.readU16());
    event.scrollX = static_cast<std::int16_t>(in.readU16());
    event.scrollY = static_cast<std::int16_t>(in.readU16());
    event.buttons = in.readU8();
    event.timestampMicros = in.readU64();
    return event;
}

} // namespace orvane::transport::payload
