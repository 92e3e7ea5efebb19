/*
 * Names a picture shape and hashes a video mode by folding its fields one after another into a
 * seed.
 */
#include "Orvane/shared/VideoMode.hpp"

namespace orvane {

std::string_view videoShapeText(VideoShape shape) noexcept {
    return shape == VideoShape::wide ? "wide" : "tall";
}

} // namespace orvane

std::size_t std::hash<orvane::VideoMode>::operator()(const orvane::VideoMode& mode) const noexcept {
    std::size_t seed = 0;
    const auto mix = [&seed](std::int64_t value) {
        // The running seed feeds each step, so position counts: swapping the values of
        // componentIndex and decoderClass normally gives a different hash.
        seed ^=
            std::hash<std::int64_t>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    };
    mix(static_cast<std::int64_t>(mode.codec));
    mix(mode.profile);
    mix(mode.level);
    mix(mode.ladderIndex);
    mix(static_cast<std::int64_t>(mode.shape));
    mix(mode.frameRate);
    mix(mode.componentIndex);
    mix(mode.decoderClass);
    mix(mode.averageBitrateCeiling);
    mix(mode.peakBitrateCeiling);
    return seed;
}
