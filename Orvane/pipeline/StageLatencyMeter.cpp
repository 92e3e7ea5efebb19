/*
 * Keeps a sliding window of latencies: recording appends a sample and moves the head past stale
 * ones, and the summary scans from the head on.
 */
#include "Orvane/pipeline/StageLatencyMeter.hpp"

#include "Orvane/pipeline/MediaSeconds.hpp"

#include <algorithm>
#include <iterator>

namespace orvane {

void StageLatencyMeter::record(std::int64_t micros, double timeSeconds) {
    current = micros;
    samples.push_back({timeSeconds, micros});
    while (head < samples.size() && isOlderThan(samples[head].time, timeSeconds, window)) {
        ++head;
    }
    // With 10 samples, a head of 5 erases nothing, while 6 erases six and returns to 0, since the
    // remaining samples shift to the front.
    if (head > samples.size() / 2) {
        samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(head));
        head = 0;
    }
}

StageLatencyMeter::Summary StageLatencyMeter::summary() const noexcept {
    // Also keeps the division below from having a count of 0.
    if (head >= samples.size()) {
        return {};
    }
    std::int64_t sum = 0;
    std::int64_t largest = samples[head].micros;
    for (auto it = samples.begin() + static_cast<std::ptrdiff_t>(head); it != samples.end(); ++it) {
        sum += it->micros;
        largest = std::max(largest, it->micros);
    }
    const auto count = static_cast<std::int64_t>(samples.size() - head);
    return {current, sum / count, largest};
}

} // namespace orvane
