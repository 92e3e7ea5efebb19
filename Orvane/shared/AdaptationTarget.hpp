#pragma once

#include <cstdint>

namespace orvane {

// What the packet sink asks the running encoder to produce.
struct AdaptationTarget {
    std::int64_t bitrate = 0; // bit/s
    int framesPerSecond = 0;

    bool operator==(const AdaptationTarget&) const = default;
};

} // namespace orvane
