/*
 * Prunes expired moments from the overall and per-key queues, then records an event only if both
 * limits leave room; refused events use up no allowance.
 */
#include "Orvane/link/RequestRateLimiter.hpp"

#include <iterator>

namespace orvane {

bool RequestRateLimiter::allow(const std::string& key, platform::ClockTime now) {
    const auto prune = [&](std::deque<platform::ClockTime>& moments) {
        while (!moments.empty() && now - moments.front() >= window_) {
            moments.pop_front();
        }
    };
    prune(overall_);
    for (auto it = byKey_.begin(); it != byKey_.end();) {
        prune(it->second);
        it = it->second.empty() ? byKey_.erase(it) : std::next(it);
    }
    auto& moments = byKey_[key];
    if (moments.size() >= limit_ || overall_.size() >= overallLimit_) {
        // The lookup above may have just created this entry; dropping it keeps refused new keys
        // from growing the map.
        if (moments.empty()) {
            byKey_.erase(key);
        }
        return false;
    }
    moments.push_back(now);
    overall_.push_back(now);
    return true;
}

} // namespace orvane
