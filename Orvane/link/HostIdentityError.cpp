#include "Orvane/link/HostIdentityError.hpp"

namespace orvane {

namespace {

std::string prefix(HostIdentityError::Case errorCase) {
    switch (errorCase) {
    case HostIdentityError::Case::keyGenerationFailed:
        return "Couldn’t create an identity for this Mac: ";
    case HostIdentityError::Case::keychainUnavailable:
        return "Couldn’t reach the keychain for this Mac’s identity — nothing was changed: ";
    case HostIdentityError::Case::certificateCreationFailed:
        return "Couldn’t build this Mac’s identity certificate: ";
    }
    return {};
}

} // namespace

HostIdentityError::HostIdentityError(Case errorCase, std::string reason)
    : case_(errorCase)
    , reason_(std::move(reason))
    , description_(prefix(case_) + reason_) {}

} // namespace orvane
