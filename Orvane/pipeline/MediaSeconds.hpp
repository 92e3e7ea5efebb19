#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace orvane {

// The pipeline keeps media-clock times as seconds in a double. Intervals between them are
// compared in whole microseconds, the clock's unit everywhere else, so that two readings
// 100 ms apart an hour after boot (3600.1 − 3600.0 = 0.0999999999999 in binary) count as
// 0.1 s.

inline constexpr double minusInfinitySeconds = -std::numeric_limits<double>::infinity();

inline std::int64_t wholeMicros(double seconds) {
    return std::llround(seconds * 1e6);
}

// True when at least `interval` seconds lie between `since` and `now`; always true when
// `since` is minus infinity (nothing happened yet).
inline bool hasElapsed(double since, double now, double interval) {
    if (std::isinf(since)) {
        return since < 0;
    }
    return wholeMicros(now - since) >= wholeMicros(interval);
}

// True when `time` lies more than `window` seconds before `now`.
inline bool isOlderThan(double time, double now, double window) {
    if (std::isinf(time)) {
        return time < 0;
    }
    return wholeMicros(now - time) > wholeMicros(window);
}

} // namespace orvane
