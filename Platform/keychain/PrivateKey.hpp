#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace orvane::platform {

using Bytes = std::vector<std::uint8_t>;

// A private key held by the keychain. Copies share one key. The key material is a secret: it
// is handed out only as PKCS#8 for the TLS layer, never described, logged or printed.
class PrivateKey {
public:
    struct Impl;

    // A new NIST P-256 key from the system's secure random source. Throws CryptoError
    // (keyGenerationFailed).
    static PrivateKey generateP256();
    // A key from its PKCS#8 DER form; absent when the bytes are not one.
    static std::optional<PrivateKey> fromPkcs8Der(std::span<const std::uint8_t> der);

    // The public key's external form: for an elliptic-curve key the uncompressed point (0x04, X,
    // Y; 65 bytes for P-256). Absent for other key types or when it cannot be read.
    std::optional<Bytes> publicKeyBytes() const;
    // True for a key on the NIST P-256 curve.
    bool isP256() const;
    // The key as PKCS#8 DER (a secret). Throws CryptoError (keyEncodingFailed).
    Bytes pkcs8Der() const;

    // The same key: equal public parts.
    bool operator==(const PrivateKey& other) const;

    const Impl& impl() const { return *impl_; }
    explicit PrivateKey(std::shared_ptr<const Impl> impl)
        : impl_(std::move(impl)) {}

private:
    std::shared_ptr<const Impl> impl_;
};

} // namespace orvane::platform
