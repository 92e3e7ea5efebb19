#pragma once

#include <cstdint>

namespace orvane {

// The host's state as the windows show it. The stream host keeps it; the sleep-and-wake
// coordinator moves it through pausedAsleep, recovering and failed.
enum class HostServingState : std::uint8_t {
    idle = 0,
    streaming = 1,
    pausedAsleep = 2,
    recovering = 3,
    failed = 4,
};

} // namespace orvane
