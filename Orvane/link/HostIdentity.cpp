/*
 * Finds or builds the key and self-signed certificate that form the host's TLS identity, with the
 * keychain as the lasting state. loadOrCreate first looks for a certificate that fits the chosen
 * key; failing that, it reuses or creates the key, builds and stores a certificate, and searches
 * again. findCertificate relies on findKey, so the fixed sort order of keys decides which
 * certificate counts. A keychain failure is thrown rather than reported as an absence, because an
 * absence leads to new items being made.
 */
#include "Orvane/link/HostIdentity.hpp"

#include "Platform/keychain/CryptoError.hpp"
#include "Platform/keychain/SecureRandom.hpp"
#include "Platform/system/PlatformWords.hpp"

#include <algorithm>

namespace orvane {

using namespace platform;

namespace {

std::string notAKey() {
    return std::string(platform::platformText(platform::PlatformText::identityItemNotAKey));
}

HostIdentityError keychainUnavailable(std::string reason) {
    return HostIdentityError(HostIdentityError::Case::keychainUnavailable, std::move(reason));
}

HostIdentityError certificateCreationFailed(std::string reason) {
    return HostIdentityError(HostIdentityError::Case::certificateCreationFailed, std::move(reason));
}

// A missing date counts as the latest moment there is.
std::chrono::system_clock::time_point dateOf(const KeyItem& item) {
    return item.creationDate.value_or(std::chrono::system_clock::time_point::max());
}

// The key choice order, given each item's public-key bytes.
bool precedes(const KeyItem& a, std::span<const std::uint8_t> aBytes, const KeyItem& b,
              std::span<const std::uint8_t> bBytes) {
    const auto dateA = dateOf(a);
    const auto dateB = dateOf(b);
    // Equal dates, two missing ones included, fall through to the bytes, so the choice between
    // different keys does not depend on the order in which the keychain lists them.
    if (dateA != dateB) {
        return dateA < dateB;
    }
    return bytesPrecede(aBytes, bBytes);
}

} // namespace

bool bytesPrecede(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

HostIdentity::HostIdentity(Keychain& keychain, Clock clock, RandomSource random,
                           std::function<void()> keyCreated)
    : keychain_(keychain)
    , clock_(clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); })
    , random_(random ? std::move(random) : RandomSource(secureRandomUInt64))
    , keyCreated_(std::move(keyCreated)) {}

KeychainIdentity HostIdentity::loadOrCreate() const {
    if (auto certificate = findCertificate()) {
        return makeIdentity(*certificate);
    }
    // A key can be present without a matching certificate, for instance when an earlier call
    // failed after createKey. It is then reused, and keyCreated_ is not called.
    auto key = findKey();
    if (!key) {
        key = createKey();
        if (keyCreated_) {
            keyCreated_();
        }
    }
    auto der = makeCertificate(*key);
    auto built = keychain_.certificateFromDer(der);
    if (!built) {
        throw certificateCreationFailed("the built certificate could not be read as a certificate");
    }
    storeCertificate(*built);
    // The one found again, not the one just built: what later calls will find is what counts.
    if (auto stored = findCertificate()) {
        return makeIdentity(*stored);
    }
    throw keychainUnavailable(std::string(
        platform::platformText(platform::PlatformText::identityCertificateNotReadBack)));
}

std::optional<PrivateKey> HostIdentity::findKey() const {
    auto result = keychain_.findPrivateKeys(identityLabel);
    // Only this status means that there is no key. Other failures must throw, since an empty
    // result makes loadOrCreate create a new permanent key.
    if (result.status == keychainItemNotFound) {
        return std::nullopt;
    }
    if (result.status != keychainSuccess) {
        throw keychainUnavailable(statusText(result.status));
    }
    if (!result.items) {
        throw keychainUnavailable(notAKey());
    }
    auto items = sortKeyItems(std::move(*result.items));
    // A bad oldest item ends the search: a later key is never used in its place.
    if (items.empty() || !items.front().valueRef) {
        throw keychainUnavailable(notAKey());
    }
    if (auto* key = std::get_if<PrivateKey>(&*items.front().valueRef)) {
        return *key;
    }
    throw keychainUnavailable(notAKey());
}

std::optional<Certificate> HostIdentity::findCertificate() const {
    auto result = keychain_.findCertificates(commonName);
    if (result.status == keychainItemNotFound) {
        return std::nullopt;
    }
    if (result.status != keychainSuccess) {
        throw keychainUnavailable(statusText(result.status));
    }
    if (!result.certificates) {
        throw keychainUnavailable(
            std::string(platform::platformText(platform::PlatformText::identityNotCertificates)));
    }
    for (const auto& certificate : *result.certificates) {
        // The search by common name can return certificates made for other keys, so a match needs
        // the same public key as the one findKey chooses. An error thrown by findKey ends the
        // whole search, while unreadable public-key bytes merely skip this certificate.
        auto key = findKey();
        if (!key) {
            continue;
        }
        auto keyBytes = key->publicKeyBytes();
        auto certificateBytes = certificate.publicKeyBytes();
        if (!keyBytes || !certificateBytes) {
            continue;
        }
        if (*keyBytes == *certificateBytes) {
            return certificate;
        }
    }
    return std::nullopt;
}

PrivateKey HostIdentity::createKey() const {
    auto result = keychain_.createPermanentP256Key(identityLabel);
    if (auto* key = std::get_if<PrivateKey>(&result)) {
        return *key;
    }
    const auto& failure = std::get<KeyCreationFailure>(result);
    throw HostIdentityError(
        HostIdentityError::Case::keyGenerationFailed,
        failure.description.value_or("the Security framework gave no explanation"));
}

std::vector<std::uint8_t> HostIdentity::makeCertificate(const PrivateKey& key) const {
    try {
        SelfSignedCertificateContent content;
        content.serialNumber = makeSerial(random_);
        content.commonName = std::string(commonName);
        // Each moment read from the clock on its own, notBefore first.
        content.notBefore = clock_() - validityLead;
        // The length counts from now, not from notBefore: a clock at 12:00 gives a start of 11:00
        // the same day and an end 36,500 days after 12:00.
        content.notAfter = clock_() + validityLength;
        content.extensions = makeExtensions();
        return buildSelfSignedCertificate(content, key);
    } catch (const HostIdentityError&) {
        // Passes on the error from makeSerial unchanged. HostIdentityError is a std::exception
        // too, so without this handler the last one would wrap it and put the case's fixed text in
        // front twice.
        throw;
    } catch (const CryptoError& error) {
        throw certificateCreationFailed(error.description());
    } catch (const std::exception& error) {
        throw certificateCreationFailed(error.what());
    }
}

// The values are finished DER, so a length byte has to change along with its contents. In
// extKeyUsage, 0x30 0x0A announces ten bytes: 0x06 0x08 and the eight bytes of the identifier,
// whose first, 0x2B, is 1 × 40 + 3.
std::vector<CertificateExtension> HostIdentity::makeExtensions() {
    return {
        // basicConstraints, critical: not a certificate authority, no path length (an empty
        // SEQUENCE).
        {"2.5.29.19", true, {0x30, 0x00}},
        // keyUsage, critical: digitalSignature only (BIT STRING 1, seven unused bits).
        {"2.5.29.15", true, {0x03, 0x02, 0x07, 0x80}},
        // extKeyUsage: serverAuth (1.3.6.1.5.5.7.3.1).
        {"2.5.29.37",
         false,
         {0x30, 0x0A, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01}},
    };
}

void HostIdentity::storeCertificate(const Certificate& certificate) const {
    auto status = keychain_.addCertificate(certificate, identityLabel);
    // A duplicate is no failure here: loadOrCreate searches again afterwards, and that search
    // decides whether a usable certificate is stored.
    if (status != keychainSuccess && status != keychainDuplicateItem) {
        throw keychainUnavailable(statusText(status));
    }
}

KeychainIdentity HostIdentity::makeIdentity(const Certificate& certificate) const {
    auto result = keychain_.identityForCertificate(certificate);
    if (result.status != keychainSuccess) {
        throw keychainUnavailable(statusText(result.status));
    }
    if (!result.identity) {
        throw keychainUnavailable(
            std::string(platform::platformText(platform::PlatformText::identityMissing)));
    }
    return *result.identity;
}

std::string HostIdentity::statusText(KeychainStatus status) const {
    return "the keychain returned " + std::to_string(status) + " — " +
           keychain_.statusMessage(status).value_or("no message available");
}

std::vector<KeyItem> HostIdentity::sortKeyItems(std::vector<KeyItem> items) {
    // The public-key bytes are worked out once per item, not once per comparison.
    std::vector<std::pair<std::vector<std::uint8_t>, KeyItem>> keyed;
    keyed.reserve(items.size());
    for (auto& item : items) {
        auto bytes = publicKeyBytes(item);
        keyed.emplace_back(std::move(bytes), std::move(item));
    }
    // Being stable, the sort keeps items with the same date and the same bytes in the order they
    // came in.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        return precedes(a.second, a.first, b.second, b.first);
    });
    std::vector<KeyItem> out;
    out.reserve(keyed.size());
    for (auto& [bytes, item] : keyed) {
        out.push_back(std::move(item));
    }
    return out;
}

// Gives the same order as sortKeyItems but extracts the bytes on every call. The temporary vectors
// live until the call returns, so the spans over them stay valid.
bool HostIdentity::keyItemPrecedes(const KeyItem& a, const KeyItem& b) {
    return precedes(a, publicKeyBytes(a), b, publicKeyBytes(b));
}

// An item without a value, with a value that is not a private key, or with an unreadable public
// key yields an empty list. That sorts ahead of real bytes of the same date, so such an item can
// come first; findKey throws if the first item holds no private key.
std::vector<std::uint8_t> HostIdentity::publicKeyBytes(const KeyItem& item) {
    if (!item.valueRef) {
        return {};
    }
    if (auto* key = std::get_if<PrivateKey>(&*item.valueRef)) {
        return key->publicKeyBytes().value_or(std::vector<std::uint8_t>{});
    }
    return {};
}

std::vector<std::uint8_t> HostIdentity::makeSerial(const RandomSource& random) {
    // A source that only ever gives zeros would never make a serial; stop rather than spin.
    constexpr int maxDraws = 16;
    for (int draw = 0; draw < maxDraws; ++draw) {
        std::vector<std::uint8_t> bytes;
        // Three values give 24 bytes, and the resize keeps 20, so only the low four bytes of the
        // third value are used. A value of 0x0102 contributes 0x02, 0x01 and six zeros.
        while (bytes.size() < serialLength) {
            auto value = random();
            for (int i = 0; i < 8; ++i) {
                bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
            }
        }
        bytes.resize(serialLength);
        auto firstNonZero =
            std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; });
        // The serial can therefore be shorter than 20 bytes: one that begins 0x00 0x00 0x5A keeps
        // 18 and starts with 0x5A.
        bytes.erase(bytes.begin(), firstNonZero);
        if (!bytes.empty()) {
            return bytes;
        }
    }
    throw certificateCreationFailed("the random source gave nothing but zero bytes");
}

} // namespace orvane
