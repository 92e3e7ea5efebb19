/*
 * Hands certificate and key to TLS as DER, turning a CryptoError from key encoding into an absent
 * identity.
 */
#include "Platform/keychain/KeychainIdentity.hpp"

#include "Platform/keychain/CryptoError.hpp"

namespace orvane::platform {

std::optional<TlsIdentity> KeychainIdentity::tlsIdentity() const {
    try {
        return TlsIdentity{certificate.der(), privateKey.pkcs8Der()};
    } catch (const CryptoError&) {
        return std::nullopt;
    }
}

} // namespace orvane::platform
