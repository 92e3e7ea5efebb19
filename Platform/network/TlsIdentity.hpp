#pragma once

#include "Platform/network/Connection.hpp"

namespace orvane::platform {

// The local identity of a TLS listener: a certificate and its private key, as plain bytes so
// that the network layer needs nothing of the keychain. The key bytes are a secret: never
// logged, never written anywhere by the network layer.
struct TlsIdentity {
    Bytes certificateDer;
    Bytes privateKeyPkcs8Der;
};

} // namespace orvane::platform
