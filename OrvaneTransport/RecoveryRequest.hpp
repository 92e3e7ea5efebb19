#pragma once

#include "OrvaneTransport/WireEnums.hpp"

#include <cstdint>

namespace orvane::transport {

// Sent by the tablet when its decoding broke.
struct RecoveryRequest {
    std::uint32_t lastGoodSequence = 0;
    RecoveryReason reason = RecoveryReason::sequenceGap;

    friend bool operator==(const RecoveryRequest&, const RecoveryRequest&) = default;
};

} // namespace orvane::transport
