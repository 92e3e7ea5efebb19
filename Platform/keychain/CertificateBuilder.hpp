#pragma once

#include "Platform/keychain/PrivateKey.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace orvane::platform {

// One X.509 v3 extension: its object identifier in dotted form, its criticality and the DER of
// its value (the content of the extnValue OCTET STRING).
struct CertificateExtension {
    std::string oid;
    bool critical = false;
    Bytes value;
    bool operator==(const CertificateExtension&) const = default;
};

// What a self-signed certificate says. Issuer and subject are both one RDN holding one
// commonName attribute, encoded as a UTF8String.
struct SelfSignedCertificateContent {
    Bytes serialNumber; // big-endian magnitude; encoded as a positive INTEGER, never zero
    std::string commonName;
    std::chrono::system_clock::time_point notBefore;
    std::chrono::system_clock::time_point notAfter;
    std::vector<CertificateExtension> extensions; // written in this order
    bool operator==(const SelfSignedCertificateContent&) const = default;
};

// Builds the certificate as X.509 version 3 for the public key of `key`, signed by `key` with
// ecdsa-with-SHA256 (no unique ids). Times are cut to whole seconds and encoded as UTCTime for
// the years 1950 to 2049 and as GeneralizedTime otherwise. Returns the DER. Throws CryptoError
// (certificateCreationFailed) when `key` is not a P-256 key, the serial is zero, an extension
// cannot be encoded or signing fails.
Bytes buildSelfSignedCertificate(const SelfSignedCertificateContent& content,
                                 const PrivateKey& key);

} // namespace orvane::platform
