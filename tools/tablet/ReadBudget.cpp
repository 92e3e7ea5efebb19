/*
 * Meters reads with a token bucket whose size and fill rate follow timed steps. A reader asks
 * allowance for a byte count, reports what it took through spend, and waits until resumeAt when
 * the count runs out. The first call to startSteps fixes the moment from which timed steps count.
 */
#include "tools/tablet/ReadBudget.hpp"

#include <algorithm>
#include <cmath>

namespace orvane::tablet {

ReadBudget::ReadBudget(std::vector<ReadRateStep> steps, Clock::time_point start)
    : steps_(std::move(steps))
    , start_(start)
    , filledAt_(start) {
    const auto rate = rateAt(start);
    tokens_ = rate ? depthOf(*rate) : -1;
}

void ReadBudget::startSteps(Clock::time_point hello) {
    if (!hello_) {
        hello_ = hello;
    }
}

// At 1,000,000 bytes a second, 20 ms hold 20,000 bytes; below 204,800 a second the floor of 4096
// applies.
double ReadBudget::depthOf(double bytesPerSecond) {
    return std::max(static_cast<double>(smallestDepth),
                    bytesPerSecond * std::chrono::duration<double>(depth).count());
}

std::optional<double> ReadBudget::rateAt(Clock::time_point now) const {
    std::optional<double> rate;
    for (const ReadRateStep& step : steps_) {
        // Steps must be in time order, as the first one not yet due ends the search. Before the
        // hello, no timed step is due.
        if (step.at && (!hello_ || now < *hello_ + *step.at)) {
            break;
        }
        rate = step.bitsPerSecond ? std::optional(static_cast<double>(*step.bitsPerSecond) / 8.0)
                                  : std::nullopt;
    }
    return rate;
}

std::optional<ReadBudget::Clock::time_point>
ReadBudget::nextStepAfter(Clock::time_point now) const {
    if (!hello_) {
        return std::nullopt;
    }
    for (const ReadRateStep& step : steps_) {
        if (step.at && *hello_ + *step.at > now) {
            return *hello_ + *step.at;
        }
    }
    return std::nullopt;
}

std::size_t ReadBudget::allowance(Clock::time_point now) {
    const auto rate = rateAt(now);
    if (!rate) {
        // A limit that comes later starts with a full bucket.
        tokens_ = -1;
        filledAt_ = now;
        return unlimited;
    }
    const double full = depthOf(*rate);
    if (tokens_ < 0) {
        tokens_ = full;
    } else {
        const double elapsed = std::chrono::duration<double>(now - filledAt_).count();
        tokens_ = std::min(full, tokens_ + std::max(elapsed, 0.0) * *rate);
    }
    filledAt_ = now;
    return static_cast<std::size_t>(std::floor(std::max(tokens_, 0.0)));
}

// Spend no more than the last allowance: a negative count means no limit and brings a full bucket.
void ReadBudget::spend(std::size_t bytes) {
    if (tokens_ >= 0) {
        tokens_ -= static_cast<double>(bytes);
    }
}

ReadBudget::Clock::time_point ReadBudget::resumeAt(Clock::time_point now) const {
    const auto rate = rateAt(now);
    if (!rate) {
        return now;
    }
    // With a depth of 20,000 and 4,000 left, 6,000 are missing: 6 ms at 1,000,000 bytes a second.
    const double missing = depthOf(*rate) / 2 - std::max(tokens_, 0.0);
    Clock::time_point resume = now;
    if (missing > 0) {
        resume += std::chrono::round<Clock::duration>(
            std::chrono::duration<double>(missing / *rate));
    }
    if (const auto next = nextStepAfter(now); next && *next < resume) {
        resume = *next;
    }
    return resume;
}

} // namespace orvane::tablet
