#pragma once

// The keychain twin for tests: items held in memory, and outcomes a test can script (failing
// statuses with their messages, answers that are not lists, key creation failures, identities
// that do not come back, DER the keychain refuses). Items may have any shape: no creation
// date, a reference that is not a key, several keys with one date.

#include "Platform/keychain/Keychain.hpp"

#include <functional>
#include <map>

namespace orvane::platform {

class MemoryKeychain final : public Keychain {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    enum class Operation { findKeys, findCertificates, addCertificate, makeIdentity };

    struct CertificateItem {
        Certificate certificate;
        std::string label;
    };

    // `clock` dates created keys (default: the system clock).
    explicit MemoryKeychain(Clock clock = {});

    // Contents.
    void addKeyItem(std::string label, KeyItem item);
    // A new P-256 key under `label` with the given date; returns it.
    PrivateKey addKey(std::string label,
                      std::optional<std::chrono::system_clock::time_point> created);
    // Stores a certificate under exactly `label` (no common-name labelling).
    void addCertificateItem(Certificate certificate, std::string label);
    std::vector<KeyItem> keyItems(std::string_view label) const;
    const std::vector<CertificateItem>& certificateItems() const { return certificates_; }

    // Scripted outcomes; each holds until it is changed.
    void setStatus(Operation operation, KeychainStatus status);
    void setMalformedResult(Operation operation, bool malformed = true); // finds only
    void failKeyCreation(std::optional<std::string> description);
    void allowKeyCreation() { keyCreationFailure_.reset(); }
    void setIdentityMissing(bool missing) { identityMissing_ = missing; }
    void setStatusMessage(KeychainStatus status, std::optional<std::string> message);
    void setRefusesCertificateDer(bool refuses) { refusesDer_ = refuses; }

    // What happened.
    int keysCreated() const { return keysCreated_; }
    int certificatesAdded() const { return certificatesAdded_; }

    KeyQueryResult findPrivateKeys(std::string_view label) override;
    CertificateQueryResult findCertificates(std::string_view label) override;
    KeyCreationResult createPermanentP256Key(std::string_view label) override;
    KeychainStatus addCertificate(const Certificate& certificate, std::string_view label) override;
    IdentityResult identityForCertificate(const Certificate& certificate) override;
    std::optional<std::string> statusMessage(KeychainStatus status) const override;
    std::optional<Certificate> certificateFromDer(std::span<const std::uint8_t> der) const override;

private:
    KeychainStatus statusOf(Operation operation) const;

    Clock clock_;
    std::vector<std::pair<std::string, KeyItem>> keys_;
    std::vector<CertificateItem> certificates_;
    std::map<Operation, KeychainStatus> statuses_;
    std::map<Operation, bool> malformed_;
    std::map<KeychainStatus, std::optional<std::string>> messages_;
    std::optional<std::optional<std::string>> keyCreationFailure_;
    bool identityMissing_ = false;
    bool refusesDer_ = false;
    int keysCreated_ = 0;
    int certificatesAdded_ = 0;
};

} // namespace orvane::platform
