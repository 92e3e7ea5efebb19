#pragma once

#include <cstdint>

namespace orvane {

// This Mac's bit-rate limits for the stream, in bits per second.
struct MacRateLimits {
    std::int64_t averageCeiling = 12'000'000;
    std::int64_t peakCeiling = 24'000'000;
    // A mode whose average ceiling would fall below this is not worth streaming.
    std::int64_t minimumAverage = 3'000'000;

    bool operator==(const MacRateLimits&) const = default;
};

} // namespace orvane
