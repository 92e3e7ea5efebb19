#pragma once

#include "Orvane/shared/VideoCodec.hpp"
#include "Orvane/shared/VideoMode.hpp"

#include <cstddef>
#include <functional>
#include <string_view>
#include <variant>

namespace orvane {

// What an encoder generation is asked to produce: the default setup of a codec, used until a
// tablet's decoders are known, or a mode planned from them.
struct EncoderConfiguration {
    struct Legacy {
        VideoCodec codec = VideoCodec::hevc;
        bool operator==(const Legacy&) const = default;
    };
    struct Planned {
        VideoMode mode;
        bool operator==(const Planned&) const = default;
    };

    std::variant<Legacy, Planned> value;

    static EncoderConfiguration legacy(VideoCodec codec) { return {Legacy{codec}}; }
    static EncoderConfiguration planned(const VideoMode& mode) { return {Planned{mode}}; }

    // Same case with equal payloads.
    bool operator==(const EncoderConfiguration&) const = default;

    bool isLegacy() const noexcept { return std::holds_alternative<Legacy>(value); }
    // The planned mode; null for a legacy configuration.
    const VideoMode* plannedMode() const noexcept {
        const auto* planned = std::get_if<Planned>(&value);
        return planned ? &planned->mode : nullptr;
    }
    // The legacy codec, or the planned mode's.
    VideoCodec codec() const noexcept {
        const VideoMode* mode = plannedMode();
        return mode ? mode->codec : std::get<Legacy>(value).codec;
    }
};

} // namespace orvane

// Over the case (legacy first), the codec's text and, for a planned mode, the mode's fields.
template <> struct std::hash<orvane::EncoderConfiguration> {
    std::size_t operator()(const orvane::EncoderConfiguration& configuration) const noexcept {
        std::size_t seed = configuration.value.index();
        const auto mix = [&seed](std::size_t value) {
            seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
        };
        mix(std::hash<std::string_view>{}(orvane::videoCodecText(configuration.codec())));
        if (const orvane::VideoMode* mode = configuration.plannedMode()) {
            mix(std::hash<orvane::VideoMode>{}(*mode));
        }
        return seed;
    }
};
