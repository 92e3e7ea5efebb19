/*
 * Checks how the host's private key and certificate are found in a keychain or made there. Most
 * tests run HostIdentity over a MemoryKeychain, which counts what is created and can be scripted
 * to fail; where exact fields matter, the clock and random source are handed in as well, so that
 * the serial and dates can be predicted. One test uses FileKeychain in a temporary folder to show
 * that the identity outlives the keychain object. Others take single steps: the choice among
 * several keys, the reasons failures carry, the drawing of serials and the byte order behind the
 * key choice.
 */
#include "Orvane/link/HostIdentity.hpp"

#include "Platform/keychain/FileKeychain.hpp"
#include "Platform/keychain/MemoryKeychain.hpp"
#include "tests/Platform/keychain/CertificateInspection.hpp"

#include <deque>
#include <filesystem>
#include <gtest/gtest.h>

namespace orvane {
namespace {

using namespace platform;
using namespace std::chrono;
using Case = HostIdentityError::Case;
using orvane::testing::inspectCertificate;

// Whole seconds, because certificate dates hold no fractions; the expected dates are computed from
// this value.
const system_clock::time_point start{seconds(1'750'000'000)};
constexpr std::string_view label = HostIdentity::identityLabel;
// Expected from several failures: the chosen item is something else, it has no reference, or the
// key query's answer is not a list. Errors are compared exactly, including the typographic
// apostrophe.
const std::string notAKey = "an item stored under this computer’s identity label is not a key";

// A clock that moves on by one second each time it is read, so that the two validity moments
// show that each was read on its own.
struct SteppingClock {
    system_clock::time_point next = start;
    int reads = 0;
    // Hands out the current moment and then steps: the first read gives start, the second start +
    // 1 s.
    system_clock::time_point operator()() {
        ++reads;
        auto now = next;
        next += seconds(1);
        return now;
    }
};

// Keychain, clock and random values live in the fixture and not in HostIdentity, so several
// HostIdentity objects in one test work on the same stored items.
class HostIdentityTest : public ::testing::Test {
protected:
    // std::ref shares the fixture's clock; a copy would step on its own and leave this one
    // standing.
    HostIdentity identity() {
        return HostIdentity(keychain, std::ref(clock), [this] {
            // Tests that don't care about the serial queue nothing and get a constant. It must not
            // be zero, since a serial of only zero bytes is drawn again.
            if (randomValues.empty()) {
                return std::uint64_t{0x1122334455667788};
            }
            auto value = randomValues.front();
            randomValues.pop_front();
            return value;
        });
    }

    // Runs the action and hands back its HostIdentityError for comparison. An exception of another
    // type is not caught here and fails the test by itself.
    HostIdentityError failure(const std::function<void()>& action) {
        try {
            action();
        } catch (const HostIdentityError& error) {
            return error;
        }
        // Not throwing is recorded as a failure; the value returned after it only completes the
        // function.
        ADD_FAILURE() << "no HostIdentityError";
        return HostIdentityError(Case::keyGenerationFailed, "none");
    }

    SteppingClock clock;
    // The keychain's own clock stands still at start, apart from the stepping one, so its reads
    // cannot shift the certificate's dates.
    MemoryKeychain keychain{[] { return start; }};
    std::deque<std::uint64_t> randomValues;
};

TEST_F(HostIdentityTest, AnEmptyKeychainGetsOneKeyAndACertificateWithExactlyTheFixedFields) {
    // Three draws give 24 bytes, of which the serial takes 20: the last value supplies 09 to 0C,
    // and its 0D to 10 fall away. With the leading zero byte the DER length below is 21, or 0x15.
    randomValues = {0x00000000000000FF, 0x0807060504030201, 0x100F0E0D0C0B0A09};
    auto result = identity().loadOrCreate();

    ASSERT_EQ(keychain.keysCreated(), 1);
    ASSERT_EQ(keychain.certificatesAdded(), 1);
    auto keys = keychain.keyItems(label);
    ASSERT_EQ(keys.size(), 1u);
    // std::get throws if the item holds anything but a key, so this line also checks what was
    // stored.
    const auto& key = std::get<PrivateKey>(*keys[0].valueRef);
    EXPECT_EQ(result.privateKey, key);
    EXPECT_EQ(keychain.certificateItems()[0].label, "Orvane Host");
    EXPECT_EQ(keychain.certificateItems()[0].certificate, result.certificate);

    auto cert = inspectCertificate(result.certificate.der());
    ASSERT_TRUE(cert);
    // X.509 counts versions from zero, so 2 means version 3, the one that allows extensions.
    EXPECT_EQ(cert->version, 2);
    // 20 bytes: FF 00×7, then 01..08, then 09..0C; the top bit is set, so a zero byte leads.
    EXPECT_EQ(cert->serialDer,
              (Bytes{0x02, 0x15, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
                     0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C}));
    // ECDSA with SHA-256. X.509 names the algorithm twice, inside the signed part and outside it,
    // and the two must agree; for ECDSA the parameters are left out.
    EXPECT_EQ(cert->innerSignatureOid, "1.2.840.10045.4.3.2");
    EXPECT_TRUE(cert->innerSignatureParametersAbsent);
    EXPECT_EQ(cert->outerSignatureOid, "1.2.840.10045.4.3.2");
    EXPECT_TRUE(cert->outerSignatureParametersAbsent);
    // Issuer and subject are the same single common name, as the certificate is signed with the
    // host's own key.
    for (const auto* name : {&cert->issuer, &cert->subject}) {
        EXPECT_EQ(name->entries, 1);
        EXPECT_EQ(name->sets, 1);
        EXPECT_EQ(name->firstOid, "2.5.4.3");
        EXPECT_EQ(name->firstType, V_ASN1_UTF8STRING);
        EXPECT_EQ(name->firstValue, "Orvane Host");
    }
    auto startSeconds = duration_cast<seconds>(start.time_since_epoch()).count();
    // The first clock read gives start, less one hour. The second gives start + 1 s, plus
    // 3,153,600,000 s, which is 100 years of 365 days.
    EXPECT_EQ(cert->notBefore, startSeconds - 3600);
    EXPECT_EQ(cert->notAfter, startSeconds + 1 + 3'153'600'000);
    // X.509 writes dates through 2049 as UTCTime and later ones as GeneralizedTime. The start lies
    // in 2025 and the end a century on, so both forms occur.
    EXPECT_EQ(cert->notBeforeType, V_ASN1_UTCTIME);
    EXPECT_EQ(cert->notAfterType, V_ASN1_GENERALIZEDTIME);
    EXPECT_EQ(cert->keyAlgorithmOid, "1.2.840.10045.2.1");
    EXPECT_EQ(cert->curveOid, "1.2.840.10045.3.1.7");
    EXPECT_EQ(cert->publicKey, key.publicKeyBytes());
    // Whole lists are compared, so order and number count as well: basic constraints, key usage,
    // extended key usage, and nothing after them.
    EXPECT_EQ(cert->extensions,
              (std::vector<orvane::testing::InspectedExtension>{
                  {"2.5.29.19", true, {0x30, 0x00}},
                  {"2.5.29.15", true, {0x03, 0x02, 0x07, 0x80}},
                  {"2.5.29.37",
                   false,
                   {0x30, 0x0A, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01}}}));
    EXPECT_FALSE(cert->hasIssuerUniqueId);
    EXPECT_FALSE(cert->hasSubjectUniqueId);
    EXPECT_TRUE(cert->signatureVerifies);
}

TEST_F(HostIdentityTest, ASecondCallOnlyReads) {
    // Counts the callback for a new key, which runs for the call that makes the key and not for
    // the one that finds it.
    int keysCreatedTold = 0;
    const auto told = [&] { ++keysCreatedTold; };
    auto first = HostIdentity(keychain, std::ref(clock), {}, told).loadOrCreate();
    EXPECT_EQ(keysCreatedTold, 1);
    // A new HostIdentity object, so what it returns must come from the keychain and not from
    // something the first one remembered.
    auto second = HostIdentity(keychain, std::ref(clock), {}, told).loadOrCreate();
    EXPECT_EQ(keysCreatedTold, 1);
    EXPECT_EQ(second, first);
    EXPECT_EQ(keychain.keysCreated(), 1);
    EXPECT_EQ(keychain.certificatesAdded(), 1);
    EXPECT_EQ(keychain.certificateItems().size(), 1u);
}

TEST_F(HostIdentityTest, AFreshHomeGetsOneKeyFileAndOneCertificateFileAndKeepsThem) {
    char pattern[] = "/tmp/orvane-identity-XXXXXX";
    // mkdtemp writes the real name over the X's, which is why the pattern is a writable array and
    // is read only afterwards.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::filesystem::path home = pattern;
    auto count = [&](std::string_view prefix) {
        int n = 0;
        // The iterator throws if the folder does not exist, so count may be called only after an
        // identity has been stored.
        for (const auto& entry : std::filesystem::directory_iterator(home / "keychain")) {
            n += entry.path().filename().string().starts_with(prefix) ? 1 : 0;
        }
        return n;
    };
    FileKeychain first{ApplicationSupportFolder(home)};
    auto made = HostIdentity(first).loadOrCreate();
    EXPECT_EQ(count("key."), 1);
    EXPECT_EQ(count("certificate."), 1);
    // A second keychain over the same folder shares no memory with the first, so an equal key and
    // certificate must have been read from the files.
    FileKeychain second{ApplicationSupportFolder(home)};
    auto found = HostIdentity(second).loadOrCreate();
    EXPECT_EQ(found.certificateDer(), made.certificateDer());
    EXPECT_EQ(found.privateKeyPkcs8Der(), made.privateKeyPkcs8Der());
    EXPECT_EQ(count("key."), 1);
    EXPECT_EQ(count("certificate."), 1);
    std::filesystem::remove_all(home);
}

// Which key item findKey takes. Items are listed in keychain order; dates are seconds after
// `start`, absent for none.
TEST_F(HostIdentityTest, KeyChoiceTakesTheOldestKeyThenTheSmallestPublicKey) {
    auto a = PrivateKey::generateP256();
    auto b = PrivateKey::generateP256();
    // Generated keys come in random order. It is settled here because the rows with equal dates,
    // or none, rely on a sorting before b.
    if (!bytesPrecede(*a.publicKeyBytes(), *b.publicKeyBytes())) {
        std::swap(a, b); // a's public key sorts first
    }
    auto at = [](int s) { return std::optional(start + seconds(s)); };
    std::optional<system_clock::time_point> undated;
    struct Row {
        const char* what;
        std::vector<KeyItem> items;
        std::optional<PrivateKey> chosen; // absent: the "not a key" failure
    };
    // The choice comes before the look at what was chosen: a foreign item dated 1 s beats a real
    // key dated 2 s, and the call fails instead of moving on to the key. With equal dates the
    // public-key bytes decide, and an item without a date comes after dated ones.
    const Row rows[] = {
        {"older listed second", {{at(5), b}, {at(1), a}}, a},
        {"older with the larger key", {{at(1), b}, {at(5), a}}, b},
        {"same date: smaller public key", {{at(3), b}, {at(3), a}}, a},
        {"undated loses to dated", {{undated, a}, {at(9), b}}, b},
        {"both undated: smaller public key", {{undated, b}, {undated, a}}, a},
        {"oldest is not a key", {{at(1), ForeignReference{"certificate"}}, {at(2), a}}, {}},
        {"oldest has no reference", {{at(1), std::nullopt}, {at(2), a}}, {}},
        // An item that is not a key has no public-key bytes, which sort first on equal dates.
        {"same date, one not a key", {{at(3), a}, {at(3), ForeignReference{"password"}}}, {}},
        {"undated non-key after a key", {{at(3), a}, {undated, ForeignReference{"x"}}}, a},
    };
    for (const auto& row : rows) {
        MemoryKeychain scripted;
        for (const auto& item : row.items) {
            scripted.addKeyItem(std::string(label), item);
        }
        // Dated 0 s, older than any dated item in the rows: if the label were ignored, this key
        // would win those rows.
        scripted.addKeyItem("another label", {at(0), PrivateKey::generateP256()});
        HostIdentity host(scripted);
        if (row.chosen) {
            EXPECT_EQ(host.findKey(), row.chosen) << row.what;
        } else {
            try {
                // Returning at all is wrong for these rows; the next line records that, and the
                // catch compares the error with the expected one.
                host.findKey();
                ADD_FAILURE() << row.what;
            } catch (const HostIdentityError& error) {
                EXPECT_EQ(error, HostIdentityError(Case::keychainUnavailable, notAKey)) << row.what;
            }
        }
    }
    // An empty keychain is no error for findKey: it returns no value, which leaves loadOrCreate
    // free to make a key.
    EXPECT_FALSE(HostIdentity(keychain).findKey()) << "no key under the label";
}

TEST_F(HostIdentityTest, TheOldestKeyGetsTheCertificateAndOtherKeysCertificatesStay) {
    // Both keys carry the host's label and differ in age, so the one from two hours ago must be
    // chosen.
    auto older = keychain.addKey(std::string(label), start - hours(2));
    auto newer = keychain.addKey(std::string(label), start - hours(1));
    // A certificate of the newer key under the common name: not the host's.
    HostIdentity host(keychain);
    // makeCertificate only builds the bytes and stores nothing, so the test adds the item itself.
    // Its name is the same as the host's, which leaves the public key to tell them apart.
    auto foreignDer = host.makeCertificate(newer);
    keychain.addCertificateItem(Certificate::fromDer(foreignDer).value(), "Orvane Host");

    auto result = host.loadOrCreate();
    EXPECT_EQ(result.privateKey, older);
    EXPECT_EQ(result.certificate.publicKeyBytes(), older.publicKeyBytes());
    EXPECT_EQ(keychain.keysCreated(), 0);
    // The newer key's certificate is still first and unchanged, followed by the one made for the
    // older key.
    ASSERT_EQ(keychain.certificateItems().size(), 2u);
    EXPECT_EQ(keychain.certificateItems()[0].certificate.der(), foreignDer);
    // Now two certificates share the name; the call must pick the one that fits the key and add no
    // third.
    EXPECT_EQ(host.loadOrCreate(), result);
    EXPECT_EQ(keychain.certificateItems().size(), 2u);
}

TEST_F(HostIdentityTest, FailuresCarryTheirCaseAndReason) {
    using Op = MemoryKeychain::Operation;
    // A failing status is reported by its number followed by the keychain's message for it.
    const std::string statusReason =
        "the keychain returned -25308 — User interaction is not allowed.";
    struct Row {
        const char* what;
        std::function<void(MemoryKeychain&)> script;
        HostIdentityError expected;
    };
    // Each row scripts one fault into a keychain that is otherwise empty and working, so
    // loadOrCreate runs up to that fault and has to report it.
    const Row rows[] = {
        {"key query status",
         [](auto& k) { k.setStatus(Op::findKeys, -25308); },
         {Case::keychainUnavailable, statusReason}},
        {"status without a message",
         [](auto& k) {
             // Both settings are needed: the first makes the query fail, the second takes away the
             // text for that number, so the reason must do without it.
             k.setStatus(Op::findKeys, -25308);
             k.setStatusMessage(-25308, std::nullopt);
         },
         {Case::keychainUnavailable, "the keychain returned -25308 — no message available"}},
        {"key answer not a list",
         [](auto& k) { k.setMalformedResult(Op::findKeys); },
         {Case::keychainUnavailable, notAKey}},
        {"certificate query status",
         [](auto& k) { k.setStatus(Op::findCertificates, -25308); },
         {Case::keychainUnavailable, statusReason}},
        {"certificate answer not a list",
         [](auto& k) { k.setMalformedResult(Op::findCertificates); },
         {Case::keychainUnavailable, "the keychain returned something other than certificates "
                                     "for this computer's identity name"}},
        {"key creation with a reason",
         [](auto& k) { k.failKeyCreation("The operation couldn’t be completed."); },
         {Case::keyGenerationFailed, "The operation couldn’t be completed."}},
        {"key creation without a reason",
         [](auto& k) { k.failKeyCreation(std::nullopt); },
         {Case::keyGenerationFailed, "the Security framework gave no explanation"}},
        {"certificate refused as DER",
         [](auto& k) { k.setRefusesCertificateDer(true); },
         {Case::certificateCreationFailed,
          "the built certificate could not be read as a certificate"}},
        {"adding fails",
         [](auto& k) { k.setStatus(Op::addCertificate, -25308); },
         {Case::keychainUnavailable, statusReason}},
        // A duplicate counts as stored; the read-back then decides.
        {"added as a duplicate but not found",
         [](auto& k) { k.setStatus(Op::addCertificate, keychainDuplicateItem); },
         {Case::keychainUnavailable,
          "this computer's certificate was stored but could not be read back"}},
        {"identity status",
         [](auto& k) { k.setStatus(Op::makeIdentity, -25308); },
         {Case::keychainUnavailable, statusReason}},
        {"no identity",
         [](auto& k) { k.setIdentityMissing(true); },
         {Case::keychainUnavailable,
          "the keychain returned no identity for this computer’s certificate"}},
    };
    for (const auto& row : rows) {
        // A new keychain for each row, so that one scripted fault cannot carry over into the next.
        MemoryKeychain scripted;
        row.script(scripted);
        // Case and reason are compared together, as two errors with different reasons are unequal.
        EXPECT_EQ(failure([&] { HostIdentity(scripted).loadOrCreate(); }), row.expected)
            << row.what;
    }
}

TEST_F(HostIdentityTest, NothingIsUndoneAfterAFailureAndTheNextCallCarriesOn) {
    // Adding the certificate comes after the key has been made, so this fault leaves a key without
    // a certificate.
    keychain.setStatus(MemoryKeychain::Operation::addCertificate, -25308);
    failure([&] { identity().loadOrCreate(); });
    EXPECT_EQ(keychain.keysCreated(), 1);
    EXPECT_EQ(keychain.keyItems(label).size(), 1u);

    keychain.setStatus(MemoryKeychain::Operation::addCertificate, keychainSuccess);
    auto result = identity().loadOrCreate();
    // Still one: the second call found the key left by the failed one and only had to supply the
    // certificate.
    EXPECT_EQ(keychain.keysCreated(), 1);
    EXPECT_EQ(result.privateKey, std::get<PrivateKey>(*keychain.keyItems(label)[0].valueRef));
}

TEST_F(HostIdentityTest, ErrorDescriptionsPutTheFixedTextBeforeTheReason) {
    EXPECT_EQ(HostIdentityError(Case::keyGenerationFailed, "r").description(),
              "Couldn’t create an identity for this computer: r");
    EXPECT_EQ(HostIdentityError(Case::keychainUnavailable, "r").description(),
              "Couldn’t reach the keychain for this computer’s identity — nothing was changed: r");
    EXPECT_EQ(HostIdentityError(Case::certificateCreationFailed, "r").description(),
              "Couldn’t build this computer’s identity certificate: r");
    // Equality covers the reason and not just the case, which the comparisons of whole errors in
    // the other tests depend on.
    EXPECT_NE(HostIdentityError(Case::keyGenerationFailed, "r"),
              HostIdentityError(Case::keyGenerationFailed, "s"));
}

TEST(HostIdentitySerial, TakesEightBytesAtATimeLeastSignificantFirstAndDropsLeadingZeros) {
    auto from = [](std::vector<std::uint64_t> values) {
        // The lambda may refer to the locals because makeSerial is done with it before returning.
        // at() throws once the list is used up, so a draw too many fails the test.
        std::size_t next = 0;
        return HostIdentity::makeSerial([&] { return values.at(next++); });
    };
    Bytes counting;
    for (int i = 1; i <= 20; ++i) {
        counting.push_back(static_cast<std::uint8_t>(i));
    }
    // The three values hold the bytes 01 to 18 in hexadecimal. The serial keeps the first twenty,
    // 01 to 14, and drops the last four.
    EXPECT_EQ(from({0x0807060504030201, 0x100F0E0D0C0B0A09, 0x1817161514131211}), counting);

    // Least significant first, the first value yields seven zero bytes and then 03. The zeros go,
    // leaving 20 - 7 = 13 bytes that begin with 03.
    auto shorter = from({0x0300000000000000, 0x0807060504030201, 0x100F0E0D0C0B0A09});
    EXPECT_EQ(shorter.size(), 13u);
    EXPECT_EQ(shorter.front(), 0x03);

    // Twenty zero bytes are drawn again.
    EXPECT_EQ(from({0, 0, 0, 0x0807060504030201, 0x100F0E0D0C0B0A09, 0x1817161514131211}),
              counting);
    // Redrawing is bounded: a source that yields nothing but zeros ends in an error instead of an
    // endless loop.
    EXPECT_THROW(HostIdentity::makeSerial([] { return std::uint64_t{0}; }), HostIdentityError);
}

TEST_F(HostIdentityTest, ARandomSourceThatFailsEndsAsCertificateCreationFailed) {
    // The source throws a plain runtime_error, which must reach the caller as a HostIdentityError
    // with the original text as its reason.
    HostIdentity host(keychain, {}, []() -> std::uint64_t {
        throw std::runtime_error("the secure random source failed");
    });
    EXPECT_EQ(
        failure([&] { host.loadOrCreate(); }),
        HostIdentityError(Case::certificateCreationFailed, "the secure random source failed"));
    // The failure comes while the certificate is being built, so none may have been stored.
    EXPECT_EQ(keychain.certificatesAdded(), 0);
}

TEST(BytesPrecede, ComparesUnsignedBytesWithShorterPrefixesFirst) {
    struct Row {
        Bytes a, b;
        bool precedes;
    };
    // 7F before 80 holds only for unsigned bytes; as signed ones 80 would be negative and come
    // first. Equal sequences, two empty ones included, do not precede each other, so the order is
    // strict and a tie leaves neither key ahead.
    const Row rows[] = {
        {{0x01}, {0x02}, true},
        {{0x02}, {0x01}, false},
        {{0x7F}, {0x80}, true},
        {{0x01}, {0x01, 0x00}, true},
        {{0x01, 0x00}, {0x01}, false},
        {{0x05}, {0x05}, false},
        {{}, {0x00}, true},
        {{}, {}, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(bytesPrecede(row.a, row.b), row.precedes);
    }
}

} // namespace
} // namespace orvane
