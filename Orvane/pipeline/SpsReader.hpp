#pragma once

#include "Orvane/shared/SharedBytes.hpp"
#include "Orvane/shared/VideoCodec.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace orvane {

// The few fields of a sequence parameter set that a planned video mode fixes.
struct SpsSummary {
    // The video modes' profile number: H.264 1 constrained baseline, 2 main, 3 high; HEVC 16
    // main.
    std::uint8_t profile = 0;
    // Ten times the codec level; H.264 level 1b is 9.
    std::uint8_t level = 0;
    // The cropped picture, in pixels.
    std::int64_t width = 0;
    std::int64_t height = 0;
    // Luma bit depth.
    int bitDepth = 0;

    bool operator==(const SpsSummary&) const = default;
};

// Readers of one SPS NAL unit (header included, emulation prevention still in). They read only
// what the summary needs and refuse, with MalformedParameterSet, any profile the video modes do
// not name, any value out of range and any unit cut short before the last field read.
SpsSummary readH264Sps(std::span<const std::uint8_t> nalUnit);
SpsSummary readHevcSps(std::span<const std::uint8_t> nalUnit);

// The summary of the first SPS of `codec` among a keyframe's parameter sets (empty sets are
// skipped). Throws MalformedParameterSet when there is none or it cannot be read.
SpsSummary spsOfParameterSets(std::span<const SharedBytes> parameterSets, VideoCodec codec);

} // namespace orvane
