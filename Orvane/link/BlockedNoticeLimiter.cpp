/*
 * Expires old notices first, so a surviving entry means the device must wait.
 */
#include "Orvane/link/BlockedNoticeLimiter.hpp"

#include "Platform/system/Unicode.hpp"

namespace orvane {

bool BlockedNoticeLimiter::shouldNotify(std::string_view deviceId, platform::ClockTime now) {
    std::erase_if(lastNoticeAt, [&](const auto& entry) { return now - entry.second >= window; });
    // try_emplace leaves an existing moment as it is, so refused repeats do not extend the window.
    const auto [position, inserted] =
        lastNoticeAt.try_emplace(platform::canonicalKey(deviceId), now);
    static_cast<void>(position);
    return inserted;
}

} // namespace orvane
