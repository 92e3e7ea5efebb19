/*
 * Parses a DER certificate with OpenSSL and keeps the parsed form beside a copy of the input
 * bytes, so that der() returns them as they came while the other readers query the parsed form.
 */
#include "Platform/keychain/Certificate.hpp"

#include "Platform/keychain/OpenSslSupport.hpp"

#include <openssl/crypto.h>

namespace orvane::platform {

std::optional<Certificate> Certificate::fromDer(std::span<const std::uint8_t> der) {
    if (der.empty() || der.size() > static_cast<std::size_t>(INT32_MAX)) {
        return std::nullopt;
    }
    const unsigned char* cursor = der.data();
    openssl::X509Ptr x509(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    // d2i_X509 moves the cursor past what it parsed; stopping short of the end means trailing
    // bytes, which are refused.
    if (!x509 || cursor != der.data() + der.size()) {
        openssl::takeErrors();
        return std::nullopt;
    }
    return Certificate(
        std::make_shared<const Impl>(Impl{std::move(x509), Bytes(der.begin(), der.end())}));
}

const Bytes& Certificate::der() const {
    return impl_->der;
}

std::optional<Bytes> Certificate::publicKeyBytes() const {
    return openssl::uncompressedPublicKey(X509_get0_pubkey(impl_->x509.get()));
}

std::optional<std::string> Certificate::commonName() const {
    const X509_NAME* subject = X509_get_subject_name(impl_->x509.get());
    // Searching from −1 finds the first common name if there are several.
    int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0) {
        return std::nullopt;
    }
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* raw = nullptr;
    int length = ASN1_STRING_to_UTF8(&raw, data);
    // OpenSSL allocates the UTF-8 text and the caller must free it; on failure raw stays null,
    // which OPENSSL_free accepts.
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> text(
        raw, [](unsigned char* p) { OPENSSL_free(p); });
    if (length < 0) {
        openssl::takeErrors();
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(text.get()), static_cast<std::size_t>(length));
}

} // namespace orvane::platform
