/*
 * Cuts a signed scroll amount to the smallest of what is asked, the cap per event and what the
 * current time window has left.
 */
#include "Platform/events/WheelClickBudget.hpp"

#include <algorithm>
#include <cstdlib>

namespace orvane::platform {

std::int32_t WheelClickBudget::grant(std::int32_t amount, std::int32_t unitsPerClick,
                                     ClockTime now) {
    if (amount == 0 || unitsPerClick <= 0) {
        return 0;
    }
    // A new unit size also starts a window, since usedUnits_ counts in the old units.
    if (!started_ || now - windowStart_ >= window || now < windowStart_ ||
        unitsPerClick != unitsPerClick_) {
        started_ = true;
        windowStart_ = now;
        usedUnits_ = 0;
        unitsPerClick_ = unitsPerClick;
    }
    // At 120 units per click, −5000 becomes −1200; three such calls spend the window's 3600 and a
    // fourth gets 0.
    const std::int64_t wanted = std::abs(static_cast<std::int64_t>(amount));
    const std::int64_t eventLimit = static_cast<std::int64_t>(perEvent) * unitsPerClick;
    const std::int64_t windowLeft = std::max<std::int64_t>(
        0, static_cast<std::int64_t>(perWindow) * unitsPerClick - usedUnits_);
    const std::int64_t granted = std::min({wanted, eventLimit, windowLeft});
    usedUnits_ += granted;
    return static_cast<std::int32_t>(amount < 0 ? -granted : granted);
}

} // namespace orvane::platform
