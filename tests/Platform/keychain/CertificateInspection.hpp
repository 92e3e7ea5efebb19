/*
 * Turns DER bytes into a plain struct of numbers, strings and byte vectors that a test can compare
 * directly. inspectCertificate() parses the input once and reads each field from that one X509
 * object, with small helpers for OIDs, names and times. Values are copied out, so the result
 * outlives the parsed object. Input that is not exactly one certificate gives nullopt.
 */
#pragma once

// Reads a certificate's fields with OpenSSL directly, so that tests check the DER itself and
// not what the code under test says about it.

#include <cstdint>
#include <ctime>
#include <memory>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <optional>
#include <string>
#include <vector>

namespace orvane::testing {

using Bytes = std::vector<std::uint8_t>;

struct InspectedExtension {
    std::string oid;
    bool critical = false;
    Bytes value;
    bool operator==(const InspectedExtension&) const = default;
};

// Only the first entry is kept in detail. The two counts tell a name with several RDNs from one
// RDN that holds several attributes.
struct InspectedName {
    int entries = 0;
    int sets = 0; // RDNs
    std::string firstOid;
    int firstType = 0; // V_ASN1_UTF8STRING, ...
    std::string firstValue;
};

struct InspectedCertificate {
    // Starts at -1 because 0 is a real encoded version, the one for version 1.
    long version = -1;
    Bytes serialDer; // the whole INTEGER: tag, length, content
    std::string innerSignatureOid;
    // True only if the parameters are left out altogether; an explicit NULL counts as present.
    bool innerSignatureParametersAbsent = false;
    std::string outerSignatureOid;
    bool outerSignatureParametersAbsent = false;
    InspectedName issuer;
    InspectedName subject;
    int notBeforeType = 0; // V_ASN1_UTCTIME or V_ASN1_GENERALIZEDTIME
    int notAfterType = 0;
    std::int64_t notBefore = 0; // Unix seconds
    std::int64_t notAfter = 0;
    std::string keyAlgorithmOid;
    std::string curveOid;
    Bytes publicKey; // the encoded point
    std::vector<InspectedExtension> extensions;
    bool hasIssuerUniqueId = false;
    bool hasSubjectUniqueId = false;
    bool signatureVerifies = false;
};

// The final 1 asks for the dotted number even where OpenSSL knows a name, so tests compare
// numbers. Text longer than the buffer is cut and still ends in a zero byte.
inline std::string oidText(const ASN1_OBJECT* object) {
    char text[128] = {};
    OBJ_obj2txt(text, sizeof text, object, 1);
    return text;
}

inline InspectedName inspectName(const X509_NAME* name) {
    InspectedName out;
    out.entries = X509_NAME_entry_count(name);
    if (out.entries > 0) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, 0);
        // Entries of one RDN share a set number, and the numbers count from zero, so the last
        // entry's number plus one is the count of RDNs. Three entries numbered 0, 0, 1 give 2.
        out.sets = X509_NAME_ENTRY_set(X509_NAME_get_entry(name, out.entries - 1)) + 1;
        out.firstOid = oidText(X509_NAME_ENTRY_get_object(entry));
        const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
        out.firstType = ASN1_STRING_type(data);
        // The length is passed explicitly, so a zero byte inside the value is kept and would show
        // up in a comparison.
        out.firstValue.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                              static_cast<std::size_t>(ASN1_STRING_length(data)));
    }
    return out;
}

inline std::int64_t unixSeconds(const ASN1_TIME* time) {
    std::tm tm{};
    ASN1_TIME_to_tm(time, &tm);
    return static_cast<std::int64_t>(timegm(&tm));
}

inline std::optional<InspectedCertificate> inspectCertificate(const Bytes& der) {
    const unsigned char* cursor = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> x509(
        d2i_X509(nullptr, &cursor, static_cast<long>(der.size())), X509_free);
    // d2i_X509 moves the cursor past what it consumed, so a cursor short of the end means trailing
    // bytes, and the input is refused.
    if (!x509 || cursor != der.data() + der.size()) {
        return std::nullopt;
    }
    X509* x = x509.get();
    InspectedCertificate out;
    out.version = X509_get_version(x);

    const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
    // The length is asked for first, then the buffer is filled through a cursor that the call
    // advances. Encoding the INTEGER again keeps the tag and length that the tests check.
    int serialLength = i2d_ASN1_INTEGER(serial, nullptr);
    out.serialDer.resize(static_cast<std::size_t>(serialLength));
    unsigned char* serialCursor = out.serialDer.data();
    i2d_ASN1_INTEGER(serial, &serialCursor);

    const ASN1_OBJECT* object = nullptr;
    int parameterType = 0;
    const void* parameter = nullptr;
    // This is the algorithm inside the signed part; the one read below stands outside it beside
    // the signature. The pointers returned belong to the certificate and must not be freed.
    X509_ALGOR_get0(&object, &parameterType, &parameter, X509_get0_tbs_sigalg(x));
    out.innerSignatureOid = oidText(object);
    out.innerSignatureParametersAbsent = parameterType == V_ASN1_UNDEF;
    const ASN1_BIT_STRING* signature = nullptr;
    const X509_ALGOR* outer = nullptr;
    X509_get0_signature(&signature, &outer, x);
    // The same variables are filled again, so the inner algorithm's values must already have been
    // copied out above.
    X509_ALGOR_get0(&object, &parameterType, &parameter, outer);
    out.outerSignatureOid = oidText(object);
    out.outerSignatureParametersAbsent = parameterType == V_ASN1_UNDEF;

    out.issuer = inspectName(X509_get_issuer_name(x));
    out.subject = inspectName(X509_get_subject_name(x));

    out.notBeforeType = ASN1_STRING_type(X509_get0_notBefore(x));
    out.notAfterType = ASN1_STRING_type(X509_get0_notAfter(x));
    out.notBefore = unixSeconds(X509_get0_notBefore(x));
    out.notAfter = unixSeconds(X509_get0_notAfter(x));

    ASN1_OBJECT* keyAlgorithm = nullptr;
    X509_ALGOR* keyAlgorithmIdentifier = nullptr;
    X509_PUBKEY_get0_param(&keyAlgorithm, nullptr, nullptr, &keyAlgorithmIdentifier,
                           X509_get_X509_PUBKEY(x));
    out.keyAlgorithmOid = oidText(keyAlgorithm);
    const void* curve = nullptr;
    X509_ALGOR_get0(nullptr, &parameterType, &curve, keyAlgorithmIdentifier);
    // An EC key on a named curve carries the curve's OID as its algorithm parameter. With a
    // parameter of another type curveOid stays empty.
    if (parameterType == V_ASN1_OBJECT) {
        out.curveOid = oidText(static_cast<const ASN1_OBJECT*>(curve));
    }
    EVP_PKEY* publicKey = X509_get0_pubkey(x);
    std::size_t pointLength = 0;
    // The first call only asks for the size. If the key has no encoded point to give, publicKey
    // stays empty instead of failing the inspection.
    if (EVP_PKEY_get_octet_string_param(publicKey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0,
                                        &pointLength) == 1) {
        out.publicKey.resize(pointLength);
        EVP_PKEY_get_octet_string_param(publicKey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                        out.publicKey.data(), pointLength, &pointLength);
    }

    for (int i = 0; i < X509_get_ext_count(x); ++i) {
        X509_EXTENSION* extension = X509_get_ext(x, i);
        const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(extension);
        const unsigned char* bytes = ASN1_STRING_get0_data(data);
        out.extensions.push_back({oidText(X509_EXTENSION_get_object(extension)),
                                  X509_EXTENSION_get_critical(extension) == 1,
                                  Bytes(bytes, bytes + ASN1_STRING_length(data))});
    }

    const ASN1_BIT_STRING* issuerUid = nullptr;
    const ASN1_BIT_STRING* subjectUid = nullptr;
    X509_get0_uids(x, &issuerUid, &subjectUid);
    out.hasIssuerUniqueId = issuerUid != nullptr;
    out.hasSubjectUniqueId = subjectUid != nullptr;
    // Checks the certificate against its own public key, which fits self-signed certificates only.
    // Comparing with 1 makes an error result count as not verified.
    out.signatureVerifies = X509_verify(x, publicKey) == 1;
    return out;
}

} // namespace orvane::testing
