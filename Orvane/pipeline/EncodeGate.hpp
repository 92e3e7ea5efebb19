#pragma once

#include "Orvane/pipeline/MediaSeconds.hpp"

#include <cstdint>

namespace orvane {

// Holds encoding to the frame rate. A capture may come up to a quarter interval early; one at
// least a whole interval late starts the grid again from itself. The pacer's tick re-encodes
// only once captures have paused for one and a half intervals, and not sooner than 7/8 of an
// interval after the last encode. Times are media-clock seconds; −∞ means never.
struct EncodeGate {
    double captureDueAt = minusInfinitySeconds;
    double lastCaptureArrivedAt = minusInfinitySeconds;
    double lastEncodedAt = minusInfinitySeconds;

    // Updates the gate when it admits; a refused tick changes nothing.
    bool shouldEncode(bool isPacerTick, std::int32_t frameRate, double now);
};

} // namespace orvane
