/*
 * Turns a video mode into the keys under which failed decoder and encoder choices are remembered,
 * and hashes those keys for the two unordered sets. A lookup builds both keys from the same mode,
 * so failure on either side is enough to rule it out. The mode's level is in neither key, so modes
 * that differ only in level share one exclusion.
 */
#include "Orvane/negotiation/ModeExclusions.hpp"

#include <initializer_list>

namespace orvane {

namespace {

std::size_t combine(std::initializer_list<std::int64_t> values) noexcept {
    std::size_t seed = 0;
    for (const std::int64_t value : values) {
        // The seed so far is shifted into each step, which makes the order of the values count:
        // profile 1 with ladder index 2 normally hashes apart from 2 with 1.
        seed ^=
            std::hash<std::int64_t>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }
    return seed;
}

} // namespace

DecoderExclusion decoderExclusion(const VideoMode& mode, std::uint8_t componentIndex) noexcept {
    return {componentIndex, mode.codec, mode.profile, mode.ladderIndex, mode.shape, mode.frameRate};
}

EncoderExclusion encoderExclusion(const VideoMode& mode) noexcept {
    return {mode.codec, mode.profile, mode.ladderIndex, mode.shape, mode.frameRate};
}

bool ModeExclusions::excludes(const VideoMode& mode, std::uint8_t componentIndex) const {
    return decoder.contains(decoderExclusion(mode, componentIndex)) ||
           encoder.contains(encoderExclusion(mode));
}

} // namespace orvane

std::size_t std::hash<orvane::DecoderExclusion>::operator()(
    const orvane::DecoderExclusion& exclusion) const noexcept {
    return orvane::combine({exclusion.componentIndex, static_cast<std::int64_t>(exclusion.codec),
                            exclusion.profile, exclusion.ladderIndex,
                            static_cast<std::int64_t>(exclusion.shape), exclusion.frameRate});
}

std::size_t std::hash<orvane::EncoderExclusion>::operator()(
    const orvane::EncoderExclusion& exclusion) const noexcept {
    return orvane::combine({static_cast<std::int64_t>(exclusion.codec), exclusion.profile,
                            exclusion.ladderIndex, static_cast<std::int64_t>(exclusion.shape),
                            exclusion.frameRate});
}
