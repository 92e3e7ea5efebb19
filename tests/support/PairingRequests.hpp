#pragma once

// A first-time pairing request from "tablet-1" under `name`, `namesake` when a paired tablet
// already goes by that name.

#include "Orvane/link/PairingRequest.hpp"

#include <string>
#include <utility>

namespace orvane::test {

inline PairingRequest pairingRequestFrom(std::string name, bool namesake) {
    PairingRequest request;
    request.identity.deviceId = "tablet-1";
    request.identity.deviceName = std::move(name);
    request.hasPairedNamesake = namesake;
    return request;
}

} // namespace orvane::test
