#pragma once

// The user's keychain: permanent private keys and certificates found by label, and identities
// that pair a certificate with its private key. The host's own TLS identity lives here.
//
// Statuses are the platform's signed 32-bit codes: 0 is success, and a query that matches
// nothing answers keychainItemNotFound. As on the Mac, a certificate item is labelled by its
// subject's common name, whatever label was passed when it was added.
//
// FileKeychain is the real store; MemoryKeychain is the scripted twin for tests.

#include "Platform/keychain/Certificate.hpp"
#include "Platform/keychain/KeychainIdentity.hpp"
#include "Platform/keychain/PrivateKey.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvane::platform {

using KeychainStatus = std::int32_t;

inline constexpr KeychainStatus keychainSuccess = 0;
inline constexpr KeychainStatus keychainIOError = -36;
inline constexpr KeychainStatus keychainBadParameter = -50;
inline constexpr KeychainStatus keychainNotAvailable = -25291;
inline constexpr KeychainStatus keychainDuplicateItem = -25299;
inline constexpr KeychainStatus keychainItemNotFound = -25300;
inline constexpr KeychainStatus keychainInteractionNotAllowed = -25308;

// The platform's message for a status; absent for a status it has no text for.
std::optional<std::string> keychainStatusMessage(KeychainStatus status);

// A value reference that is not a key (an item of another kind stored under a key label, or a
// key file that cannot be read as a key). `kind` says what it is, for the log.
struct ForeignReference {
    std::string kind;
    bool operator==(const ForeignReference&) const = default;
};

using KeychainReference = std::variant<PrivateKey, ForeignReference>;

// One private-key item with its attributes.
struct KeyItem {
    // The item's creation date; absent when the item has none or holds something else there.
    std::optional<std::chrono::system_clock::time_point> creationDate;
    // The item's value reference; absent when the item has none.
    std::optional<KeychainReference> valueRef;
    bool operator==(const KeyItem&) const = default;
};

struct KeyQueryResult {
    KeychainStatus status = keychainSuccess;
    // The matching items; absent when the keychain answered with something that is not a list
    // of items.
    std::optional<std::vector<KeyItem>> items;
};

struct CertificateQueryResult {
    KeychainStatus status = keychainSuccess;
    // The matching certificates; absent when the answer is not a list of certificates.
    std::optional<std::vector<Certificate>> certificates;
};

// Key creation that failed; the platform's description of the failure when it gave one.
struct KeyCreationFailure {
    std::optional<std::string> description;
    bool operator==(const KeyCreationFailure&) const = default;
};

using KeyCreationResult = std::variant<PrivateKey, KeyCreationFailure>;

struct IdentityResult {
    KeychainStatus status = keychainSuccess;
    // Absent on failure, and also when the keychain succeeded without an identity.
    std::optional<KeychainIdentity> identity;
};

class Keychain {
public:
    virtual ~Keychain() = default;

    // Every private key labelled `label`, with value references and attributes.
    virtual KeyQueryResult findPrivateKeys(std::string_view label) = 0;
    // Every certificate labelled `label` (a certificate's label is its common name).
    virtual CertificateQueryResult findCertificates(std::string_view label) = 0;
    // A new permanent P-256 private key stored under `label`, dated now.
    virtual KeyCreationResult createPermanentP256Key(std::string_view label) = 0;
    // Stores `certificate`; keychainDuplicateItem when it is already there.
    virtual KeychainStatus addCertificate(const Certificate& certificate,
                                          std::string_view label) = 0;
    // The identity of `certificate`: the stored private key whose public key is the
    // certificate's; keychainItemNotFound when there is none.
    virtual IdentityResult identityForCertificate(const Certificate& certificate) = 0;
    // The message for a status (keychainStatusMessage unless the keychain knows better).
    virtual std::optional<std::string> statusMessage(KeychainStatus status) const;
    // A certificate object from DER; absent when the keychain refuses the bytes.
    virtual std::optional<Certificate> certificateFromDer(std::span<const std::uint8_t> der) const;
};

} // namespace orvane::platform
