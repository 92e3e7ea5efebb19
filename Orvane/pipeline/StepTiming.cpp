/*
 * Decides when a link controller should step its rate down or up. Each observation is classified
 * as pressure, clear or neutral, extends or ends a run, and is then tested against the minimum
 * step spacing and the run length. Judging only reports a step; the caller must report it back
 * through stepTaken, or the same step stays due.
 */
#include "Orvane/pipeline/StepTiming.hpp"

namespace orvane {

namespace {
constexpr std::size_t pressureBacklog = 8;
constexpr std::size_t clearBacklog = 2;
constexpr std::int64_t clearLatencyMicros = 15'000;
constexpr double minimumStepInterval = 0.3;
constexpr double pressureRunBeforeStep = 0.3;
constexpr double clearRunBeforeStep = 1.0;
} // namespace

LinkCondition classifyLink(bool overflowGrew, std::size_t backlogLength,
                           std::int64_t latencyMicros) noexcept {
    if (overflowGrew || backlogLength >= pressureBacklog ||
        latencyMicros >= pressureLatencyMicros) {
        return LinkCondition::pressure;
    }
    if (backlogLength <= clearBacklog && latencyMicros <= clearLatencyMicros) {
        return LinkCondition::clear;
    }
    return LinkCondition::neutral;
}

StepTiming::Step StepTiming::judge(std::size_t backlogLength, std::int64_t overflowCount,
                                   std::int64_t latencyMicros, double nowSeconds) noexcept {
    // The count is cumulative, so only growth since the previous observation is pressure.
    const bool overflowGrew = overflowCount > lastOverflowCount;
    lastOverflowCount = overflowCount;
    const LinkCondition condition = classifyLink(overflowGrew, backlogLength, latencyMicros);

    switch (condition) {
    case LinkCondition::pressure:
        clearSinceSeconds.reset();
        if (!pressureSinceSeconds) {
            pressureSinceSeconds = nowSeconds;
        }
        break;
    case LinkCondition::clear:
        pressureSinceSeconds.reset();
        if (!clearSinceSeconds) {
            clearSinceSeconds = nowSeconds;
        }
        break;
    // Both runs stay as they are: clear at 1.0 s, neutral at 1.5 s and clear at 2.1 s make one
    // clear run of 1.1 s.
    case LinkCondition::neutral:
        break;
    }

    if (!hasElapsed(lastStepAtSeconds, nowSeconds, minimumStepInterval)) {
        return Step::none;
    }
    // The switch above has set the start time for this condition, so the dereference holds a
    // value.
    if (condition == LinkCondition::pressure &&
        hasElapsed(*pressureSinceSeconds, nowSeconds, pressureRunBeforeStep)) {
        return Step::down;
    }
    if (condition == LinkCondition::clear &&
        hasElapsed(*clearSinceSeconds, nowSeconds, clearRunBeforeStep)) {
        return Step::up;
    }
    return Step::none;
}

void StepTiming::stepTaken(Step step, double nowSeconds) noexcept {
    switch (step) {
    case Step::down:
        lastStepAtSeconds = nowSeconds;
        // Restarting the run here makes a further step down wait for a full pressure run again.
        pressureSinceSeconds = nowSeconds;
        break;
    case Step::up:
        lastStepAtSeconds = nowSeconds;
        clearSinceSeconds = nowSeconds;
        break;
    case Step::none:
        break;
    }
}

} // namespace orvane
