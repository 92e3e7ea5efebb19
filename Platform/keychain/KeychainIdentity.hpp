#pragma once

#include "Platform/keychain/Certificate.hpp"
#include "Platform/keychain/PrivateKey.hpp"
#include "Platform/network/TlsIdentity.hpp"

#include <optional>

namespace orvane::platform {

// A certificate together with its private key: what a TLS server presents as its identity.
struct KeychainIdentity {
    Certificate certificate;
    PrivateKey privateKey;

    const Bytes& certificateDer() const { return certificate.der(); }
    // The private key as PKCS#8 DER (a secret). Throws CryptoError (keyEncodingFailed).
    Bytes privateKeyPkcs8Der() const { return privateKey.pkcs8Der(); }
    // The identity as the TLS listener takes it; absent when the key cannot be encoded.
    std::optional<TlsIdentity> tlsIdentity() const;

    bool operator==(const KeychainIdentity&) const = default;
};

} // namespace orvane::platform
