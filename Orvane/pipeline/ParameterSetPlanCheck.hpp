#pragma once

#include "Orvane/shared/SharedBytes.hpp"
#include "Orvane/shared/VideoCodec.hpp"
#include "Orvane/shared/VideoMode.hpp"

#include <optional>
#include <string>
#include <vector>

namespace orvane {

// Compares a keyframe's parameter sets with the planned video mode: the tablet was told to
// expect exactly that codec, profile, level (or lower), picture size and 8-bit depth, and the
// system encoder may quietly produce something else.
//
// Answers none when the keyframe matches, else the first difference as a short reason, e.g.
// "level 51 planned 41", "size 1920×1080 planned 1920×1200", "unreadable SPS". Never throws;
// keeps no state, so any thread may call it.
std::optional<std::string>
parameterSetPlanCheck(const std::optional<std::vector<SharedBytes>>& parameterSets,
                      VideoCodec codec, const VideoMode& plan);

} // namespace orvane
