/*
 * Supplies the default answers of a keychain: fixed English texts for known statuses and
 * certificates parsed by Certificate::fromDer. Stores that override statusMessage fall back on
 * these texts for statuses they know nothing better about.
 */
#include "Platform/keychain/Keychain.hpp"

namespace orvane::platform {

std::optional<std::string> keychainStatusMessage(KeychainStatus status) {
    switch (status) {
    case keychainSuccess:
        return "No error.";
    case keychainIOError:
        return "An I/O error occurred.";
    case keychainBadParameter:
        return "One or more parameters passed to a function were not valid.";
    case keychainNotAvailable:
        return "No keychain is available.";
    case keychainDuplicateItem:
        return "The specified item already exists in the keychain.";
    case keychainItemNotFound:
        return "The specified item could not be found in the keychain.";
    case keychainInteractionNotAllowed:
        return "User interaction is not allowed.";
    // Any other code, such as -1, has no text, and the caller gets nullopt instead of an invented
    // message.
    default:
        return std::nullopt;
    }
}

std::optional<std::string> Keychain::statusMessage(KeychainStatus status) const {
    return keychainStatusMessage(status);
}

std::optional<Certificate> Keychain::certificateFromDer(std::span<const std::uint8_t> der) const {
    return Certificate::fromDer(der);
}

} // namespace orvane::platform
