#pragma once

#include "Platform/runtime/Clock.hpp"

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <string>

namespace orvane {

// At most `limit` events per key within any `window`, and at most `overallLimit` across all keys:
// what a stranger's connections may raise (approval dialogs, blocked-device notices), keyed by
// remote address. Moments are readings of the continuous clock. Lives as long as the stream
// server; never persisted.
class RequestRateLimiter {
public:
    RequestRateLimiter(std::size_t limit, std::size_t overallLimit, platform::Duration window)
        : limit_(limit)
        , overallLimit_(overallLimit)
        , window_(window) {}

    // Whether one more event for `key` fits now; records it when it does.
    bool allow(const std::string& key, platform::ClockTime now);

private:
    std::size_t limit_;
    std::size_t overallLimit_;
    platform::Duration window_;
    std::map<std::string, std::deque<platform::ClockTime>> byKey_;
    std::deque<platform::ClockTime> overall_;
};

} // namespace orvane
