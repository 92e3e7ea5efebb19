#pragma once

#include "Orvane/shared/VideoCodec.hpp"
#include "Orvane/shared/VideoMode.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_set>

namespace orvane {

// A decoder choice that failed on the tablet: one component at one codec, profile, size, shape
// and rate. Equality and hashing go over all six fields.
struct DecoderExclusion {
    std::uint8_t componentIndex = 0;
    VideoCodec codec = VideoCodec::h264;
    std::uint8_t profile = 0;
    int ladderIndex = 0;
    VideoShape shape = VideoShape::wide;
    int frameRate = 0;

    bool operator==(const DecoderExclusion&) const = default;
};

// An encoder setup that failed on this Mac; it names no tablet component.
struct EncoderExclusion {
    VideoCodec codec = VideoCodec::h264;
    std::uint8_t profile = 0;
    int ladderIndex = 0;
    VideoShape shape = VideoShape::wide;
    int frameRate = 0;

    bool operator==(const EncoderExclusion&) const = default;
};

} // namespace orvane

template <> struct std::hash<orvane::DecoderExclusion> {
    std::size_t operator()(const orvane::DecoderExclusion& exclusion) const noexcept;
};

template <> struct std::hash<orvane::EncoderExclusion> {
    std::size_t operator()(const orvane::EncoderExclusion& exclusion) const noexcept;
};

namespace orvane {

// The exclusions of one logical session; they only grow until the next one begins.
struct ModeExclusions {
    std::unordered_set<DecoderExclusion> decoder;
    std::unordered_set<EncoderExclusion> encoder;

    bool operator==(const ModeExclusions&) const = default;

    bool empty() const noexcept { return decoder.empty() && encoder.empty(); }
    // Whether either set holds the mode, the decoder set for the given component.
    bool excludes(const VideoMode& mode, std::uint8_t componentIndex) const;
    bool excludes(const VideoMode& mode) const { return excludes(mode, mode.componentIndex); }
};

DecoderExclusion decoderExclusion(const VideoMode& mode, std::uint8_t componentIndex) noexcept;
EncoderExclusion encoderExclusion(const VideoMode& mode) noexcept;

} // namespace orvane
