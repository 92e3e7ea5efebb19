#pragma once

#include "Orvane/pipeline/MediaSeconds.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace orvane {

// How a send completion judges the link.
enum class LinkCondition { pressure, clear, neutral };

// A send that takes this long, or longer, is pressure.
inline constexpr std::int64_t pressureLatencyMicros = 40'000;

// Pressure: the overflow count grew, or 8 or more frames wait, or the send took 40 ms or more.
// Clear: no pressure, at most 2 waiting and at most 15 ms. Anything else is neutral.
LinkCondition classifyLink(bool overflowGrew, std::size_t backlogLength,
                           std::int64_t latencyMicros) noexcept;

// The timing that both link controllers share: runs of pressure and of clear observations, and
// when they may step. At most one step per 0.3 s; a step down needs 0.3 s of pressure and a
// step up 1.0 s of clear observations, counted from the start of the run or from the previous
// step in the same direction. Neutral observations neither start nor break a run.
struct StepTiming {
    enum class Step { none, down, up };

    double lastStepAtSeconds = minusInfinitySeconds;
    std::optional<double> pressureSinceSeconds;
    std::optional<double> clearSinceSeconds;
    // The sink's overflow count at the previous observation.
    std::int64_t lastOverflowCount = 0;

    // Classifies one observation, keeps the run times and says which step is due now. The
    // caller takes the step and then calls `stepTaken`.
    Step judge(std::size_t backlogLength, std::int64_t overflowCount, std::int64_t latencyMicros,
               double nowSeconds) noexcept;
    // Marks a step at `nowSeconds`, also one that changed nothing.
    void stepTaken(Step step, double nowSeconds) noexcept;
    // Forgets every run and step.
    void restartTiming() noexcept { *this = StepTiming{}; }

    bool operator==(const StepTiming&) const = default;
};

} // namespace orvane
