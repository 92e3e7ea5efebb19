#pragma once

#include <chrono>

namespace orvane {

// Moments as the host stores them in its files: seconds since 2001-01-01 00:00:00 UTC as a
// double, fraction included. Keeping the double itself (rather than converting to the Unix
// epoch) lets a stored moment read back and write out with exactly the same value.
struct ReferenceDateClock {
    using rep = double;
    using period = std::ratio<1>;
    using duration = std::chrono::duration<double>;
    using time_point = std::chrono::time_point<ReferenceDateClock>;
    static constexpr bool is_steady = false;

    // 2001-01-01 00:00:00 UTC on the Unix epoch.
    static constexpr std::chrono::seconds unixOffset{978307200};

    static time_point now();
    static time_point fromSystem(std::chrono::system_clock::time_point moment);
    static std::chrono::system_clock::time_point toSystem(time_point moment);
};

using ReferenceDate = ReferenceDateClock::time_point;

// A moment from its seconds since the reference date.
inline ReferenceDate referenceDate(double secondsSinceReferenceDate) {
    return ReferenceDate(ReferenceDateClock::duration(secondsSinceReferenceDate));
}

} // namespace orvane
