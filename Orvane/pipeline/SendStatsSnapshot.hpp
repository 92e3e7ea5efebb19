#pragma once

#include <cstdint>

namespace orvane {

// The packet sink's figures as the host state reads them once a second.
struct SendStatsSnapshot {
    bool connected = false;
    double sendFramesPerSecond = 0;
    // Bytes of every frame whose send completed without error since the sink was created.
    std::int64_t bytesSent = 0;
    std::int64_t latencyCurrentMicros = 0;
    std::int64_t latencyMeanMicros = 0;
    std::int64_t latencyMaxMicros = 0;
    std::int64_t dropOverflowCount = 0;
    // The target in effect.
    std::int64_t currentBitrate = 0;
    int currentFps = 0;
    std::int64_t recoveryTriggerCount = 0;
    // 0: at the ceilings; 1: held back above 3 Mbit/s; 2: held back at 3 Mbit/s or less.
    std::uint8_t pressureLevel = 0;

    bool operator==(const SendStatsSnapshot&) const = default;
};

} // namespace orvane
