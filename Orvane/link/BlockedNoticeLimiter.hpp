#pragma once

#include "Platform/runtime/Clock.hpp"

#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace orvane {

// Keeps the notice about a refused tablet to one per device id per window, so that a tablet
// that keeps reconnecting with a bad certificate does not flood the user. Moments are readings
// of the continuous clock: a change of the wall clock neither repeats nor suppresses a notice.
// Lives as long as the stream server; never persisted.
struct BlockedNoticeLimiter {
    // Canonical form of each device id (canonically equivalent spellings are one device) →
    // when its last notice was given.
    std::map<std::string, platform::ClockTime> lastNoticeAt;
    platform::Duration window = std::chrono::seconds(10);

    // Forgets every entry at least `window` old, then answers whether `deviceId` may be
    // notified now, recording `now` for it when it may.
    bool shouldNotify(std::string_view deviceId, platform::ClockTime now);

    bool operator==(const BlockedNoticeLimiter&) const = default;
};

} // namespace orvane
