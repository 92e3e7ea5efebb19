/*
 * Turns queued OpenSSL errors into a CryptoError, so it must run before other library calls
 * disturb the queue.
 */
#include "Platform/keychain/CryptoError.hpp"

#include "Platform/keychain/OpenSslSupport.hpp"

namespace orvane::platform {

CryptoError CryptoError::fromLibrary(Case errorCase, const std::string& what) {
    auto detail = openssl::takeErrors();
    return CryptoError(errorCase, what + ": " + (detail.empty() ? "no further detail" : detail));
}

} // namespace orvane::platform
