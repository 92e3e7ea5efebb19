/*
 * Holds the one client time, in microseconds, that a clock-sync request carries.
 */
#pragma once

#include <cstdint>

namespace orvane::transport {

struct ClockSyncRequest {
    std::uint64_t originClientMicros = 0;

    friend bool operator==(const ClockSyncRequest&, const ClockSyncRequest&) = default;
};

} // namespace orvane::transport
