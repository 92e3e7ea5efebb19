#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane {

// Latencies of the last `window` seconds. Stale samples are skipped by moving `head` and
// dropped only once they are more than half of the list, so that recording stays cheap. A
// plain value, guarded by the packet sink's lock.
struct StageLatencyMeter {
    struct Sample {
        double time = 0; // media-clock seconds
        std::int64_t micros = 0;
        bool operator==(const Sample&) const = default;
    };
    struct Summary {
        std::int64_t current = 0;
        std::int64_t mean = 0; // integer division
        std::int64_t max = 0;
        bool operator==(const Summary&) const = default;
    };

    double window = 1.0;
    std::vector<Sample> samples; // oldest first
    std::size_t head = 0;        // the oldest sample still inside the window
    std::int64_t current = 0;    // the latest value recorded

    void record(std::int64_t micros, double timeSeconds);
    // (current, mean, max) over the samples from `head` on; (0, 0, 0) when there are none.
    Summary summary() const noexcept;

    bool operator==(const StageLatencyMeter&) const = default;
};

} // namespace orvane
