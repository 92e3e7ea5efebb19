#include "Orvane/pipeline/SendRateMeter.hpp"

#include "Orvane/pipeline/MediaSeconds.hpp"

namespace orvane {

void SendRateMeter::record(std::int64_t bytes, double timeSeconds) {
    bytesSent += bytes;
    frameTimes.push_back(timeSeconds);
    // The media clock only moves forward, so the stale times are all at the front.
    while (!frameTimes.empty() && isOlderThan(frameTimes.front(), timeSeconds, window)) {
        frameTimes.pop_front();
    }
}

double SendRateMeter::framesPerSecond() const noexcept {
    if (frameTimes.size() < 2) {
        return 0;
    }
    const double span = frameTimes.back() - frameTimes.front();
    if (!(span > 0)) {
        return 0;
    }
    return static_cast<double>(frameTimes.size() - 1) / span;
}

} // namespace orvane
