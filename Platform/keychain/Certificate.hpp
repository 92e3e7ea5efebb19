#pragma once

#include "Platform/keychain/PrivateKey.hpp"

#include <memory>
#include <optional>
#include <span>
#include <string>

namespace orvane::platform {

// An X.509 certificate as the keychain holds it: its DER bytes and the values read from them.
// Copies share one parsed certificate.
class Certificate {
public:
    struct Impl;

    // The certificate in `der`; absent when the bytes are not exactly one DER certificate
    // (nothing may follow it).
    static std::optional<Certificate> fromDer(std::span<const std::uint8_t> der);

    const Bytes& der() const;
    // The external form of the certificate's public key (as PrivateKey::publicKeyBytes); absent
    // when it is not an elliptic-curve key or cannot be read.
    std::optional<Bytes> publicKeyBytes() const;
    // The subject's common name in UTF-8; absent when the subject has none.
    std::optional<std::string> commonName() const;

    bool operator==(const Certificate& other) const { return der() == other.der(); }

    const Impl& impl() const { return *impl_; }
    explicit Certificate(std::shared_ptr<const Impl> impl)
        : impl_(std::move(impl)) {}

private:
    std::shared_ptr<const Impl> impl_;
};

} // namespace orvane::platform
