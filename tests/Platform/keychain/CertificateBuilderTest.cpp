/*
 * Builds self-signed certificates and parses them back with OpenSSL, so the builder's DER is
 * compared with expected bytes and types rather than with its own account of them. content()
 * supplies a valid set of fields that a test then changes where it needs to, and p384Key()
 * supplies a key the builder must refuse. Later tests pass the built DER on through Certificate
 * and KeychainIdentity, which have to hand back identical bytes and an equal key.
 */
#include "Platform/keychain/CertificateBuilder.hpp"

#include "Platform/keychain/Certificate.hpp"
#include "Platform/keychain/CryptoError.hpp"
#include "Platform/keychain/KeychainIdentity.hpp"
#include "Platform/keychain/PrivateKey.hpp"
#include "tests/Platform/keychain/CertificateInspection.hpp"

#include <gtest/gtest.h>

namespace orvane::platform {
namespace {

using namespace std::chrono;
using orvane::testing::inspectCertificate;

// The cast adapts whole seconds to the clock's own tick. Negative values are allowed and give
// times before 1970.
system_clock::time_point unix(std::int64_t seconds) {
    return system_clock::time_point(
        duration_cast<system_clock::duration>(std::chrono::seconds(seconds)));
}

// The defaults alone make a certificate that builds, so a refusal in a test comes from the one
// field it changed. Extension values are raw DER, here an empty SEQUENCE.
SelfSignedCertificateContent content(Bytes serial = {0x01}) {
    SelfSignedCertificateContent out;
    out.serialNumber = std::move(serial);
    out.commonName = "Orvane Host";
    out.notBefore = unix(1'700'000'000);
    out.notAfter = unix(1'800'000'000);
    out.extensions = {{"2.5.29.19", true, {0x30, 0x00}}};
    return out;
}

// A key of another curve, brought in the way a foreign key file would be.
PrivateKey p384Key() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-384"), EVP_PKEY_free);
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
        EVP_PKEY2PKCS8(key.get()), PKCS8_PRIV_KEY_INFO_free);
    // The first call, given no buffer, only returns the length. The second writes and moves its
    // pointer past the output, which is why it gets a separate cursor.
    Bytes der(static_cast<std::size_t>(i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr)));
    unsigned char* cursor = der.data();
    i2d_PKCS8_PRIV_KEY_INFO(info.get(), &cursor);
    // Reading the P-384 key must succeed here, which leaves the refusal of that curve to the
    // certificate builder.
    return PrivateKey::fromPkcs8Der(der).value();
}

TEST(PrivateKey, GeneratesP256KeysThatRoundTripThroughPkcs8) {
    auto key = PrivateKey::generateP256();
    EXPECT_TRUE(key.isP256());
    auto point = key.publicKeyBytes();
    ASSERT_TRUE(point);
    // An uncompressed P-256 point is the marker 0x04 followed by two 32-byte coordinates: 1 + 32 +
    // 32 = 65.
    EXPECT_EQ(point->size(), 65u);
    EXPECT_EQ(point->front(), 0x04);

    auto again = PrivateKey::fromPkcs8Der(key.pkcs8Der());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, key);
    EXPECT_EQ(again->publicKeyBytes(), point);
    EXPECT_NE(PrivateKey::generateP256(), key);

    EXPECT_FALSE(PrivateKey::fromPkcs8Der(Bytes{}));
    // This is well-formed DER, a SEQUENCE of three bytes holding the INTEGER 0, so valid DER alone
    // must not pass for a key.
    EXPECT_FALSE(PrivateKey::fromPkcs8Der(Bytes{0x30, 0x03, 0x02, 0x01, 0x00}));
    // One byte after a complete key is enough for a refusal: the input has to be the key and
    // nothing else.
    auto trailing = key.pkcs8Der();
    trailing.push_back(0);
    EXPECT_FALSE(PrivateKey::fromPkcs8Der(trailing));
    EXPECT_FALSE(p384Key().isP256());
}

// A DER INTEGER is signed, so a serial whose first byte has its top bit set needs a zero byte in
// front to stay positive. The single byte 0x80 becomes 02 02 00 80, while 7F FF needs no padding
// and keeps its two content bytes.
TEST(CertificateBuilder, SerialsAreEncodedAsPositiveIntegers) {
    struct Case {
        Bytes serial;
        Bytes der;
    };
    // The longest case: twenty bytes starting with 0xFF gain the zero byte, so the length is 21,
    // or 0x15, and the serial follows unchanged.
    Bytes twenty(20, 0xAB);
    twenty[0] = 0xFF;
    Bytes twentyDer{0x02, 0x15, 0x00};
    twentyDer.insert(twentyDer.end(), twenty.begin(), twenty.end());
    const Case cases[] = {
        {{0x01}, {0x02, 0x01, 0x01}},
        {{0x80}, {0x02, 0x02, 0x00, 0x80}},
        {{0x7F, 0xFF}, {0x02, 0x02, 0x7F, 0xFF}},
        {twenty, twentyDer},
    };
    auto key = PrivateKey::generateP256();
    for (const auto& c : cases) {
        auto inspected = inspectCertificate(buildSelfSignedCertificate(content(c.serial), key));
        ASSERT_TRUE(inspected);
        EXPECT_EQ(inspected->serialDer, c.der);
        EXPECT_TRUE(inspected->signatureVerifies);
    }
}

// UTCTime has a two-digit year that X.509 reads as 1950 to 2049, so a date outside that window
// needs the four-digit form. The cases sit one second either side of both limits.
TEST(CertificateBuilder, TimesUseUtcTimeFrom1950To2049AndGeneralizedTimeOtherwise) {
    struct Case {
        std::int64_t seconds;
        int type;
    };
    const Case cases[] = {
        {-631'152'001, V_ASN1_GENERALIZEDTIME},  // 1949-12-31 23:59:59
        {-631'152'000, V_ASN1_UTCTIME},          // 1950-01-01 00:00:00
        {2'524'607'999, V_ASN1_UTCTIME},         // 2049-12-31 23:59:59
        {2'524'608'000, V_ASN1_GENERALIZEDTIME}, // 2050-01-01 00:00:00
        {4'853'667'200, V_ASN1_GENERALIZEDTIME}, // 2123
    };
    auto key = PrivateKey::generateP256();
    for (const auto& c : cases) {
        auto fields = content();
        fields.notBefore = unix(c.seconds);
        // The fraction must be cut downwards, also before 1970. For the first case -631152001 plus
        // 0.999 is -631152000.001; rounding towards zero would give -631152000, which is already
        // 1950 and would change the time type as well.
        fields.notAfter = unix(c.seconds) + milliseconds(999); // cut to the whole second
        auto inspected = inspectCertificate(buildSelfSignedCertificate(fields, key));
        ASSERT_TRUE(inspected);
        EXPECT_EQ(inspected->notBeforeType, c.type) << c.seconds;
        EXPECT_EQ(inspected->notAfterType, c.type) << c.seconds;
        EXPECT_EQ(inspected->notBefore, c.seconds);
        EXPECT_EQ(inspected->notAfter, c.seconds);
    }
}

TEST(CertificateBuilder, WritesNamesKeyAndExtensionsAsGiven) {
    auto key = PrivateKey::generateP256();
    auto fields = content();
    fields.commonName = "Tablette d’Élodie";
    // The result is compared as a vector, so the order of the extensions and their critical flags
    // must survive, not just their contents.
    fields.extensions = {{"2.5.29.37", false, {0x30, 0x00}},
                         {"2.5.29.15", true, {0x03, 0x01, 0x00}}};
    auto der = buildSelfSignedCertificate(fields, key);
    auto inspected = inspectCertificate(der);
    ASSERT_TRUE(inspected);
    // The version field counts from zero, so 2 means an X.509 version 3 certificate.
    EXPECT_EQ(inspected->version, 2);
    EXPECT_EQ(inspected->innerSignatureOid, "1.2.840.10045.4.3.2");
    EXPECT_EQ(inspected->subject.firstType, V_ASN1_UTF8STRING);
    EXPECT_EQ(inspected->subject.firstValue, "Tablette d’Élodie");
    // A self-signed certificate names itself as issuer, so the one common name has to appear in
    // both places.
    EXPECT_EQ(inspected->issuer.firstValue, "Tablette d’Élodie");
    EXPECT_EQ(inspected->publicKey, key.publicKeyBytes());
    EXPECT_EQ(inspected->extensions,
              (std::vector<orvane::testing::InspectedExtension>{
                  {"2.5.29.37", false, {0x30, 0x00}}, {"2.5.29.15", true, {0x03, 0x01, 0x00}}}));

    auto certificate = Certificate::fromDer(der);
    ASSERT_TRUE(certificate);
    EXPECT_EQ(certificate->commonName(), "Tablette d’Élodie");
    EXPECT_EQ(certificate->publicKeyBytes(), key.publicKeyBytes());
    EXPECT_EQ(certificate->der(), der);
}

TEST(CertificateBuilder, RefusesWhatItCannotBuild) {
    auto key = PrivateKey::generateP256();
    auto badOid = content();
    badOid.extensions = {{"not an oid", false, {0x05, 0x00}}};
    struct Case {
        const char* what;
        SelfSignedCertificateContent fields;
        PrivateKey key;
    };
    // Each case holds its own fields and key, and differs from a buildable certificate in one
    // respect. Two zero bytes are refused like an empty serial, since the value counts and not the
    // length.
    const Case cases[] = {
        {"empty serial", content({}), key},
        {"zero serial", content({0x00, 0x00}), key},
        {"P-384 key", content(), p384Key()},
        {"bad extension id", badOid, key},
    };
    for (const auto& c : cases) {
        try {
            buildSelfSignedCertificate(c.fields, c.key);
            // Reached only if nothing was thrown. An exception of another type is not caught here
            // and fails the whole test.
            ADD_FAILURE() << c.what;
        } catch (const CryptoError& error) {
            EXPECT_EQ(error.errorCase(), CryptoError::Case::certificateCreationFailed) << c.what;
            EXPECT_FALSE(error.description().empty());
        }
    }
}

// The whole input must be one certificate: a byte too many, a byte too few, no bytes and an empty
// SEQUENCE are each refused.
TEST(Certificate, ReadsExactlyOneDerCertificate) {
    auto key = PrivateKey::generateP256();
    auto der = buildSelfSignedCertificate(content(), key);
    EXPECT_TRUE(Certificate::fromDer(der));
    auto trailing = der;
    trailing.push_back(0x00);
    EXPECT_FALSE(Certificate::fromDer(trailing));
    EXPECT_FALSE(Certificate::fromDer(Bytes(der.begin(), der.end() - 1)));
    EXPECT_FALSE(Certificate::fromDer(Bytes{}));
    EXPECT_FALSE(Certificate::fromDer(Bytes{0x30, 0x00}));
}

TEST(KeychainIdentity, HandsTheTlsLayerTheCertificateAndThePkcs8Key) {
    auto key = PrivateKey::generateP256();
    auto certificate = Certificate::fromDer(buildSelfSignedCertificate(content(), key)).value();
    KeychainIdentity identity{certificate, key};
    auto tls = identity.tlsIdentity();
    ASSERT_TRUE(tls);
    EXPECT_EQ(tls->certificateDer, certificate.der());
    // The exported bytes are parsed again and compared as a key, so an export that cannot be read
    // back fails here too.
    EXPECT_EQ(PrivateKey::fromPkcs8Der(tls->privateKeyPkcs8Der), key);
    EXPECT_EQ(identity.privateKeyPkcs8Der(), tls->privateKeyPkcs8Der);
}

} // namespace
} // namespace orvane::platform
