/*
 * Steps the frame rate down or up, one step per observation at most, and remembers when it did.
 * observe() lets judge() from StepTiming choose the direction, moves currentFps between 1 and the
 * ceiling, and hands a step to stepTaken().
 */
#include "Orvane/pipeline/LinkAdaptiveFrameRateController.hpp"

#include <algorithm>

namespace orvane {

LinkAdaptiveFrameRateController
LinkAdaptiveFrameRateController::fresh(int frameRateCeiling) noexcept {
    LinkAdaptiveFrameRateController controller;
    controller.frameRateCeiling = frameRateCeiling;
    controller.currentFps = frameRateCeiling;
    return controller;
}

LinkAdaptiveFrameRateController
LinkAdaptiveFrameRateController::withCeiling(int newFrameRateCeiling) const noexcept {
    // At the ceiling nothing was learnt about the link, so the new ceiling is taken whole, with
    // fresh timing. Below it the rate is only capped: 36 under 60 stays 36 under 90.
    if (currentFps == frameRateCeiling) {
        return fresh(newFrameRateCeiling);
    }
    LinkAdaptiveFrameRateController kept = *this;
    kept.frameRateCeiling = newFrameRateCeiling;
    kept.currentFps = std::min(currentFps, newFrameRateCeiling);
    return kept;
}

void LinkAdaptiveFrameRateController::observe(std::size_t backlogLength, std::int64_t overflowCount,
                                              std::int64_t latencyMicros, double nowSeconds,
                                              std::optional<double> carriedShareAtMost) noexcept {
    const Step step = judge(backlogLength, overflowCount, latencyMicros, nowSeconds);
    switch (step) {
    case Step::down: {
        // floor(fps × 0.6) in integers: 60 → 36 → 21 → 12 → 7 → 4 → 2 → 1.
        int lowered = std::min(currentFps - 1, currentFps * 3 / 5);
        // At 60 fps a share of 0.25 gives min(36, 15) = 15. A share of 1 or more adds nothing.
        if (carriedShareAtMost && *carriedShareAtMost < 1.0) {
            const double share = std::max(*carriedShareAtMost, 0.0);
            lowered = std::min(lowered, static_cast<int>(currentFps * share));
        }
        currentFps = std::max(1, lowered);
        break;
    }
    case Step::up:
        currentFps = std::min(currentFps + 10, frameRateCeiling);
        break;
    case Step::none:
        return;
    }
    stepTaken(step, nowSeconds);
}

} // namespace orvane
