/*
 * Builds an X.509 v3 certificate signed with its own key and returns it as DER. The content is
 * checked first, then the fields are filled in, and signing comes last because the signature
 * covers them all. OpenSSL objects sit in owning pointers and failures are thrown as CryptoError,
 * so leaving at any step frees what was made. The setters copy what they are given or take their
 * own reference, so the local objects may go afterwards.
 */
#include "Platform/keychain/CertificateBuilder.hpp"

#include "Platform/keychain/CryptoError.hpp"
#include "Platform/keychain/OpenSslSupport.hpp"

#include <algorithm>

namespace orvane::platform {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw CryptoError::fromLibrary(CryptoError::Case::certificateCreationFailed, what);
}

// For OpenSSL calls that return exactly 1 on success; those that return a length or size are
// tested on their own.
void check(int result, const char* what) {
    if (result != 1) {
        fail(what);
    }
}

// ASN1_TIME_adj picks UTCTime for 1950 to 2049 and GeneralizedTime otherwise, as X.509 wants.
openssl::Asn1TimePtr makeTime(std::chrono::system_clock::time_point moment) {
    // Rounds down to whole seconds, also before 1970: 10.9 s becomes 10 and −0.5 s becomes −1.
    auto seconds = std::chrono::floor<std::chrono::seconds>(moment.time_since_epoch()).count();
    openssl::Asn1TimePtr time(ASN1_TIME_adj(nullptr, static_cast<time_t>(seconds), 0, 0));
    if (!time) {
        fail("cannot encode a validity time");
    }
    return time;
}

openssl::X509NamePtr makeName(const std::string& commonName) {
    openssl::X509NamePtr name(X509_NAME_new());
    // The length is passed on as an int, so a longer name is refused before the cast could change
    // it.
    if (!name || commonName.size() > static_cast<std::size_t>(INT32_MAX)) {
        fail("cannot make the certificate's name");
    }
    // A string type (not an MBSTRING_ flag) stores the bytes as that type, always UTF8String.
    check(X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_UTF8STRING,
                                     reinterpret_cast<const unsigned char*>(commonName.data()),
                                     static_cast<int>(commonName.size()), -1, 0),
          "cannot make the certificate's name");
    return name;
}

void addExtension(X509* certificate, const CertificateExtension& extension) {
    // The 1 accepts only dotted numbers, not OpenSSL's names for extensions.
    openssl::Asn1ObjectPtr object(OBJ_txt2obj(extension.oid.c_str(), 1));
    if (!object) {
        fail("cannot encode the extension " + extension.oid);
    }
    // X.509 wraps each extension's value in an OCTET STRING; the bytes go in unchanged, so they
    // must already be encoded as the extension requires.
    openssl::Asn1OctetStringPtr value(ASN1_OCTET_STRING_new());
    if (!value || extension.value.size() > static_cast<std::size_t>(INT32_MAX) ||
        ASN1_OCTET_STRING_set(value.get(), extension.value.data(),
                              static_cast<int>(extension.value.size())) != 1) {
        fail("cannot encode the extension " + extension.oid);
    }
    openssl::X509ExtensionPtr encoded(X509_EXTENSION_create_by_OBJ(
        nullptr, object.get(), extension.critical ? 1 : 0, value.get()));
    // Position −1 appends, so the extensions keep the order of the content's list.
    if (!encoded || X509_add_ext(certificate, encoded.get(), -1) != 1) {
        fail("cannot add the extension " + extension.oid);
    }
}

} // namespace

Bytes buildSelfSignedCertificate(const SelfSignedCertificateContent& content,
                                 const PrivateKey& key) {
    if (!key.isP256()) {
        throw CryptoError(CryptoError::Case::certificateCreationFailed,
                          "the signing key is not a P-256 elliptic-curve key");
    }
    EVP_PKEY* signingKey = key.impl().key.get();
    // True for an empty serial number as well, so that is refused here too. Leading zero bytes are
    // fine as long as another byte is not zero.
    if (std::all_of(content.serialNumber.begin(), content.serialNumber.end(),
                    [](std::uint8_t b) { return b == 0; })) {
        throw CryptoError(CryptoError::Case::certificateCreationFailed,
                          "the serial number is zero");
    }
    if (content.serialNumber.size() > 64) {
        throw CryptoError(CryptoError::Case::certificateCreationFailed,
                          "the serial number is too long");
    }

    openssl::X509Ptr certificate(X509_new());
    if (!certificate) {
        fail("cannot make a certificate");
    }
    check(X509_set_version(certificate.get(), X509_VERSION_3), "cannot set the version");

    // The bytes are read as an unsigned big-endian number: 01 00 is 256. A first byte of 0x80 or
    // more does not make it negative.
    openssl::BignumPtr serial(BN_bin2bn(content.serialNumber.data(),
                                        static_cast<int>(content.serialNumber.size()), nullptr));
    if (!serial) {
        fail("cannot encode the serial number");
    }
    openssl::Asn1IntegerPtr serialInteger(BN_to_ASN1_INTEGER(serial.get(), nullptr));
    if (!serialInteger) {
        fail("cannot encode the serial number");
    }
    check(X509_set_serialNumber(certificate.get(), serialInteger.get()),
          "cannot set the serial number");

    // Issuer and subject get the same name, as a self-signed certificate needs.
    auto name = makeName(content.commonName);
    check(X509_set_issuer_name(certificate.get(), name.get()), "cannot set the issuer");
    check(X509_set_subject_name(certificate.get(), name.get()), "cannot set the subject");

    auto notBefore = makeTime(content.notBefore);
    auto notAfter = makeTime(content.notAfter);
    check(X509_set1_notBefore(certificate.get(), notBefore.get()), "cannot set notBefore");
    check(X509_set1_notAfter(certificate.get(), notAfter.get()), "cannot set notAfter");

    check(X509_set_pubkey(certificate.get(), signingKey), "cannot set the public key");
    for (const auto& extension : content.extensions) {
        addExtension(certificate.get(), extension);
    }

    // With an EC key and SHA-256 this signs as ecdsa-with-SHA256, without parameters.
    if (X509_sign(certificate.get(), signingKey, EVP_sha256()) <= 0) {
        fail("cannot sign the certificate");
    }

    // The first call, without a buffer, only measures. The second writes and moves the cursor to
    // the end, which is why it gets a separate pointer; a different length counts as failure.
    int length = i2d_X509(certificate.get(), nullptr);
    if (length <= 0) {
        fail("cannot encode the certificate");
    }
    Bytes der(static_cast<std::size_t>(length));
    unsigned char* cursor = der.data();
    if (i2d_X509(certificate.get(), &cursor) != length) {
        fail("cannot encode the certificate");
    }
    return der;
}

} // namespace orvane::platform
