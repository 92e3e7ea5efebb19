#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace orvane {

// No arrangement of real screens reaches this far from the main display's corner. Clamping every
// coordinate and length here before it becomes an integer keeps all sums, differences and squared
// distances of the arrangement arithmetic well inside 64 bits, whatever a file or a caller holds.
inline constexpr std::int64_t pointLimit = std::int64_t{1} << 28;

// `value` rounded to whole points, halves away from zero (2.5 → 3, −2.5 → −3), clamped to
// ±pointLimit; not a number counts as 0.
inline std::int64_t wholePoints(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    const double limit = static_cast<double>(pointLimit);
    return std::llround(std::clamp(value, -limit, limit));
}

// An integer length or coordinate held to ±pointLimit.
inline std::int64_t clampedPoints(std::int64_t value) {
    return std::clamp(value, -pointLimit, pointLimit);
}

} // namespace orvane
