#pragma once

#include "OrvaneTransport/ClientIdentity.hpp"

namespace orvane {

// What the user is asked about when an unknown tablet identifies itself.
struct PairingRequest {
    transport::ClientIdentity identity;
    // At least one paired tablet already bears the same name.
    bool hasPairedNamesake = false;

    bool operator==(const PairingRequest&) const = default;
};

// The user's answer.
enum class PairingDecision {
    deny,
    allow,                   // pair this tablet next to any namesakes
    allowReplacingNamesakes, // remove every paired tablet of that name, then pair this one
};

} // namespace orvane
