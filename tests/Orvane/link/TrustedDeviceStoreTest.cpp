/*
 * Exercises TrustedDeviceStore both as the static functions that read and write
 * trusted-devices.json and as the store in memory that finds devices by id and name. File tests
 * put a starting file into a temporary home, call load or save, then check the file, the log and
 * often the flag in the defaults. That flag ties the calls together: while it is known to be
 * unset, load empties a readable list, and a reset or a save that reaches disk sets it. Failures
 * are real ones, made with a file size limit or with directories where files belong.
 */
#include "Orvane/link/TrustedDeviceStore.hpp"

#include "Platform/system/AtomicFile.hpp"
#include "Platform/system/JsonFileUserDefaults.hpp"
#include "Platform/system/Log.hpp"
#include "Platform/system/MemoryUserDefaults.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/stat.h>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace platform;
using nlohmann::json;

// While readable defaults lack this flag, load empties a readable list and then sets it, so the
// reset happens once.
const std::string flag = "s43.trustResetForHostIdentity";
// "Élodie" with a precomposed É and with E + combining acute accent.
const std::string nfc = "\xC3\x89lodie";
// Eight bytes against the seven of nfc, so a comparison by bytes finds them different and one
// under canonical equivalence finds them equal.
const std::string nfd = "E\xCC\x81lodie";

// Has a certificate by default, because load leaves out devices without one. Pass nullopt for a
// device that has none.
TrustedDevice device(std::string id, double pairedAt,
                     std::optional<std::vector<std::uint8_t>> cert = std::vector<std::uint8_t>{1},
                     std::string name = "Tab") {
    return TrustedDevice{std::move(id), std::move(name), referenceDate(pairedAt), std::move(cert)};
}

// Keeps the order of the input, so comparing the result checks order as well as membership.
std::vector<std::string> idsOf(const std::vector<TrustedDevice>& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) {
        out.push_back(d.id);
    }
    return out;
}

// Makes writes beyond `bytes` fail with EFBIG for as long as it lives.
class FileSizeLimit {
public:
    // SIGXFSZ is ignored first: its default action ends the process at a write past the limit, and
    // only with the signal ignored does the write return an error. The limit holds for the whole
    // process, so keep the object's scope short.
    explicit FileSizeLimit(rlim_t bytes) {
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit limit = previous_;
        // Only the soft limit goes down. The hard one stays, which lets the destructor raise the
        // soft limit again without privileges.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        // The limit goes back before the handler, so no write can meet the low limit with the
        // default action in force.
        setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = nullptr;
};

// Records what the store asks of the display choices.
class RecordingChoices final : public TabletChoicesForgetting {
public:
    // Returns a copy, so what forgetTablets erases from it leaves root as it was. The changed copy
    // shows up in persisted.
    json loadRoot() const override {
        ++loads;
        return root;
    }
    bool forgetTablets(json& r, const std::vector<std::string>& ids) const override {
        forgotten.push_back(ids);
        bool changed = false;
        for (const auto& id : ids) {
            // The erase stands left of the ||, so it runs for each id even when changed is already
            // true.
            changed = r["tablets"].erase(id) > 0 || changed;
        }
        return changed;
    }
    bool persist(const json& r) const override {
        persisted.push_back(r);
        return true;
    }

    json root = {{"tablets", json::object()}};
    // Mutable because the methods of the interface are const and still have to record their calls.
    mutable int loads = 0;
    mutable std::vector<std::vector<std::string>> forgotten;
    mutable std::vector<json> persisted;
};

class TrustedDeviceStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/orvane-trusted-XXXXXX";
        // mkdtemp writes the chosen name back into the array, so the pattern has to be writable
        // and home is taken from it afterwards.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home = pattern;
        fs::create_directory(home / "Orvane");
    }
    void TearDown() override { fs::remove_all(home); }

    fs::path file() const { return home / "Orvane" / "trusted-devices.json"; }
    void write(std::string_view text) const { writeFileAtomically(file(), text); }
    std::string contents() const { return readTextFile(file()); }
    std::vector<std::string> log() const { return capture.messages("TrustedDeviceStore"); }

    fs::path home;
    MemoryUserDefaults defaults;
    LogCapture capture;

    ApplicationSupportFolder support() const { return ApplicationSupportFolder(home / "Orvane"); }
};

// The three ways a certificate can stand in the file: key absent, present and null. A reset drops
// b along with the others although it has one.
const char* threeDevices = R"([{"id":"a","name":"A","pairedAt":1},)"
                           R"({"id":"b","name":"B","pairedAt":2,"certDer":[1]},)"
                           R"({"id":"c","name":"C","pairedAt":3,"certDer":null}])";

// Load's outcomes by flag and file. Without the flag a readable list is emptied whatever
// certificates it holds. With the flag only entries without a certificate are left out, and only
// from the result: in "certless dropped" a has null and c has no key, so b alone is returned while
// the file keeps all three.
TEST_F(TrustedDeviceStoreTest, LoadResetsOnceAndDropsCertlessDevicesAfterwards) {
    struct Row {
        const char* what;
        bool flagSet;
        std::optional<std::string> file;
        std::vector<std::string> ids;
        std::vector<std::string> log;
        std::optional<std::string> fileAfter; // absent: no file
        bool flagAfter;
    };
    const std::string certless =
        R"([{"id":"a","name":"A","pairedAt":1,"certDer":null},{"id":"b","name":"B","pairedAt":2,)"
        R"("certDer":[1]},{"name":"C","id":"c","pairedAt":3}])";
    const Row rows[] = {
        {"fresh start", false, std::nullopt, {}, {}, std::nullopt, true},
        {"reset of three",
         false,
         threeDevices,
         {},
         {"kept the trusted devices before the reset as " + file().string() + ".before-reset",
          "dropped 3 device(s) trusted under the shipped identity; they will re-pair"},
         "[]",
         true},
        {"reset of none", false, "[]", {}, {}, "[]", true},
        {"certless dropped",
         true,
         certless,
         {"b"},
         {"dropped 2 pre-S13b certless device(s); they will re-pair"},
         certless,
         true},
        {"all kept",
         true,
         R"([{"id":"b","name":"B","pairedAt":2,"certDer":[1]}])",
         {"b"},
         {},
         R"([{"id":"b","name":"B","pairedAt":2,"certDer":[1]}])",
         true},
        {"missing file with the flag set", true, std::nullopt, {}, {}, std::nullopt, true},
    };
    for (const auto& row : rows) {
        // The rows share one home, so the file, the log and the defaults start afresh each time.
        // The .before-reset copy from an earlier row stays.
        fs::remove(file());
        capture.clear();
        MemoryUserDefaults rowDefaults;
        if (row.flagSet) {
            rowDefaults.setBool(flag, true);
        }
        if (row.file) {
            write(*row.file);
        }
        auto loaded = TrustedDeviceStore::load(support(), rowDefaults);
        EXPECT_EQ(idsOf(loaded), row.ids) << row.what;
        EXPECT_EQ(log(), row.log) << row.what;
        if (row.fileAfter) {
            EXPECT_EQ(contents(), *row.fileAfter) << row.what;
        } else {
            // A missing file counts as nothing to reset: load sets the flag but creates no file.
            EXPECT_FALSE(fs::exists(file())) << row.what;
        }
        EXPECT_EQ(rowDefaults.boolean(flag), row.flagAfter) << row.what;
    }
}

TEST_F(TrustedDeviceStoreTest, TheResetRunsAgainWhenItsSaveFailed) {
    write(threeDevices);
    {
        // The emptied list is the two bytes "[]", so a limit of one byte is enough to fail its
        // save. The inner scope lifts the limit before the second load, which has to be able to
        // write.
        FileSizeLimit limit(1);
        EXPECT_TRUE(TrustedDeviceStore::load(support(), defaults).empty());
    }
    auto lines = log();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1],
              "dropped 3 device(s) trusted under the shipped identity; they will re-pair");
    EXPECT_TRUE(lines[2].starts_with("failed to persist trusted devices: ")) << lines[2];
    // The flag follows the save. Were it set although the save failed, the next load would take
    // the old list, still on disk, as already reset and keep b trusted.
    EXPECT_FALSE(defaults.boolean(flag));
    EXPECT_EQ(contents(), threeDevices);

    EXPECT_TRUE(TrustedDeviceStore::load(support(), defaults).empty());
    EXPECT_EQ(contents(), "[]");
    EXPECT_TRUE(defaults.boolean(flag));
    // Each attempt kept the list first.
    EXPECT_EQ(readTextFile(home / "Orvane" / "trusted-devices.json.before-reset"), threeDevices);
}

// The defaults hold the flag; defaults that are gone or damaged say nothing about it, and a
// reset then would wipe every pairing made since.
TEST_F(TrustedDeviceStoreTest, AFlagThatCouldNotBeReadNeverResets) {
    const std::string paired = R"([{"id":"b","name":"B","pairedAt":2,"certDer":[1]}])";
    for (const char* defaultsFile : {"", "{damaged"}) {
        SCOPED_TRACE(defaultsFile);
        write(paired);
        const auto defaultsPath = home / "config" / "defaults.json";
        // Clears what the previous round left, so each round meets only its own state of the
        // defaults.
        fs::remove_all(home / "config");
        if (*defaultsFile != 0) {
            fs::create_directories(defaultsPath.parent_path());
            writeFileAtomically(defaultsPath, std::string_view(defaultsFile));
        }
        JsonFileUserDefaults unreadDefaults(defaultsPath);
        // The device has a certificate and so could be lost only to a reset; its id in the result
        // and the missing .before-reset copy show that none ran.
        EXPECT_EQ(idsOf(TrustedDeviceStore::load(support(), unreadDefaults)),
                  std::vector<std::string>{"b"});
        EXPECT_EQ(contents(), paired);
        EXPECT_FALSE(fs::exists(home / "Orvane" / "trusted-devices.json.before-reset"));
    }
}

// A tablet paired on a launch whose list could not be read is this version's pairing: the save
// sets the flag, so the next launch keeps it.
TEST_F(TrustedDeviceStoreTest, ASuccessfulSaveSetsTheFlag) {
    write("{not json");
    EXPECT_TRUE(TrustedDeviceStore::load(support(), defaults).empty());
    EXPECT_FALSE(defaults.boolean(flag));
    ASSERT_TRUE(TrustedDeviceStore::save(support(), {device("a", 1)}, defaults));
    EXPECT_TRUE(defaults.boolean(flag));
    EXPECT_EQ(idsOf(TrustedDeviceStore::load(support(), defaults)), std::vector<std::string>{"a"});

    // A failed save leaves it unset.
    MemoryUserDefaults other;
    // Holds until the test ends, so nothing added below may need to write a file.
    FileSizeLimit limit(1);
    EXPECT_FALSE(TrustedDeviceStore::save(support(), {device("b", 1)}, other));
    EXPECT_FALSE(other.contains(flag));
}

// Three obstacles: text that does not parse, a directory in place of the file, and a file in place
// of the folder. Each gives an empty list and one log line. The flag stays absent, since a list
// that was never seen cannot count as reset.
TEST_F(TrustedDeviceStoreTest, UnreadableFilesStartEmptyAndLeaveTheFlagAlone) {
    write("{not json");
    EXPECT_TRUE(TrustedDeviceStore::load(support(), defaults).empty());
    ASSERT_EQ(log().size(), 1u);
    EXPECT_TRUE(log()[0].starts_with("trusted-device store unreadable; starting empty: "));
    EXPECT_EQ(contents(), "{not json");
    EXPECT_FALSE(defaults.contains(flag));

    capture.clear();
    fs::remove(file());
    // A directory opens the case where reading fails before there is any content to judge, which
    // has a log line of its own.
    fs::create_directory(file());
    EXPECT_TRUE(TrustedDeviceStore::load(support(), defaults).empty());
    ASSERT_EQ(log().size(), 1u);
    EXPECT_TRUE(log()[0].starts_with("trusted-device store unreadable; leaving it untouched: "))
        << log()[0];
    EXPECT_FALSE(defaults.contains(flag));

    capture.clear();
    fs::remove_all(home / "Orvane");
    std::ofstream(home / "Orvane") << "a file where the folder belongs";
    EXPECT_TRUE(TrustedDeviceStore::load(support(), defaults).empty());
    ASSERT_EQ(log().size(), 1u);
    EXPECT_TRUE(log()[0].starts_with(
        "no application-support folder for the trusted-device store; starting empty: "));
    // The folder cannot be created where a file stands; save reports that by returning false and
    // logging, not by throwing.
    EXPECT_FALSE(TrustedDeviceStore::save(support(), {device("a", 1)}));
    EXPECT_TRUE(log()[1].starts_with("failed to persist trusted devices: "));
    EXPECT_FALSE(defaults.contains(flag));
}

TEST_F(TrustedDeviceStoreTest, AFileNestedTooDeepIsUnreadableAndKeptBeforeItIsReplaced) {
    // The brackets balance, 200,001 opened and as many closed, so depth alone makes this
    // unreadable. A parser that recursed at each level could run out of stack before it reported
    // anything.
    const std::string deep = "[" + std::string(200'000, '[') + std::string(200'000, ']') + "]";
    write(deep);
    EXPECT_TRUE(TrustedDeviceStore::load(support(), defaults).empty());
    ASSERT_EQ(log().size(), 1u);
    EXPECT_EQ(log()[0], "trusted-device store unreadable; starting empty: the document is nested "
                        "deeper than 64 levels");
    ASSERT_TRUE(TrustedDeviceStore::save(support(), {device("a", 1)}));
    EXPECT_EQ(readTextFile(home / "Orvane" / "trusted-devices.json.unreadable"), deep);
}

TEST_F(TrustedDeviceStoreTest, TheFileHasTheExactFormat) {
    // One device with a certificate and one without. The bytes 0x30, 0x82, 0xFF come out as 48,
    // 130, 255, and the missing certificate leaves its key out instead of writing null. Keys are
    // in alphabetical order without spaces, and the non-ASCII name stays as UTF-8 with no escapes.
    std::vector<TrustedDevice> devices{
        device("tab-1", 726793424.123456, std::vector<std::uint8_t>{0x30, 0x82, 0xFF},
               "Pixel “Tab” ⁄ 2"),
        device("tab-2", 1.5, std::nullopt, "B"),
    };
    ASSERT_TRUE(TrustedDeviceStore::save(support(), devices));
    EXPECT_EQ(contents(),
              R"([{"certDer":[48,130,255],"id":"tab-1","name":"Pixel “Tab” ⁄ 2",)"
              R"("pairedAt":726793424.123456},{"id":"tab-2","name":"B","pairedAt":1.5}])");
    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    // The mask takes in the set-id and sticky bits, so anything beyond read and write for the
    // owner fails the check.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(TrustedDeviceStore::decode(contents()), devices);

    // A stored moment comes back with exactly its value.
    const std::string precise = R"([{"id":"x","name":"X","pairedAt":792451234.9876543}])";
    // Seven decimals are finer than a microsecond: .9876543 s is 987654.3 µs, so a clock of whole
    // microseconds would change the text.
    EXPECT_EQ(TrustedDeviceStore::encode(TrustedDeviceStore::decode(precise)), precise);
}

TEST_F(TrustedDeviceStoreTest, ReadingTakesKeysByNameAndRefusesWrongTypes) {
    // The keys come in another order than encode writes, with an unknown one among them. 255.0
    // counts as the byte 255 because it has no fraction, while 1.5 is refused below.
    auto decoded = TrustedDeviceStore::decode(
        R"([{"pairedAt":7,"extra":{"x":1},"name":"N","certDer":[0,255.0,12],"id":"i"},)"
        R"({"id":"j","name":"M","pairedAt":-0.25,"certDer":null}])");
    EXPECT_EQ(decoded, (std::vector<TrustedDevice>{
                           device("i", 7, std::vector<std::uint8_t>{0, 255, 12}, "N"),
                           device("j", -0.25, std::nullopt, "M")}));

    // These cover a wrong outer type, a missing required key, a wrong value type, bytes outside 0
    // to 255 and text after the list. A bad entry makes decode throw; it is not skipped.
    const char* invalid[] = {
        R"({})",
        R"([1])",
        R"([{"name":"N","pairedAt":1}])",
        R"([{"id":"i","pairedAt":1}])",
        R"([{"id":"i","name":"N"}])",
        R"([{"id":5,"name":"N","pairedAt":1}])",
        R"([{"id":"i","name":null,"pairedAt":1}])",
        R"([{"id":"i","name":"N","pairedAt":"1"}])",
        R"([{"id":"i","name":"N","pairedAt":1,"certDer":"AQI="}])",
        R"([{"id":"i","name":"N","pairedAt":1,"certDer":[256]}])",
        R"([{"id":"i","name":"N","pairedAt":1,"certDer":[-1]}])",
        R"([{"id":"i","name":"N","pairedAt":1,"certDer":[1.5]}])",
        R"([{"id":"i","name":"N","pairedAt":1,"certDer":["1"]}])",
        R"([{"id":"i","name":"N","pairedAt":1}] trailing)",
    };
    for (const char* text : invalid) {
        // nlohmann's exceptions derive from std::exception but not from std::runtime_error, so
        // decode has to turn a parse or type error into the latter for callers to catch.
        EXPECT_THROW(TrustedDeviceStore::decode(text), std::runtime_error) << text;
    }
}

TEST_F(TrustedDeviceStoreTest, IdsAndNamesCompareUnderCanonicalEquivalence) {
    // Four entries but two ids: nfc and nfd fall together, and so do the two named b.
    TrustedDeviceStore store({device(nfc, 1, std::nullopt), device("b", 2),
                              device(nfd, 3, std::vector<std::uint8_t>{9}), device("b", 4)});
    ASSERT_EQ(store.devicesById().size(), 2u);
    // The later entry wins and keeps its id as it came.
    EXPECT_EQ(store.device(nfc), device(nfd, 3, std::vector<std::uint8_t>{9}));
    EXPECT_EQ(store.device("b")->pairedAt, referenceDate(4));
    EXPECT_EQ(store.pinnedCertificate(nfc), (std::vector<std::uint8_t>{9}));
    EXPECT_EQ(store.pinnedCertificate("nobody"), std::nullopt);

    // An equivalent id replaces the stored device whole, so the certificate pinned before goes
    // with it and the count stays at two.
    store.add(device(nfc, 5, std::nullopt));
    EXPECT_EQ(store.devicesById().size(), 2u);
    // pinnedCertificate gives nullopt for an unknown id and for a device without a certificate
    // alike, so device is asked first to show that the entry exists.
    EXPECT_TRUE(store.device(nfd));
    EXPECT_EQ(store.pinnedCertificate(nfd), std::nullopt) << "stored without a certificate";

    // An empty brace for the certificate makes an empty optional, not a certificate of zero bytes.
    TrustedDeviceStore named(
        {device("1", 3, {}, nfd), device("2", 1, {}, nfc), device("3", 2, {}, "Other")});
    // Oldest pairing first: "2" was paired at 1 and "1" at 3, though "1" was given first.
    EXPECT_EQ(idsOf(named.namesakes(nfc)), (std::vector<std::string>{"2", "1"}));
    // Equivalence does not reach across case, so the small é matches neither name.
    EXPECT_TRUE(named.namesakes("élodie").empty());
}

TEST_F(TrustedDeviceStoreTest, RemovingDevicesForgetsTheirDisplayChoices) {
    auto choices = std::make_shared<RecordingChoices>();
    // Device "1" has no choices here, which lets the removal below mix an id that has an entry
    // with one that has none.
    choices->root["tablets"] = {{"2", json::object()}, {"3", json::object()}};
    TrustedDeviceStore store(
        {device("1", 3, {}, nfd), device("2", 1, {}, nfc), device("3", 2, {}, "Other")}, choices);

    EXPECT_EQ(store.removeNamesakes("Nobody"), 0u);
    EXPECT_FALSE(store.forget("unknown"));
    EXPECT_EQ(choices->loads, 0) << "nothing removed, choices not touched";

    // Both ids go to forgetTablets in one call and lead to one write. Erasing "2" changes the
    // document and "1" finds nothing, so the copy persisted holds "3" alone.
    EXPECT_EQ(store.removeNamesakes(nfc), 2u);
    EXPECT_EQ(idsOf(store.allDevices()), std::vector<std::string>{"3"});
    ASSERT_EQ(choices->forgotten.size(), 1u);
    EXPECT_EQ(choices->forgotten[0], (std::vector<std::string>{"2", "1"}));
    ASSERT_EQ(choices->persisted.size(), 1u);
    EXPECT_EQ(choices->persisted[0]["tablets"], json({{"3", json::object()}}));

    // With no entry left for "3", forgetTablets returns false and persist is not called, so the
    // count stays at the one write from before.
    choices->root = {{"tablets", json::object()}};
    EXPECT_TRUE(store.forget("3"));
    EXPECT_TRUE(store.allDevices().empty());
    EXPECT_EQ(choices->forgotten.back(), std::vector<std::string>{"3"});
    EXPECT_EQ(choices->persisted.size(), 1u) << "nothing changed, nothing written";
}

TEST_F(TrustedDeviceStoreTest, SavingAfterAForgetWritesTheRestOldestFirstTiesById) {
    // Devices b and c share the time 2, so their ids decide between them, and d at 5 comes after.
    // forget changes only the store in memory; the file follows with the save.
    TrustedDeviceStore store({device("d", 5), device("c", 2), device("b", 2), device("a", 9)});
    EXPECT_TRUE(store.forget("a"));
    ASSERT_TRUE(TrustedDeviceStore::save(support(), store.allDevices()));
    EXPECT_EQ(idsOf(TrustedDeviceStore::decode(contents())),
              (std::vector<std::string>{"b", "c", "d"}));
}

TEST_F(TrustedDeviceStoreTest, AFailedSaveLeavesThePreviousFile) {
    const std::string previous = R"([{"id":"a","name":"A","pairedAt":1,"certDer":[1]}])";
    write(previous);
    std::vector<TrustedDevice> many;
    for (int i = 0; i < 50; ++i) {
        many.push_back(device("device-" + std::to_string(i), i));
    }
    {
        // The limit is the size of the old file, which fifty devices overrun partway through the
        // write. Writing straight into the old file would lose it here.
        FileSizeLimit limit(previous.size());
        EXPECT_FALSE(TrustedDeviceStore::save(support(), many));
    }
    ASSERT_EQ(log().size(), 1u);
    EXPECT_TRUE(log()[0].starts_with("failed to persist trusted devices: ")) << log()[0];
    EXPECT_NE(log()[0].find("File too large"), std::string::npos) << log()[0];
    EXPECT_EQ(contents(), previous);
    // A failed write may leave no temporary file behind, and there is no kept copy either, because
    // the old list was readable.
    for (const auto& entry : fs::directory_iterator(home / "Orvane")) {
        EXPECT_EQ(entry.path().filename(), "trusted-devices.json");
    }
}

TEST_F(TrustedDeviceStoreTest, AFileThatCouldNotBeReadIsKeptBeforeItIsReplaced) {
    // Well-formed JSON, but an object where decode wants an array: a file counts as unreadable
    // when it cannot be decoded, not only when it cannot be parsed.
    write("{\"devices\": \"from a newer version\"}");
    EXPECT_TRUE(TrustedDeviceStore::load(support(), defaults).empty());
    ASSERT_TRUE(TrustedDeviceStore::save(support(), {device("a", 1)}));
    auto kept = home / "Orvane" / "trusted-devices.json.unreadable";
    EXPECT_EQ(readTextFile(kept), "{\"devices\": \"from a newer version\"}");
    EXPECT_EQ(idsOf(TrustedDeviceStore::decode(contents())), std::vector<std::string>{"a"});
    EXPECT_EQ(log().back(), "kept the unreadable trusted-device store as " + kept.string());

    // A valid file is replaced without a copy; a second bad one does not replace the first copy.
    ASSERT_TRUE(TrustedDeviceStore::save(support(), {device("b", 1)}));
    write("garbage");
    // No load comes between the bad text and this save, so save judges the file on disk by itself
    // before replacing it.
    ASSERT_TRUE(TrustedDeviceStore::save(support(), {device("c", 1)}));
    EXPECT_EQ(readTextFile(kept), "{\"devices\": \"from a newer version\"}");
    EXPECT_EQ(readTextFile(home / "Orvane" / "trusted-devices.json.unreadable-2"), "garbage");

    // Something that is not a file at all is moved aside whole.
    fs::remove(file());
    // A file cannot be renamed over a directory, so the new list can take this name only once the
    // directory has been moved away.
    fs::create_directory(file());
    std::ofstream(file() / "inside") << "kept";
    ASSERT_TRUE(TrustedDeviceStore::save(support(), {device("d", 1)}));
    EXPECT_EQ(readTextFile(home / "Orvane" / "trusted-devices.json.unreadable-3" / "inside"),
              "kept");
    EXPECT_EQ(idsOf(TrustedDeviceStore::decode(contents())), std::vector<std::string>{"d"});
}

// With every kept-copy name taken, keeping the bad file fails; that failure once made every
// later pairing fail to save.
TEST_F(TrustedDeviceStoreTest, AFileThatCannotBeKeptAsideIsReplacedAllTheSame) {
    write("garbage");
    fs::create_directory(home / "Orvane" / "trusted-devices.json.unreadable");
    // Copies are named without a number first and then from -2 on, so these and the one above take
    // 1000 names.
    for (int n = 2; n <= 1000; ++n) {
        fs::create_directory(home / "Orvane" /
                             ("trusted-devices.json.unreadable-" + std::to_string(n)));
    }
    ASSERT_TRUE(TrustedDeviceStore::save(support(), {device("a", 1)}));
    // The save still returns true: keeping the old content is an attempt, and its failure is only
    // logged.
    EXPECT_TRUE(log().back().starts_with(
        "could not keep the unreadable trusted-device store; replacing it: "))
        << log().back();
    EXPECT_EQ(idsOf(TrustedDeviceStore::decode(contents())), std::vector<std::string>{"a"});
    // The file is readable again by now, so there is nothing to keep and the taken names no longer
    // matter.
    ASSERT_TRUE(TrustedDeviceStore::save(support(), {device("a", 1), device("b", 2)}));
    EXPECT_EQ(idsOf(TrustedDeviceStore::decode(contents())), (std::vector<std::string>{"a", "b"}));
}

} // namespace
} // namespace orvane
