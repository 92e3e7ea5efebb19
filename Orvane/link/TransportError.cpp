/*
 * Builds transport errors through one factory per case, which fixes the description that goes with
 * it. Only a failed transport carries a reason of its own; the other cases leave it empty.
 */
#include "Orvane/link/TransportError.hpp"

namespace orvane {

TransportError::TransportError(Case errorCase, std::string reason, std::string description)
    : case_(errorCase)
    , reason_(std::move(reason))
    , description_(std::move(description)) {}

TransportError TransportError::transportFailed(std::string reason) {
    // The description copies the reason before the next line moves it away: "timed out" becomes
    // "Network error: timed out", and reason_ still holds the bare text.
    std::string description = "Network error: " + reason;
    return TransportError(Case::transportFailed, std::move(reason), std::move(description));
}

TransportError TransportError::cannotConnect() {
    return TransportError(Case::cannotConnect, {},
                          "Couldn\u2019t connect \u2014 check the address and that both devices "
                          "are on the same network.");
}

TransportError TransportError::versionMismatch() {
    return TransportError(Case::versionMismatch, {},
                          "The host and client use different protocol versions; update both to "
                          "the same build.");
}

TransportError TransportError::peerDisconnected() {
    return TransportError(Case::peerDisconnected, {}, "The connection was lost.");
}

} // namespace orvane
