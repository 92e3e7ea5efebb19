#include "Orvane/pipeline/EncodeGate.hpp"

#include <algorithm>
#include <cmath>

namespace orvane {

bool EncodeGate::shouldEncode(bool isPacerTick, std::int32_t frameRate, double now) {
    const double interval = 1.0 / static_cast<double>(std::max(frameRate, 1));
    if (isPacerTick) {
        if (!hasElapsed(lastCaptureArrivedAt, now, 1.5 * interval) ||
            !hasElapsed(lastEncodedAt, now, 0.875 * interval)) {
            return false;
        }
        lastEncodedAt = now;
        return true;
    }
    lastCaptureArrivedAt = now;
    // Too early: it stays the latest frame, and a later capture or tick encodes it.
    if (!std::isinf(captureDueAt) && isOlderThan(now, captureDueAt, 0.25 * interval)) {
        return false;
    }
    if (hasElapsed(captureDueAt, now, interval)) {
        captureDueAt = now;
    } else {
        captureDueAt += interval;
    }
    lastEncodedAt = now;
    return true;
}

} // namespace orvane
