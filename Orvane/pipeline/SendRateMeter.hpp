#pragma once

#include <cstdint>
#include <deque>

namespace orvane {

// Frames and bytes sent: the frame times of the last `window` seconds and the bytes of every
// frame ever recorded. A plain value, guarded by the packet sink's lock.
struct SendRateMeter {
    double window = 1.0;
    std::deque<double> frameTimes; // media-clock seconds, oldest first
    std::int64_t bytesSent = 0;    // never reset

    // One frame of `bytes` sent at `timeSeconds`; forgets the times that left the window.
    void record(std::int64_t bytes, double timeSeconds);

    // Frames per second over the times kept at the last record: (n − 1) / (last − first), 0
    // with fewer than two times or none apart.
    double framesPerSecond() const noexcept;

    bool operator==(const SendRateMeter&) const = default;
};

} // namespace orvane
