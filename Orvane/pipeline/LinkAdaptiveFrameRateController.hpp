#pragma once

#include "Orvane/pipeline/StepTiming.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace orvane {

// Adapts the frame rate alone while the bit rate stays pinned: under pressure it falls to 60%
// (at least one frame less, never below 1); when the link is clear it climbs back by 10. A
// plain value, guarded by the packet sink's lock.
struct LinkAdaptiveFrameRateController : StepTiming {
    int frameRateCeiling = 60;
    int currentFps = 60;

    static LinkAdaptiveFrameRateController fresh(int frameRateCeiling) noexcept;
    // As AdaptationController::withCeiling.
    LinkAdaptiveFrameRateController withCeiling(int newFrameRateCeiling) const noexcept;

    // As AdaptationController::observe; `carriedShareAtMost`, for a send still waiting: the
    // share of the pinned bit rate that the link has carried it at, at most. A step down takes
    // the frame rate at least as low in proportion.
    void observe(std::size_t backlogLength, std::int64_t overflowCount, std::int64_t latencyMicros,
                 double nowSeconds,
                 std::optional<double> carriedShareAtMost = std::nullopt) noexcept;

    bool operator==(const LinkAdaptiveFrameRateController&) const = default;
};

} // namespace orvane
