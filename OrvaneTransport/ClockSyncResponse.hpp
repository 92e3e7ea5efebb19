/*
 * Holds the three microsecond times of a clock-sync response, one client time and two server
 * times.
 */
#pragma once

#include <cstdint>

namespace orvane::transport {

struct ClockSyncResponse {
    std::uint64_t originClientMicros = 0;
    std::uint64_t serverRecvMicros = 0;
    std::uint64_t serverSendMicros = 0;

    friend bool operator==(const ClockSyncResponse&, const ClockSyncResponse&) = default;
};

} // namespace orvane::transport
