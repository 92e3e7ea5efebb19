/*
 * Joins a fixed text for the case with the caller's reason once, at construction, so what() can
 * hand out a pointer that lasts as long as the unmodified error.
 */
#include "Orvane/link/HostIdentityError.hpp"

#include "Platform/system/PlatformWords.hpp"

namespace orvane {

namespace {

std::string prefix(HostIdentityError::Case errorCase) {
    using platform::PlatformText;
    switch (errorCase) {
    case HostIdentityError::Case::keyGenerationFailed:
        return std::string(platform::platformText(PlatformText::identityCreateFailed));
    case HostIdentityError::Case::keychainUnavailable:
        return std::string(platform::platformText(PlatformText::identityKeychainUnreachable));
    case HostIdentityError::Case::certificateCreationFailed:
        return std::string(platform::platformText(PlatformText::identityCertificateFailed));
    }
    return {};
}

} // namespace

// Members initialise in declaration order: reason_ is filled before description_ reads it, and the
// parameter has been moved from by then.
HostIdentityError::HostIdentityError(Case errorCase, std::string reason)
    : case_(errorCase)
    , reason_(std::move(reason))
    , description_(prefix(case_) + reason_) {}

} // namespace orvane
