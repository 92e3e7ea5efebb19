#pragma once

#include <cstdint>

namespace orvane::transport {

// One touch, pen or gesture step. `kind` stays a plain byte (see inputKindFromRaw) so that
// events of kinds this host does not know still decode.
struct InputEvent {
    std::uint8_t kind = 0;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t pressure = 0;
    std::int16_t tiltX = 0;
    std::int16_t tiltY = 0;
    std::int16_t scrollX = 0;
    std::int16_t scrollY = 0;
    std::uint8_t buttons = 0;
    std::uint64_t timestampMicros = 0;

    friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

} // namespace orvane::transport
