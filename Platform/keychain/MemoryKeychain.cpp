/*
 * Plays a keychain from vectors in memory, with outcomes a test sets beforehand. The operations
 * look at their scripted outcome first and reach the stored items only when none applies, so a
 * scripted failure hides the contents without changing them. The direct add methods bypass the
 * scripts and the counters, which move only when createPermanentP256Key or addCertificate
 * succeeds.
 */
#include "Platform/keychain/MemoryKeychain.hpp"

#include "Platform/keychain/CryptoError.hpp"

#include <algorithm>

namespace orvane::platform {

// An empty clock is replaced by the system clock, so createPermanentP256Key can call clock_
// without a test.
MemoryKeychain::MemoryKeychain(Clock clock)
    : clock_(clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); }) {}

void MemoryKeychain::addKeyItem(std::string label, KeyItem item) {
    keys_.emplace_back(std::move(label), std::move(item));
}

// The stored item holds a copy of the returned key, so a test can compare the two. A created value
// of nullopt makes an item without a date. keysCreated_ stays as it is.
PrivateKey MemoryKeychain::addKey(std::string label,
                                  std::optional<std::chrono::system_clock::time_point> created) {
    auto key = PrivateKey::generateP256();
    addKeyItem(std::move(label), KeyItem{created, key});
    return key;
}

// Makes no duplicate check, so a test can store one certificate twice or under a label that
// differs from its common name.
void MemoryKeychain::addCertificateItem(Certificate certificate, std::string label) {
    certificates_.push_back(CertificateItem{std::move(certificate), std::move(label)});
}

std::vector<KeyItem> MemoryKeychain::keyItems(std::string_view label) const {
    std::vector<KeyItem> out;
    for (const auto& [itemLabel, item] : keys_) {
        if (itemLabel == label) {
            out.push_back(item);
        }
    }
    return out;
}

void MemoryKeychain::setStatus(Operation operation, KeychainStatus status) {
    statuses_[operation] = status;
}

void MemoryKeychain::setMalformedResult(Operation operation, bool malformed) {
    malformed_[operation] = malformed;
}

// The outer optional says that creation fails, the inner one whether there is a description.
// Passing nullopt therefore still scripts a failure, one without text; allowKeyCreation is what
// ends it.
void MemoryKeychain::failKeyCreation(std::optional<std::string> description) {
    keyCreationFailure_ = std::move(description);
}

// A nullopt message is stored too and makes statusMessage answer nothing, even for a status that
// has a standard text.
void MemoryKeychain::setStatusMessage(KeychainStatus status, std::optional<std::string> message) {
    messages_[status] = std::move(message);
}

// An operation without a scripted status succeeds. Setting keychainSuccess has the same effect as
// never setting one.
KeychainStatus MemoryKeychain::statusOf(Operation operation) const {
    auto found = statuses_.find(operation);
    return found == statuses_.end() ? keychainSuccess : found->second;
}

KeyQueryResult MemoryKeychain::findPrivateKeys(std::string_view label) {
    if (auto status = statusOf(Operation::findKeys); status != keychainSuccess) {
        return {status, std::nullopt};
    }
    // Success without a list, the answer a caller must tell apart from an empty result. A scripted
    // failing status takes precedence over it.
    if (malformed_[Operation::findKeys]) {
        return {keychainSuccess, std::nullopt};
    }
    auto items = keyItems(label);
    // No match leaves the list absent, whereas FileKeychain returns an empty one with the same
    // status.
    if (items.empty()) {
        return {keychainItemNotFound, std::nullopt};
    }
    return {keychainSuccess, std::move(items)};
}

CertificateQueryResult MemoryKeychain::findCertificates(std::string_view label) {
    if (auto status = statusOf(Operation::findCertificates); status != keychainSuccess) {
        return {status, std::nullopt};
    }
    if (malformed_[Operation::findCertificates]) {
        return {keychainSuccess, std::nullopt};
    }
    std::vector<Certificate> out;
    for (const auto& item : certificates_) {
        if (item.label == label) {
            out.push_back(item.certificate);
        }
    }
    if (out.empty()) {
        return {keychainItemNotFound, std::nullopt};
    }
    return {keychainSuccess, std::move(out)};
}

// A scripted failure returns before a key is made or the clock is read. Otherwise addKey stores
// the key, and the count rises only after that has worked.
KeyCreationResult MemoryKeychain::createPermanentP256Key(std::string_view label) {
    if (keyCreationFailure_) {
        return KeyCreationFailure{*keyCreationFailure_};
    }
    try {
        auto key = addKey(std::string(label), clock_());
        ++keysCreated_;
        return key;
    } catch (const CryptoError& error) {
        return KeyCreationFailure{error.description()};
    }
}

KeychainStatus MemoryKeychain::addCertificate(const Certificate& certificate,
                                              std::string_view label) {
    if (auto status = statusOf(Operation::addCertificate); status != keychainSuccess) {
        return status;
    }
    // Compares certificates and not labels, so storing the same one under another label is still a
    // duplicate.
    if (std::any_of(certificates_.begin(), certificates_.end(),
                    [&](const CertificateItem& item) { return item.certificate == certificate; })) {
        return keychainDuplicateItem;
    }
    // As on the Mac: the item is labelled by the certificate's common name.
    certificates_.push_back(
        CertificateItem{certificate, certificate.commonName().value_or(std::string(label))});
    ++certificatesAdded_;
    return keychainSuccess;
}

// Answers in a fixed order: the scripted status, then success without an identity, then the
// search, where the first matching key in order of insertion wins.
IdentityResult MemoryKeychain::identityForCertificate(const Certificate& certificate) {
    if (auto status = statusOf(Operation::makeIdentity); status != keychainSuccess) {
        return {status, std::nullopt};
    }
    if (identityMissing_) {
        return {keychainSuccess, std::nullopt};
    }
    auto wanted = certificate.publicKeyBytes();
    for (const auto& [label, item] : keys_) {
        if (!item.valueRef) {
            continue;
        }
        // Items holding a ForeignReference give a null key and are passed over. A certificate
        // without public key bytes matches no key and ends in keychainItemNotFound.
        if (auto* key = std::get_if<PrivateKey>(&*item.valueRef);
            key && wanted && key->publicKeyBytes() == wanted) {
            return {keychainSuccess, KeychainIdentity{certificate, *key}};
        }
    }
    return {keychainItemNotFound, std::nullopt};
}

std::optional<std::string> MemoryKeychain::statusMessage(KeychainStatus status) const {
    // Finding an entry decides, not whether it holds text, so a message scripted as absent does
    // not fall through to the standard one.
    if (auto found = messages_.find(status); found != messages_.end()) {
        return found->second;
    }
    return keychainStatusMessage(status);
}

std::optional<Certificate>
MemoryKeychain::certificateFromDer(std::span<const std::uint8_t> der) const {
    // While refusal is set, even well-formed DER is turned down; otherwise the base class parses
    // it.
    if (refusesDer_) {
        return std::nullopt;
    }
    return Keychain::certificateFromDer(der);
}

} // namespace orvane::platform
