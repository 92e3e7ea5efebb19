#pragma once

#include "Platform/runtime/Clock.hpp"

#include <chrono>
#include <cstdint>

namespace orvane::platform {

// Bounds the wheel clicks that scrolling makes on one axis. A tablet sends pixel deltas up to
// 32,767 in one event, and an application takes every click as one step: unbounded, one event
// would be hundreds of presses and a burst of events tens of thousands. No event gives more
// than `perEvent` clicks, and no `window` more than `perWindow`; what lies beyond is dropped,
// not carried on.
class WheelClickBudget {
public:
    static constexpr std::int32_t perEvent = 10;
    static constexpr std::int32_t perWindow = 30;
    static constexpr Duration window = std::chrono::milliseconds(100);

    // The part of `amount` (signed; `unitsPerClick` units make one click) that may be posted at
    // `now`, with the same sign.
    std::int32_t grant(std::int32_t amount, std::int32_t unitsPerClick, ClockTime now);

private:
    ClockTime windowStart_{};
    bool started_ = false;
    std::int64_t usedUnits_ = 0;
    std::int32_t unitsPerClick_ = 1;
};

} // namespace orvane::platform
