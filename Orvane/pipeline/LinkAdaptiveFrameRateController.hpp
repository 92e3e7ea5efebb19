#pragma once

#include "Orvane/pipeline/StepTiming.hpp"

#include <cstddef>
#include <cstdint>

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

    // As AdaptationController::observe.
    void observe(std::size_t backlogLength, std::int64_t overflowCount, std::int64_t latencyMicros,
                 double nowSeconds) noexcept;

    bool operator==(const LinkAdaptiveFrameRateController&) const = default;
};

} // namespace orvane
