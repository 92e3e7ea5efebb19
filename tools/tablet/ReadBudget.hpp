#pragma once

#include "tools/tablet/TabletOptions.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

namespace orvane::tablet {

// How much of the host's stream the tablet may read now under its read-rate steps: a token
// bucket that fills at the rate in force and holds a few milliseconds of it, so that the reads
// come evenly, as over a slow link. Without a rate in force there is no limit.
class ReadBudget {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t unlimited = static_cast<std::size_t>(-1);
    // The bucket holds this long of the rate, and never less than `smallestDepth`.
    static constexpr std::chrono::milliseconds depth{20};
    static constexpr std::size_t smallestDepth = 4096;

    ReadBudget(std::vector<ReadRateStep> steps, Clock::time_point start);

    bool limits() const { return !steps_.empty(); }
    // The timed steps count from the hello.
    void startSteps(Clock::time_point hello);
    // Bytes that may be read at `now`.
    std::size_t allowance(Clock::time_point now);
    void spend(std::size_t bytes);
    // When reading may go on after the allowance ran out: once the bucket is half full again,
    // or once a step changes the rate, whichever comes first.
    Clock::time_point resumeAt(Clock::time_point now) const;

private:
    // The rate in force at `now`, in bytes a second; none: no limit.
    std::optional<double> rateAt(Clock::time_point now) const;
    std::optional<Clock::time_point> nextStepAfter(Clock::time_point now) const;
    static double depthOf(double bytesPerSecond);

    std::vector<ReadRateStep> steps_;
    Clock::time_point start_;
    std::optional<Clock::time_point> hello_;
    Clock::time_point filledAt_;
    // Negative while no rate is in force: the next limit starts with a full bucket.
    double tokens_ = -1;
};

} // namespace orvane::tablet
