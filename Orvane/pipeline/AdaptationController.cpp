/*
 * Moves a bit rate and a frame rate within a ceiling, one observation at a time. observe() first
 * updates the hold that follows an overflow, then lets judge() choose a step, applies it and
 * reports it to stepTaken(). That order matters: the hold records the bit rate at which the
 * overflow happened, before a step down lowers it.
 */
#include "Orvane/pipeline/AdaptationController.hpp"

#include <algorithm>

namespace orvane {

AdaptationController AdaptationController::fresh(AdaptationTarget ceiling) noexcept {
    AdaptationController controller;
    controller.ceiling = ceiling;
    controller.currentBitrate = ceiling.bitrate;
    controller.currentFps = ceiling.framesPerSecond;
    return controller;
}

AdaptationController AdaptationController::withCeiling(AdaptationTarget newCeiling) const noexcept {
    if (target() == ceiling) {
        return fresh(newCeiling);
    }
    // A controller at 7,000,000 and 60 under a new ceiling of 10,000,000 and 30 goes on at
    // 7,000,000 and 30.
    AdaptationController kept = *this;
    kept.ceiling = newCeiling;
    kept.currentBitrate = std::min(currentBitrate, newCeiling.bitrate);
    kept.currentFps = std::min(currentFps, newCeiling.framesPerSecond);
    return kept;
}

void AdaptationController::observe(std::size_t backlogLength, std::int64_t overflowCount,
                                   std::int64_t latencyMicros, double nowSeconds,
                                   std::optional<std::int64_t> carriedAtMost) noexcept {
    const bool overflowGrew = overflowCount > lastOverflowCount;
    if (heldFromBitrate && hasElapsed(heldUntilSeconds, nowSeconds, holdSeconds)) {
        // As long again without an overflow: the link is what it was before it.
        heldFromBitrate.reset();
        holdSeconds = 0;
    }
    if (overflowGrew) {
        const bool holding = !hasElapsed(heldUntilSeconds, nowSeconds, 0) && heldFromBitrate;
        // After a first hold of 10 s, overflows that each follow a rise give 20, 40 and then 60 s,
        // as 80 is capped.
        holdSeconds = risenSinceFall ? std::min(std::max(holdSeconds, riseHoldSeconds) * 2,
                                                longestRiseHoldSeconds)
                                     : std::max(holding ? holdSeconds : 0.0, riseHoldSeconds);
        heldFromBitrate = holding ? std::min(*heldFromBitrate, currentBitrate) : currentBitrate;
        heldUntilSeconds = nowSeconds + holdSeconds;
    }
    const Step step = judge(backlogLength, overflowCount, latencyMicros, nowSeconds);
    const auto lowerBitrate = [this] {
        // From 12,000,000 the steps give 10, 8, 6, 4 and 3 million; the shortcut keeps a step from
        // landing below the floor.
        currentBitrate =
            currentBitrate <= shortcutToFloorAtOrBelow ? bitrateFloor : currentBitrate - bitrateStep;
    };
    switch (step) {
    case Step::down:
        risenSinceFall = false;
        if (currentBitrate > bitrateFloor) {
            lowerBitrate();
        } else {
            currentFps = std::max(currentFps - fpsStep, fpsFloor);
        }
        if (carriedAtMost) {
            // At 10,000,000 with a link that carried 7,000,000 at most, this goes on to 6,000,000.
            while (currentBitrate > bitrateFloor && currentBitrate > *carriedAtMost) {
                lowerBitrate();
            }
            if (*carriedAtMost < bitrateFloor) {
                currentFps = std::min(currentFps, fpsFloor);
            }
        }
        break;
    case Step::up:
        if (currentFps < ceiling.framesPerSecond) {
            currentFps = std::min(currentFps + fpsStep, ceiling.framesPerSecond);
        } else if (currentBitrate < ceiling.bitrate) {
            const std::int64_t raised = std::min(currentBitrate + bitrateStep, ceiling.bitrate);
            // The rate after the rise is tested: held from 9,000,000, a rate of 7,000,000 stays,
            // while 5,000,000 may still rise.
            const bool held = heldFromBitrate && raised >= *heldFromBitrate &&
                              !hasElapsed(heldUntilSeconds, nowSeconds, 0);
            if (!held) {
                currentBitrate = raised;
                risenSinceFall = true;
            }
        }
        break;
    case Step::none:
        return;
    }
    stepTaken(step, nowSeconds);
}

} // namespace orvane
