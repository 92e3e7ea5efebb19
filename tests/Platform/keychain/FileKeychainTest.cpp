/*
 * Runs the file-backed keychain against a fresh temporary folder per test and checks both its
 * answers and the files it leaves. The fixture owns that folder and a fixed clock, and keychain()
 * makes a new store over the same path, so a test can show that an item comes from disk and not
 * from memory. Some tests then alter the files, links or permissions behind the store's back.
 * These separate what is put right on reading from what makes the keychain unavailable.
 */
#include "Platform/keychain/FileKeychain.hpp"

#include "Platform/keychain/CertificateBuilder.hpp"
#include "Platform/system/AtomicFile.hpp"
#include "Platform/system/Log.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr std::string_view label = "com.orvane.mac.host-identity";

class FileKeychainTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array. The
        // folder it creates is open to its owner only.
        char pattern[] = "/tmp/orvane-keychain-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home = pattern;
    }
    void TearDown() override { fs::remove_all(home); }

    // The clock lambda reads the fixture's now at the time of each call, so a store must not
    // outlive the fixture.
    FileKeychain keychain() const {
        return FileKeychain(ApplicationSupportFolder(home / "Orvane"), [this] { return now; });
    }
    fs::path folder() const { return home / "Orvane" / "keychain"; }

    // The folder must exist already, because the iterator throws otherwise. The order of the names
    // is unspecified, so callers take a first element only where they expect a single file.
    std::vector<std::string> files(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(folder())) {
            if (entry.path().filename().string().starts_with(prefix)) {
                out.push_back(entry.path().filename().string());
            }
        }
        return out;
    }

    // The validity starts at the real current time, not at the fixture's fixed one. The serial is
    // constant, so certificates made here differ by key, name and time.
    static Certificate certificateFor(const PrivateKey& key, std::string commonName) {
        SelfSignedCertificateContent content;
        content.serialNumber = {0x42};
        content.commonName = std::move(commonName);
        content.notBefore = system_clock::now();
        content.notAfter = content.notBefore + hours(1);
        return Certificate::fromDer(buildSelfSignedCertificate(content, key)).value();
    }

    fs::path home;
    // The odd 123 nanoseconds make a stored date that lost its fraction compare unequal.
    system_clock::time_point now = system_clock::time_point(seconds(1'750'000'000) + 123ns);
};

// lstat describes a link itself and not its target. The mask drops the file type bits, leaving a
// value such as 0600.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

TEST_F(FileKeychainTest, KeysAreStoredPrivatelyWithTheirLabelAndDate) {
    auto store = keychain();
    // Before anything is stored the folder does not exist, and that counts as nothing found, not
    // as an unavailable keychain.
    EXPECT_EQ(store.findPrivateKeys(label).status, keychainItemNotFound);

    auto created = store.createPermanentP256Key(label);
    ASSERT_TRUE(std::holds_alternative<PrivateKey>(created));
    auto key = std::get<PrivateKey>(created);

    EXPECT_EQ(modeOf(folder()), 0700u);
    auto keyFiles = files("key.");
    ASSERT_EQ(keyFiles.size(), 1u);
    EXPECT_EQ(modeOf(folder() / keyFiles[0]), 0600u);
    // The iterator leaves out the "." and ".." entries, so this prefix matches only hidden files.
    EXPECT_EQ(files(".").size(), 0u) << "no temporary file is left";

    // A second keychain over the same folder sees the same item.
    auto again = keychain();
    auto found = again.findPrivateKeys(label);
    ASSERT_EQ(found.status, keychainSuccess);
    ASSERT_TRUE(found.items);
    ASSERT_EQ(found.items->size(), 1u);
    // Compares date and key together, so the creation time must come back to the nanosecond.
    EXPECT_EQ(found.items->front(), (KeyItem{now, key}));
    EXPECT_EQ(again.findPrivateKeys("other label").status, keychainItemNotFound);

    // Any bytes make a label.
    std::string odd = "a.b/c ü\n";
    // Dots separate the parts of a key file's name and a slash would name a subfolder, so this
    // label must not reach the file name as it stands.
    ASSERT_TRUE(std::holds_alternative<PrivateKey>(again.createPermanentP256Key(odd)));
    EXPECT_EQ(again.findPrivateKeys(odd).items->size(), 1u);
    // The first label still finds one item: the second key was not filed under it.
    EXPECT_EQ(again.findPrivateKeys(label).items->size(), 1u);
}

TEST_F(FileKeychainTest, CertificatesAreLabelledByTheirCommonName) {
    auto store = keychain();
    auto key = std::get<PrivateKey>(store.createPermanentP256Key(label));
    auto certificate = certificateFor(key, "Orvane Host");

    // The label passed here is not the one that counts. The lookup by it below finds nothing,
    // while the certificate's common name finds the certificate.
    EXPECT_EQ(store.addCertificate(certificate, label), keychainSuccess);
    // Adding the same certificate again is reported as a duplicate, and the single file counted
    // below shows that no second copy was written.
    EXPECT_EQ(store.addCertificate(certificate, label), keychainDuplicateItem);
    EXPECT_EQ(store.findCertificates(label).status, keychainItemNotFound);
    auto found = keychain().findCertificates("Orvane Host");
    ASSERT_EQ(found.status, keychainSuccess);
    EXPECT_EQ(found.certificates, std::vector<Certificate>{certificate});
    auto certificateFiles = files("certificate.");
    ASSERT_EQ(certificateFiles.size(), 1u);
    EXPECT_EQ(modeOf(folder() / certificateFiles[0]), 0600u);

    // The identity pairs the certificate with the stored key of its public key.
    auto identity = store.identityForCertificate(certificate);
    ASSERT_EQ(identity.status, keychainSuccess);
    ASSERT_TRUE(identity.identity);
    EXPECT_EQ(identity.identity->privateKey, key);
    EXPECT_EQ(identity.identity->certificate, certificate);

    // It has the same common name as the stored certificate but a key that was never stored, so a
    // match by name would wrongly give an identity here.
    auto stranger = certificateFor(PrivateKey::generateP256(), "Orvane Host");
    EXPECT_EQ(store.identityForCertificate(stranger).status, keychainItemNotFound);
}

TEST_F(FileKeychainTest, AKeyFileThatHoldsNoKeyIsReportedNotSkipped) {
    auto store = keychain();
    auto key = std::get<PrivateKey>(store.createPermanentP256Key(label));
    auto name = files("key.").front();
    // An older item under the same label whose bytes are not a key.
    auto broken = "key.1." + name.substr(name.find('.', 4) + 1);
    writeFileAtomically(folder() / broken, std::string_view("not a key"), 0600);

    // Created only now, so that the count below covers the lookup and not the setup.
    LogCapture capture;
    auto found = store.findPrivateKeys(label);
    ASSERT_EQ(found.status, keychainSuccess);
    // The unreadable file still counts as an item. It comes back as a ForeignReference, so a
    // caller can tell a damaged key from a missing one, and one message is logged for it.
    ASSERT_EQ(found.items->size(), 2u);
    auto isForeign = [](const KeyItem& item) {
        return item.valueRef && std::holds_alternative<ForeignReference>(*item.valueRef);
    };
    EXPECT_EQ(std::count_if(found.items->begin(), found.items->end(), isForeign), 1);
    EXPECT_EQ(capture.messages("Keychain").size(), 1u);
}

TEST_F(FileKeychainTest, AKeyFileOpenToOthersIsRestrictedWhenRead) {
    auto store = keychain();
    ASSERT_TRUE(std::holds_alternative<PrivateKey>(store.createPermanentP256Key(label)));
    const auto keyFile = folder() / files("key.").at(0);
    // Group and others may now read the file. The lookup must still return the key and must narrow
    // the mode back to 0600 as it does so.
    fs::permissions(keyFile, fs::perms(0644));
    auto found = keychain().findPrivateKeys(label);
    ASSERT_EQ(found.status, keychainSuccess);
    ASSERT_TRUE(found.items->front().valueRef);
    EXPECT_TRUE(std::holds_alternative<PrivateKey>(*found.items->front().valueRef));
    EXPECT_EQ(modeOf(keyFile), 0600u);
}

TEST_F(FileKeychainTest, AFolderThatIsALinkOrTooOpenIsNotTrusted) {
    fs::create_directories(home / "Orvane");
    fs::create_directories(home / "elsewhere");
    // The keychain folder's place is taken by a link to a real, empty folder that would be usable
    // if the link were followed.
    fs::create_directory_symlink(home / "elsewhere", folder());
    auto store = keychain();
    EXPECT_EQ(store.findPrivateKeys(label).status, keychainNotAvailable);
    EXPECT_EQ(store.findCertificates("Orvane Host").status, keychainNotAvailable);
    auto created = store.createPermanentP256Key(label);
    ASSERT_TRUE(std::holds_alternative<KeyCreationFailure>(created));
    EXPECT_NE(std::get<KeyCreationFailure>(created).description->find("not a plain folder"),
              std::string::npos);
    // Shows that the failed creation wrote nothing through the link.
    EXPECT_TRUE(fs::is_empty(home / "elsewhere"));

    // Removes the link only, not the folder it points to.
    fs::remove(folder());
    fs::create_directory(folder());
    // The mode is 0744. Unlike a link, a real folder that is too open is narrowed to 0700 and then
    // used, so the answer is "not found". The same store object gives both answers, so the folder
    // is checked again on later calls.
    fs::permissions(folder(),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(store.findPrivateKeys(label).status, keychainItemNotFound);
    EXPECT_EQ(modeOf(folder()), 0700u);
}

// A data folder that others can change holds no key of this host: the keychain is unavailable,
// creates nothing there, and its status says why, for the identity's error.
TEST_F(FileKeychainTest, AnApplicationFolderOthersCanChangeHoldsNoKey) {
    // The loose mode goes on the parent folder, since whoever can write there could swap the data
    // folder for another. It is set with chmod because modes given at creation are cut by the
    // umask.
    fs::create_directories(home / "Orvane");
    ::chmod(home.c_str(), 0777);
    FileKeychain store(ApplicationSupportFolder(home / "Orvane"));
    EXPECT_EQ(store.findPrivateKeys(label).status, keychainNotAvailable);
    EXPECT_TRUE(std::holds_alternative<KeyCreationFailure>(store.createPermanentP256Key(label)));
    EXPECT_TRUE(fs::is_empty(home / "Orvane"));
    const auto message = store.statusMessage(keychainNotAvailable);
    ASSERT_TRUE(message.has_value());
    // The message names both the data folder and the folder above it that is at fault, so the
    // place to correct can be read from it.
    EXPECT_EQ(*message, (home / "Orvane").string() + " leads through " + home.string() +
                            ", which can be changed by other users");
    // Only the unavailable status gets the folder's reason; this one keeps its general text.
    EXPECT_EQ(store.statusMessage(keychainItemNotFound),
              keychainStatusMessage(keychainItemNotFound));
    ::chmod(home.c_str(), 0700);
}

// A data folder that was sound when the keychain was made and is opened to others since (another
// user's change in the moment after the launch's check): the keychain is unavailable, and its
// status names the folder's reason rather than a bare keychain error.
TEST_F(FileKeychainTest, AFolderOpenedToOthersSinceTheStartIsNamedInTheStatus) {
    fs::create_directories(home / "Orvane");
    ::chmod(home.c_str(), 0700);
    FileKeychain store(ApplicationSupportFolder(home / "Orvane"));
    // While the folders are sound the status must not mention the home folder. This makes sure
    // that the message found later comes from the change of mode.
    ASSERT_FALSE(store.statusMessage(keychainNotAvailable) &&
                 store.statusMessage(keychainNotAvailable)->find(home.string()) !=
                     std::string::npos);
    ::chmod(home.c_str(), 0777);
    EXPECT_EQ(store.findPrivateKeys(label).status, keychainNotAvailable);
    EXPECT_TRUE(fs::is_empty(home / "Orvane"));
    const auto message = store.statusMessage(keychainNotAvailable);
    ASSERT_TRUE(message.has_value());
    EXPECT_NE(message->find(home.string()), std::string::npos) << *message;
    EXPECT_NE(message->find("other users"), std::string::npos) << *message;
    ::chmod(home.c_str(), 0700);
}

// A status without a known text gives nullopt, so a caller has to supply its own wording.
TEST(KeychainStatus, MessagesForKnownStatusesOnly) {
    EXPECT_EQ(keychainStatusMessage(keychainItemNotFound),
              "The specified item could not be found in the keychain.");
    EXPECT_EQ(keychainStatusMessage(keychainDuplicateItem),
              "The specified item already exists in the keychain.");
    EXPECT_EQ(keychainStatusMessage(-1234567), std::nullopt);
}

} // namespace
} // namespace orvane::platform
