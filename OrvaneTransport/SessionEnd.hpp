#pragma once

#include "OrvaneTransport/WireEnums.hpp"

namespace orvane::transport {

// Sent by the host when it ends the session itself. The side travels only with goingToSleep.
struct SessionEnd {
    SessionEndReason reason = SessionEndReason::sharingStopped;
    HostSide side = HostSide::unknown;

    friend bool operator==(const SessionEnd&, const SessionEnd&) = default;
};

} // namespace orvane::transport
