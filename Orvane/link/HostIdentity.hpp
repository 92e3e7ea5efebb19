#pragma once

#include "Orvane/link/HostIdentityError.hpp"
#include "Platform/keychain/CertificateBuilder.hpp"
#include "Platform/keychain/Keychain.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvane {

// The TLS identity the host presents to every tablet: a permanent P-256 key in the keychain
// under "com.orvane.mac.host-identity" and a self-signed certificate for it with the common
// name "Orvane Host". Made on first use, found again on every later use; nothing is cached
// between calls and nothing in the keychain is ever removed or changed.
//
// Synchronous; used on the main thread.
class HostIdentity {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    // A 64-bit value from a secure random source; throws when the source fails.
    using RandomSource = std::function<std::uint64_t()>;

    static constexpr std::string_view identityLabel = "com.orvane.mac.host-identity";
    static constexpr std::string_view commonName = "Orvane Host";
    static constexpr std::chrono::seconds validityLead{3600};
    static constexpr std::chrono::seconds validityLength{3'153'600'000}; // 100 × 365 days
    static constexpr std::size_t serialLength = 20;

    // `clock` and `random` default to the system clock and the secure random source.
    // `keyCreated` (may be empty) is told when loadOrCreate has made the host's first key.
    explicit HostIdentity(platform::Keychain& keychain, Clock clock = {}, RandomSource random = {},
                          std::function<void()> keyCreated = {});

    // The identity (the certificate with its private key), made when it does not exist yet.
    // Throws HostIdentityError.
    platform::KeychainIdentity loadOrCreate() const;

    // The steps of loadOrCreate.
    std::optional<platform::PrivateKey> findKey() const;
    std::optional<platform::Certificate> findCertificate() const;
    platform::PrivateKey createKey() const;
    // The certificate's DER.
    std::vector<std::uint8_t> makeCertificate(const platform::PrivateKey& key) const;
    static std::vector<platform::CertificateExtension> makeExtensions();
    void storeCertificate(const platform::Certificate& certificate) const;
    platform::KeychainIdentity makeIdentity(const platform::Certificate& certificate) const;
    std::string statusText(platform::KeychainStatus status) const;

    // Key choice: the oldest key first; keys of one moment by their public-key bytes. An item
    // without a creation date counts as the latest moment there is.
    static std::vector<platform::KeyItem> sortKeyItems(std::vector<platform::KeyItem> items);
    static bool keyItemPrecedes(const platform::KeyItem& a, const platform::KeyItem& b);
    static std::vector<std::uint8_t> publicKeyBytes(const platform::KeyItem& item);

    // 20 random bytes, taken 8 at a time (each value least significant byte first), with
    // leading zero bytes dropped. A serial of nothing but zeros is drawn again.
    static std::vector<std::uint8_t> makeSerial(const RandomSource& random);

private:
    platform::Keychain& keychain_;
    Clock clock_;
    RandomSource random_;
    std::function<void()> keyCreated_;
};

// Whether `a` sorts before `b`: byte by byte as unsigned values, the first difference decides,
// a proper prefix goes first, equal lists do not precede.
bool bytesPrecede(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

} // namespace orvane
