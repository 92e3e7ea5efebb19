#pragma once

#include "Orvane/shared/PixelSize.hpp"

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace orvane {

// One kind of encoder setup: a hardware encoder with low-latency rate control, any hardware
// encoder, or whatever the system offers (a software encoder where there is no hardware one).
// Also stored per tablet as a legacy tablet's video path, so it travels as its text.
enum class EncoderSessionMode { lowLatency, hardware, software };

inline constexpr std::array<EncoderSessionMode, 3> allEncoderSessionModes{
    EncoderSessionMode::lowLatency, EncoderSessionMode::hardware, EncoderSessionMode::software};

// "lowLatency", "hardware" or "software".
constexpr std::string_view encoderSessionModeText(EncoderSessionMode mode) noexcept {
    switch (mode) {
    case EncoderSessionMode::lowLatency:
        return "lowLatency";
    case EncoderSessionMode::hardware:
        return "hardware";
    case EncoderSessionMode::software:
        return "software";
    }
    return "lowLatency";
}

// Exactly one of the three texts; no mode for any other text.
constexpr std::optional<EncoderSessionMode>
encoderSessionModeFromText(std::string_view text) noexcept {
    for (const EncoderSessionMode mode : allEncoderSessionModes) {
        if (encoderSessionModeText(mode) == text) {
            return mode;
        }
    }
    return std::nullopt;
}

// The box a legacy encoder of this mode encodes into, landscape; a portrait display turns it.
constexpr PixelSize encodeBox(EncoderSessionMode mode) noexcept {
    return mode == EncoderSessionMode::software ? PixelSize{1920, 1200} : PixelSize{2960, 1848};
}

// The size a legacy encoder of this mode encodes a display of `display` pixels at: the display
// fitted into the mode's box, aspect kept and sides even.
inline PixelSize fittedEncodeSize(EncoderSessionMode mode, PixelSize display) {
    PixelSize box = encodeBox(mode);
    if (display.width < display.height) {
        box = PixelSize{box.height, box.width};
    }
    return display.evenAspectFit(box);
}

} // namespace orvane

// Hashing goes by the text, as equality does.
template <> struct std::hash<orvane::EncoderSessionMode> {
    std::size_t operator()(orvane::EncoderSessionMode mode) const noexcept {
        return std::hash<std::string_view>{}(orvane::encoderSessionModeText(mode));
    }
};
