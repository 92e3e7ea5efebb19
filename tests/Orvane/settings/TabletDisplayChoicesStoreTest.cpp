/*
 * Runs the store of per-tablet display choices against real files in a temporary folder and checks
 * what it returns, writes, logs and keeps aside. The usual path is loadRoot, which turns the file
 * into a JSON document, then update, put or forgetTablets, which change the document handed to
 * them and say whether anything changed, then persist, which writes it back. choices and
 * moveOverSnapshot decode typed values from the file, and saveMoveOverSnapshot writes in one step.
 * Tests mostly take a new store for each operation, so a result has to pass through the file to be
 * seen by the next one.
 */
#include "Orvane/settings/TabletDisplayChoicesStore.hpp"

#include "Orvane/link/TrustedDeviceStore.hpp"
#include "Platform/system/AtomicFile.hpp"
#include "Platform/system/FileError.hpp"
#include "Platform/system/Log.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace platform;
using nlohmann::json;

// The same text in two Unicode spellings: here the accented capital is one code point (bytes C3
// 89), below it is a plain E followed by a combining accent (CC 81). The bytes differ, so a plain
// string comparison would call them different ids.
const std::string nfc = "\xC3\x89lodie";
const std::string nfd = "E\xCC\x81lodie";

// Gives each test its own temporary folder and log capture, so neither files nor log lines carry
// over from one test to the next.
class TabletDisplayChoicesStoreTest : public ::testing::Test {
protected:
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a string literal.
    void SetUp() override {
        char pattern[] = "/tmp/orvane-choices-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home = pattern;
    }
    void TearDown() override { fs::remove_all(home); }

    // Spelled out by hand and not asked of the store, so a change of the store's default folder or
    // file name makes these tests fail.
    fs::path file() const { return home / "Orvane" / "tablet-display-choices.json"; }
    // Each call builds a separate store, so chained calls such as
    // store().persist(store().loadRoot()) use two instances that meet at the file. Tests about
    // what one instance remembers hold on to it in a variable.
    TabletDisplayChoicesStore store() const {
        return TabletDisplayChoicesStore(TabletDisplayChoicesStore::defaultFileLocation(
            ApplicationSupportFolder(home / "Orvane")));
    }
    // The new temporary folder has no Orvane folder yet, and some tests remove it, so it is
    // created before the write.
    void write(std::string_view text) const {
        fs::create_directories(file().parent_path());
        writeFileAtomically(file(), text);
    }
    std::string contents() const { return readTextFile(file()); }
    std::vector<std::string> log() const { return capture.messages("TabletDisplayChoicesStore"); }

    fs::path home;
    LogCapture capture;
};

// Anything unusable reads as an empty object with exactly one log line giving the reason. A
// missing file also reads as empty but logs nothing, being the normal state before the first
// write.
TEST_F(TabletDisplayChoicesStoreTest, LoadRootReadsOnlyVersion1ObjectsAndSaysWhyNot) {
    const std::string unreadable = "tablet display choices unreadable; treating them as empty: ";
    const std::string notJson = "tablet display choices are not JSON; treating them as empty: ";
    const std::string notVersion1 =
        "tablet display choices are not a version 1 object; treating them as empty";
    // Loading checks the version and leaves the rest alone: the rotation 9 and the unknown keys
    // zzz and x must all come back as they were.
    const std::string kept = R"({"version":1,"tablets":{"a":{"rotation":9,"zzz":true}},"x":[1]})";
    struct Row {
        const char* what;
        std::optional<std::string> file; // absent: no file
        json root;
        std::string logStart; // empty: no log line
    };
    // The version is compared as a number: 1.0 counts as 1 and stays 1.0 in the result, while the
    // text "1" and the boolean true are refused.
    const Row rows[] = {
        {"missing", std::nullopt, json::object(), ""},
        {"not JSON", "{oops", json::object(), notJson},
        {"version 2", R"({"version":2,"tablets":{}})", json::object(), notVersion1},
        {"no version", R"({"tablets":{}})", json::object(), notVersion1},
        {"version as text", R"({"version":"1"})", json::object(), notVersion1},
        {"version true", R"({"version":true})", json::object(), notVersion1},
        {"an array", R"([1])", json::object(), notVersion1},
        {"version 1.0", R"({"version":1.0,"x":1})", json::parse(R"({"version":1.0,"x":1})"), ""},
        {"unknown keys kept", kept, json::parse(kept), ""},
    };
    for (const auto& row : rows) {
        // Removing the whole folder, not just the file, also gives the "missing" row a start
        // without any folder, and clearing the capture ties the log lines below to this row.
        fs::remove_all(home / "Orvane");
        capture.clear();
        if (row.file) {
            write(*row.file);
        }
        EXPECT_EQ(store().loadRoot(), row.root) << row.what;
        auto lines = log();
        if (row.logStart.empty()) {
            EXPECT_TRUE(lines.empty()) << row.what;
        } else {
            // Fatal, because the next line indexes lines[0].
            ASSERT_EQ(lines.size(), 1u) << row.what;
            EXPECT_TRUE(lines[0].starts_with(row.logStart)) << row.what << ": " << lines[0];
        }
    }

    capture.clear();
    // The last row left a file here. A directory in its place exists but cannot be read as text,
    // which is a different case from a missing file.
    fs::remove(file());
    fs::create_directories(file());
    EXPECT_EQ(store().loadRoot(), json::object());
    ASSERT_EQ(log().size(), 1u);
    EXPECT_EQ(log()[0], unreadable + "cannot read " + file().string() + ": not a plain file");

    capture.clear();
    // The store takes a function that yields the path. One that throws must not disturb
    // construction, and its error has to surface as a log line and an empty object when the file
    // is needed.
    TabletDisplayChoicesStore nowhere(
        []() -> fs::path { throw FileError(FileError::Case::noHomeFolder, "no home folder"); });
    EXPECT_EQ(nowhere.loadRoot(), json::object());
    EXPECT_EQ(log(), std::vector<std::string>{unreadable + "no home folder"});
}

// The written form is fixed to the byte: no spaces, keys sorted at every level, arrays in their
// given order. The caller's version 7 is replaced by 1 in the file but stays in the caller's
// document.
TEST_F(TabletDisplayChoicesStoreTest, PersistWritesCompactSortedVersion1AndKeepsUnknownKeys) {
    json root = json::parse(R"({"zeta":{"b":2,"a":[{"y":1,"x":2}]},"version":7,
        "tablets":{"t2":{"rotation":1},"t1":{"textSize":{"scale":150},"custom":"kept"}},
        "moveOver":{"eligible":["t1"],"done":true}})");
    auto before = root;
    ASSERT_TRUE(store().persist(root));
    EXPECT_EQ(root, before) << "the caller's root is not changed";
    const std::string expected =
        R"({"moveOver":{"done":true,"eligible":["t1"]},"tablets":{"t1":{"custom":"kept",)"
        R"("textSize":{"scale":150}},"t2":{"rotation":1}},"version":1,)"
        R"("zeta":{"a":[{"x":2,"y":1}],"b":2}})";
    EXPECT_EQ(contents(), expected);
    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    // The mask drops the file type bits and keeps all permission bits, so 0600 means the owner may
    // read and write and nobody else has access.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // Loading and writing again without a change must reproduce the file exactly.
    ASSERT_TRUE(store().persist(store().loadRoot()));
    EXPECT_EQ(contents(), expected) << "equal content, equal bytes";
    EXPECT_TRUE(log().empty());
}

TEST_F(TabletDisplayChoicesStoreTest, PersistFailuresAreLoggedAndLeaveTheFile) {
    write(R"({"version":1})");
    // The byte FF cannot occur in UTF-8, and nlohmann's dump throws on such a string by default.
    // persist has to turn that into a false result and a log line, with the old file still in
    // place.
    json bad = {{"tablets", {{"\xFF", json::object()}}}};
    EXPECT_FALSE(store().persist(bad));
    ASSERT_EQ(log().size(), 1u);
    EXPECT_TRUE(log()[0].starts_with("failed to persist tablet display choices: ")) << log()[0];
    EXPECT_EQ(contents(), R"({"version":1})");

    capture.clear();
    TabletDisplayChoicesStore nowhere(
        []() -> fs::path { throw FileError(FileError::Case::noHomeFolder, "no home folder"); });
    // The path function fails here, so there is no file to write to; persist reports this as false
    // and does not let the exception out.
    EXPECT_FALSE(nowhere.persist(json::object()));
    EXPECT_EQ(log(),
              std::vector<std::string>{"failed to persist tablet display choices: no home folder"});
}

// A version 2 file loads as an empty object, so writing that object back would wipe out what the
// file held. persist therefore puts the old text under a second name before it replaces the file.
TEST_F(TabletDisplayChoicesStoreTest, AFileThatReadsAsEmptyIsKeptBeforeItIsReplaced) {
    const std::string newer = R"({"version":2,"tablets":{"t1":{"rotation":3}}})";
    write(newer);
    auto root = store().loadRoot();
    // The doubled braces matter: nlohmann reads a list of string-and-value pairs as an object,
    // here {"rotation":1}.
    root["tablets"]["t9"] = {{"rotation", 1}};
    ASSERT_TRUE(store().persist(root));
    auto kept = home / "Orvane" / "tablet-display-choices.json.unreadable";
    EXPECT_EQ(readTextFile(kept), newer);
    // back() and not the first line, because loading the version 2 file has already logged that it
    // reads as empty.
    EXPECT_EQ(log().back(), "kept the unreadable tablet display choices as " + kept.string());
    EXPECT_EQ(contents(), R"({"tablets":{"t9":{"rotation":1}},"version":1})");

    // Once replaced by a readable file, later writes keep nothing more.
    ASSERT_TRUE(store().persist(root));
    // A second kept copy would get the suffix -2. By now the file is version 1, so there is
    // nothing to keep.
    EXPECT_FALSE(fs::exists(home / "Orvane" / "tablet-display-choices.json.unreadable-2"));
}

// With every kept-copy name taken, keeping the bad file fails; that failure once made every
// later write of every tablet fail.
TEST_F(TabletDisplayChoicesStoreTest, AFileThatCannotBeKeptAsideIsReplacedAllTheSame) {
    write(R"({"version":2})");
    // Directories occupy the names. The plain name and the suffixes -2 to -1000 make 1000 in all;
    // there is no -1.
    fs::create_directory(home / "Orvane" / "tablet-display-choices.json.unreadable");
    for (int n = 2; n <= 1000; ++n) {
        fs::create_directory(home / "Orvane" /
                             ("tablet-display-choices.json.unreadable-" + std::to_string(n)));
    }
    auto root = store().loadRoot();
    ASSERT_TRUE(store().update(root, "t1", [](TabletDisplayChoices& c) {
        c.rotation = transport::WireRotation::rotated90;
    }));
    ASSERT_TRUE(store().persist(root));
    // Just the beginning is compared, since the underlying error follows the colon.
    EXPECT_TRUE(log().back().starts_with(
        "could not keep the unreadable tablet display choices; replacing them: "))
        << log().back();
    EXPECT_EQ(contents(), R"({"tablets":{"t1":{"rotation":1}},"version":1})");
    // A second round on the file just written: t2 is added to a document that now loads normally,
    // which shows that the failed keeping has no lasting effect.
    root = store().loadRoot();
    ASSERT_TRUE(store().update(root, "t2", [](TabletDisplayChoices& c) {
        c.rotation = transport::WireRotation::rotated180;
    }));
    ASSERT_TRUE(store().persist(root));
    EXPECT_EQ(store().choices("t2")->rotation, transport::WireRotation::rotated180);
}

// A valid file of tens of megabytes once stalled every admission while it was parsed again and
// again; a file beyond the limit is not read at all, reads as damaged and is kept.
TEST_F(TabletDisplayChoicesStoreTest, AFileBeyondTheSizeLimitIsNotReadAndIsKeptAside) {
    // Complete and valid JSON once the padding is closed, with a real record for t1, so only the
    // size can explain why t1 is not found below.
    const std::string head = R"({"version":1,"tablets":{"t1":{"rotation":1}},"pad":")";
    const std::string huge =
        head + std::string(TabletDisplayChoicesStore::maxFileBytes - head.size() - 1, 'x') + "\"}";
    // The head, then maxFileBytes - head.size() - 1 padding characters, then the two closing
    // characters add up to maxFileBytes + 1, the smallest size that is refused.
    ASSERT_EQ(huge.size(), TabletDisplayChoicesStore::maxFileBytes + 1);
    write(huge);
    EXPECT_EQ(store().choices("t1"), std::nullopt);
    ASSERT_FALSE(log().empty());
    const std::string tooLarge = "cannot read " + file().string() + ": larger than 4194304 bytes";
    EXPECT_EQ(log().back(),
              "tablet display choices unreadable; treating them as empty: " + tooLarge);

    auto root = store().loadRoot();
    ASSERT_TRUE(store().update(root, "t2", [](TabletDisplayChoices& c) {
        c.rotation = transport::WireRotation::rotated270;
    }));
    ASSERT_TRUE(store().persist(root));
    // The kept copy is itself one byte over the store's limit, so it is read back with a limit
    // twice as large.
    EXPECT_EQ(readTextFile(home / "Orvane" / "tablet-display-choices.json.unreadable",
                           2 * TabletDisplayChoicesStore::maxFileBytes),
              huge);
    EXPECT_EQ(contents(), R"({"tablets":{"t2":{"rotation":3}},"version":1})");

    // One byte less is an ordinary file.
    write(huge.substr(0, head.size()) + huge.substr(head.size() + 1));
    // The text above lost one padding character and is now exactly maxFileBytes long, so the limit
    // itself is still accepted.
    EXPECT_EQ(store().choices("t1")->rotation, transport::WireRotation::rotated90);
}

// The store keeps what it parsed last, yet every operation must see the file as it is now: an
// edit made outside between two operations, one that brings back earlier bytes, one of the same
// length and one that damages the file.
TEST_F(TabletDisplayChoicesStoreTest, EveryReadSeesTheFileAsItIsNow) {
    // One instance is kept through the whole test, because a new store for each read could not
    // show a stale result.
    const auto one = store();
    const std::string first = R"({"version":1,"tablets":{"t1":{"rotation":1}}})";
    // Differs from the first text in a single digit, so comparing file sizes would miss the
    // change.
    const std::string second = R"({"version":1,"tablets":{"t1":{"rotation":2}}})";
    write(first);
    EXPECT_EQ(one.choices("t1")->rotation, transport::WireRotation::rotated90);
    write(second);
    EXPECT_EQ(one.choices("t1")->rotation, transport::WireRotation::rotated180);
    EXPECT_EQ(one.loadRoot()["tablets"]["t1"]["rotation"], 2);
    write(first);
    EXPECT_EQ(one.choices("t1")->rotation, transport::WireRotation::rotated90);
    // The last closing brace is missing, so this is no longer JSON. The store must report nothing
    // for t1 and not fall back on the rotation it read a moment ago.
    write(R"({"version":1,"tablets":{"t1":{"rotation":1}})");
    EXPECT_EQ(one.choices("t1"), std::nullopt);
    EXPECT_EQ(one.loadRoot(), json::object());
    fs::remove(file());
    EXPECT_EQ(one.choices("t1"), std::nullopt);

    // A write by another instance of the store (the trusted-device store has its own) is seen.
    write(first);
    EXPECT_EQ(one.choices("t1")->rotation, transport::WireRotation::rotated90);
    const auto other = store();
    auto root = other.loadRoot();
    ASSERT_TRUE(other.update(root, "t1", [](TabletDisplayChoices& c) {
        c.rotation = transport::WireRotation::standard;
    }));
    ASSERT_TRUE(other.persist(root));
    // The first store has not been told about this write; it has to notice it from the file.
    EXPECT_EQ(one.choices("t1")->rotation, transport::WireRotation::standard);

    // After its own write, an outside edit of the same length is seen as well.
    root = one.loadRoot();
    ASSERT_TRUE(one.update(root, "t1", [](TabletDisplayChoices& c) {
        c.rotation = transport::WireRotation::rotated90;
    }));
    ASSERT_TRUE(one.persist(root));
    EXPECT_EQ(one.loadRoot(), json::parse(contents()));
    // The text persist has just written with the 1 turned into a 3: same key order, same length.
    // What the store remembers of its own write must not hide it.
    write(R"({"tablets":{"t1":{"rotation":3}},"version":1})");
    EXPECT_EQ(one.choices("t1")->rotation, transport::WireRotation::rotated270);
}

// Copying or writing a parsed document recurses once per level: a file nested this deep crashed
// the next forget or replace.
TEST_F(TabletDisplayChoicesStoreTest, AFileNestedTooDeepReadsAsEmptyAndIsKeptAside) {
    // About 400,000 bytes, well below the size limit, so it is the nesting check that refuses this
    // file and not the size check.
    const std::string deep = R"({"version":1,"tablets":{},"x":)" + std::string(200'000, '[') +
                             std::string(200'000, ']') + "}";
    write(deep);
    auto root = store().loadRoot();
    EXPECT_EQ(root, json::object());
    ASSERT_FALSE(log().empty());
    EXPECT_NE(log().back().find("nested deeper than 64 levels"), std::string::npos);
    // The document loaded as empty, so there is no record to remove and the answer is false.
    EXPECT_FALSE(store().forgetTablets(root, {"t1"}));
    ASSERT_TRUE(store().persist(root));
    EXPECT_EQ(readTextFile(home / "Orvane" / "tablet-display-choices.json.unreadable"), deep);
    // Even an empty document is written with its version; without it the next load would refuse
    // the file.
    EXPECT_EQ(contents(), R"({"version":1})");
}

// Forgetting removes a tablet's record and its id in the eligible list, and either one alone
// counts as a change. Ids match across Unicode spellings: the record uses one spelling, the list
// the other, and asking with one must clear both.
TEST_F(TabletDisplayChoicesStoreTest, ForgetTabletsRemovesRecordsAndEligibleIds) {
    const json start = json::parse(R"({"version":1,"other":{"k":"v"},
        "tablets":{")" + nfc + R"(":{"rotation":1},"b":{"rotation":2},"c":{}},
        "moveOver":{"done":true,"points":[1280,800],"eligible":["b",")" +
                                   nfd + R"(","z"]}})");
    // Builds each expected document from a copy of the start, so a row names just the differences
    // and everything else is checked as unchanged.
    auto after = [&](const std::function<void(json&)>& change) {
        json out = start;
        change(out);
        return out;
    };
    struct Row {
        const char* what;
        std::vector<std::string> ids;
        bool changed;
        json root;
    };
    const Row rows[] = {
        {"record and eligible id, other spelling", {nfd}, true, after([&](json& r) {
             r["tablets"].erase(nfc);
             r["moveOver"]["eligible"] = {"b", "z"};
         })},
        {"eligible only", {"z"}, true, after([&](json& r) {
             r["moveOver"]["eligible"] = {"b", nfd};
         })},
        {"record only", {"c"}, true, after([&](json& r) { r["tablets"].erase("c"); })},
        {"several", {"b", "c", "nobody"}, true, after([&](json& r) {
             r["tablets"].erase("b");
             r["tablets"].erase("c");
             r["moveOver"]["eligible"] = {nfd, "z"};
         })},
        {"nothing known", {"nobody"}, false, start},
        {"no ids", {}, false, start},
    };
    // Each row works on its own copy, and the whole document is compared, so a wrong removal
    // elsewhere shows up too. Unknown ids are ignored: "nobody" changes nothing by itself and does
    // not stop b and c from going.
    for (const auto& row : rows) {
        json root = start;
        EXPECT_EQ(store().forgetTablets(root, row.ids), row.changed) << row.what;
        EXPECT_EQ(root, row.root) << row.what;
    }

    // Removing the last eligible id leaves an empty list in place, and done stays true. No tablets
    // key is added where there was none.
    json last = json::parse(R"({"moveOver":{"done":true,"eligible":["b"]}})");
    EXPECT_TRUE(store().forgetTablets(last, {"b"}));
    EXPECT_EQ(last, json::parse(R"({"moveOver":{"done":true,"eligible":[]}})"));
    EXPECT_TRUE(TabletDisplayChoicesStore::moveOverSnapshotDone(last));
}

// Where a part does not have the expected shape, forgetTablets leaves that part as it is and must
// not throw, even when the whole document is an array or null.
TEST_F(TabletDisplayChoicesStoreTest, OddShapesAreLeftAlone) {
    const char* unchanged[] = {
        R"({"tablets":[1],"moveOver":{"eligible":["a",1]}})",
        R"({"tablets":"a","moveOver":"a"})",
        R"({"moveOver":{"eligible":"a"}})",
        R"([1,2])",
        R"(null)",
    };
    for (const char* text : unchanged) {
        json root = json::parse(text);
        EXPECT_FALSE(store().forgetTablets(root, {"a"})) << text;
        EXPECT_EQ(root, json::parse(text)) << text;
    }
    // A record goes even when the eligible list holds something that is not an id.
    json mixed = json::parse(R"({"tablets":{"a":{}},"moveOver":{"eligible":["a",1]}})");
    // The two parts are judged separately. The record for a is removed, but the 1 makes the whole
    // eligible list unusable, so the id a stays in it.
    EXPECT_TRUE(store().forgetTablets(mixed, {"a"}));
    EXPECT_EQ(mixed, json::parse(R"({"tablets":{},"moveOver":{"eligible":["a",1]}})"));
}

// No conversion is made: 1 and "true" do not count as done. A document or moveOver of the wrong
// type gives false and must not throw.
TEST_F(TabletDisplayChoicesStoreTest, MoveOverSnapshotDoneWantsTheBooleanTrue) {
    const std::pair<const char*, bool> rows[] = {
        {R"({})", false},
        {R"({"moveOver":true})", false},
        {R"({"moveOver":{}})", false},
        {R"({"moveOver":{"done":false}})", false},
        {R"({"moveOver":{"done":1}})", false},
        {R"({"moveOver":{"done":"true"}})", false},
        {R"({"moveOver":{"done":true}})", true},
        {R"([1])", false},
    };
    for (const auto& [text, done] : rows) {
        EXPECT_EQ(TabletDisplayChoicesStore::moveOverSnapshotDone(json::parse(text)), done) << text;
    }
}

TEST_F(TabletDisplayChoicesStoreTest, ForgettingAPairingRemovesItsChoicesFromTheFile) {
    // The spacing is deliberate: persist writes compact text, so any rewrite, even of equal
    // content, would change these bytes. The record and the eligible id again use different
    // spellings.
    write(R"({ "version": 1, "note": "kept",
               "tablets": { ")" +
          nfd + R"(": {"rotation": 2}, "other": {"rotation": 1} },
               "moveOver": {"done": true, "eligible": [")" +
          nfc + R"(", "other"]} })");
    auto choices = std::make_shared<TabletDisplayChoicesStore>(store());
    TrustedDeviceStore devices(
        {TrustedDevice{nfc, "Tab", referenceDate(1), std::vector<std::uint8_t>{1}},
         TrustedDevice{"third", "Tab 3", referenceDate(2), std::vector<std::uint8_t>{1}}},
        choices);

    // A pairing without stored choices leaves the file exactly as it is.
    auto before = contents();
    // The pairing itself is forgotten, hence true, although the choices file has nothing to remove
    // and is not rewritten.
    EXPECT_TRUE(devices.forget("third"));
    EXPECT_EQ(contents(), before);

    // The pairing is stored under one spelling and the record under the other; both the record and
    // the list entry must go, while the other tablet and the note stay.
    EXPECT_TRUE(devices.forget(nfc));
    EXPECT_EQ(contents(), R"({"moveOver":{"done":true,"eligible":["other"]},"note":"kept",)"
                          R"("tablets":{"other":{"rotation":1}},"version":1})");
    EXPECT_TRUE(log().empty());
}

// A record holds just the fields that were set, so the file does not spell out defaults. A change
// function that does nothing still creates an empty record, and update returns true for it.
TEST_F(TabletDisplayChoicesStoreTest, AFirstUpdateWritesExactlyTheChangedFields) {
    const std::string anchor = "37D8832A-2D66-02CA-B9F7-8F30A301B230";
    struct Row {
        const char* what;
        std::function<void(TabletDisplayChoices&)> change;
        std::string file;
    };
    const Row rows[] = {
        {"rotation", [](auto& c) { c.rotation = transport::WireRotation::rotated90; },
         R"({"tablets":{"a":{"rotation":1}},"version":1})"},
        {"nothing", [](auto&) {}, R"({"tablets":{"a":{}},"version":1})"},
        {"every field",
         [&](auto& c) {
             c.rotation = transport::WireRotation::rotated270;
             // The first pair is written as points, the second as backing; swapping them would
             // store a different mode.
             c.textSize = PinnedTextSize{{{1280, 800}, {2560, 1600}}};
             c.resolution = LegacyPixelsResolution{{1920, 1200}};
             c.position = AnchoredPosition{anchor, ScreenEdge::top, -4};
         },
         R"({"tablets":{"a":{"position":{"anchor":")" + anchor +
             R"(","edge":"top","offset":-4},"resolution":{"legacyPixels":[1920,1200]},)"
             R"("rotation":3,"textSize":{"mode":{"backing":[2560,1600],"points":[1280,800]}}}},)"
             R"("version":1})"},
        {"scale and ladder",
         [](auto& c) {
             // The same two fields as in the row above with their other variants. The key inside
             // each object (scale or mode, ladderIndex or legacyPixels) tells them apart.
             c.textSize = ScaledTextSize{150};
             c.resolution = LadderResolution{3};
         },
         R"({"tablets":{"a":{"resolution":{"ladderIndex":3},"textSize":{"scale":150}}},"version":1})"},
    };
    for (const auto& row : rows) {
        // Removes even the temporary folder, so persist has to create every missing folder by
        // itself.
        fs::remove_all(home);
        auto root = store().loadRoot();
        ASSERT_TRUE(store().update(root, "a", row.change)) << row.what;
        ASSERT_TRUE(store().persist(root)) << row.what;
        EXPECT_EQ(contents(), row.file) << row.what;
    }
    EXPECT_TRUE(log().empty());
}

// The file is anyone's to edit: nothing in it may crash a write, change what the write does not
// touch, or cost another tablet its record.
TEST_F(TabletDisplayChoicesStoreTest, WritesKeepWhatTheyDoNotChange) {
    // Tablet b is never named in a change below. Its offset is too large for any 64-bit integer
    // and its rotation is out of range, yet its record must come back with equal values.
    const std::string other =
        R"({"position":{"anchor":"37D8832A-2D66-02CA-B9F7-8F30A301B230","edge":"left",)"
        R"("offset":99999999999999999999},"rotation":-1,"textSize":{"scale":1.5e300},"x":null})";
    // Each known field is unusable in its own way: the offset is 2^63, one above the largest
    // signed 64-bit integer, the resolution is a list and the rotation is text.
    const std::string damaged =
        R"({"position":{"anchor":"37D8832A-2D66-02CA-B9F7-8F30A301B230","edge":"top",)"
        R"("offset":9223372036854775808},"resolution":[7],"rotation":"2","zzz":{"k":[1,2]}})";
    write(R"({"version":1,"extra":{"b":1,"a":2},"tablets":{"a":)" + damaged + R"(,"b":)" + other +
          "}}");
    // Each unusable value reads as its default; the others stand.
    EXPECT_EQ(store().choices("a"), TabletDisplayChoices{});
    auto root = store().loadRoot();
    // The damaged position and rotation decode to defaults and the change leaves them so; as
    // unchanged fields they are not written, and the file keeps their odd values.
    EXPECT_TRUE(store().update(root, "a", [](TabletDisplayChoices& choices) {
        choices.resolution = LadderResolution{0};
    }));
    // Choices equal to the decoded ones change nothing, however the file spells them.
    EXPECT_FALSE(store().put(root, "a", TabletDisplayChoices{.resolution = LadderResolution{0}}));
    ASSERT_TRUE(store().persist(root));
    const json written = json::parse(contents());
    EXPECT_EQ(written["tablets"]["b"], json::parse(other));
    EXPECT_EQ(written["extra"], json::parse(R"({"a":2,"b":1})"));
    // The expected record is the damaged one with its resolution replaced whole; zzz and the two
    // other damaged fields stay.
    json expectedA = json::parse(damaged);
    expectedA["resolution"] = {{"ladderIndex", 0}};
    EXPECT_EQ(written["tablets"]["a"], expectedA);
}

// put compares the given choices with the decoded record and writes just the fields that differ;
// the result says whether the document changed.
TEST_F(TabletDisplayChoicesStoreTest, PutIsTheSparseUpdateWithCompleteChoices) {
    json root = json::parse(R"({"tablets":{"a":{"rotation":2,"note":"kept"}}})");
    const TabletDisplayChoices rotated{.rotation = transport::WireRotation::rotated180};
    EXPECT_FALSE(store().put(root, "a", rotated));
    // The record says 2, so going back to the default is a real difference: it is written as an
    // explicit 0, the key is not dropped, and the unknown note stays.
    EXPECT_TRUE(store().put(root, "a", TabletDisplayChoices{}));
    EXPECT_EQ(root, json::parse(R"({"tablets":{"a":{"rotation":0,"note":"kept"}}})"));
    // For a tablet without a record, default choices differ in no field, but the empty record is
    // new and so counts as a change.
    EXPECT_TRUE(store().put(root, "b", TabletDisplayChoices{}));
    EXPECT_EQ(root["tablets"]["b"], json::object());
    EXPECT_TRUE(store().put(root, "c", rotated));
    EXPECT_EQ(root["tablets"]["c"], json::parse(R"({"rotation":2})"));
}

// Saving goes straight to the file, with no separate persist, and works once: after a snapshot is
// stored with done true, later saves return false and leave the bytes alone.
TEST_F(TabletDisplayChoicesStoreTest, TheMoveOverSnapshotRoundTripsAndIsSavedOnce) {
    const MoveOverSnapshot snapshot{
        {{1280, 800}, {2560, 1600}},
        AnchoredPosition{"37D8832A-2D66-02CA-B9F7-8F30A301B230", ScreenEdge::right, -12},
        {"zeta", "alpha", nfc}};
    EXPECT_EQ(store().moveOverSnapshot(), std::nullopt);

    // An unfinished snapshot is replaced whole; everything else stays.
    write(R"({"version":1,"moveOver":{"done":false,"junk":1},"tablets":{"t":{}}})");
    // The junk key must disappear: the old moveOver object is replaced and not merged, while the
    // tablets beside it stay.
    ASSERT_TRUE(store().saveMoveOverSnapshot(snapshot));
    const std::string expected =
        R"({"moveOver":{"backing":[2560,1600],"done":true,"eligible":["alpha","zeta",")" + nfc +
        R"("],"origin":{"anchor":"37D8832A-2D66-02CA-B9F7-8F30A301B230","edge":"right",)"
        R"("offset":-12},"points":[1280,800]},"tablets":{"t":{}},"version":1})";
    // The eligible ids are written in byte order and not as given: alpha, zeta, then the accented
    // id, whose first byte C3 is greater than that of z.
    EXPECT_EQ(contents(), expected);
    EXPECT_EQ(store().moveOverSnapshot(), snapshot);

    // A finished snapshot is never replaced.
    EXPECT_FALSE(store().saveMoveOverSnapshot(MoveOverSnapshot{{{1, 1}, {1, 1}}, {}, {}}));
    EXPECT_EQ(contents(), expected);

    // Forgetting the tablets empties the list but keeps the snapshot.
    auto root = store().loadRoot();
    // The accented id was saved in one spelling and is forgotten by the other, so the list ends up
    // empty.
    EXPECT_TRUE(store().forgetTablets(root, {"alpha", "zeta", nfd}));
    ASSERT_TRUE(store().persist(root));
    auto kept = snapshot;
    kept.eligible.clear();
    EXPECT_EQ(store().moveOverSnapshot(), kept);
    EXPECT_TRUE(log().empty());
}

// Without done set to true and two complete sizes there is no snapshot at all. The other parts are
// optional: an unusable origin reads as a fresh position and a list with a non-text entry as an
// empty one.
TEST_F(TabletDisplayChoicesStoreTest, ASnapshotNeedsDoneAndBothSizes) {
    const RealMode mode{{1280, 800}, {2560, 1600}};
    const std::string sizes = R"("points":[1280,800],"backing":[2560,1600])";
    struct Row {
        std::string moveOver;
        std::optional<MoveOverSnapshot> snapshot;
    };
    // The last row shows that repeated ids collapse: b, a, b reads as a and b.
    const Row rows[] = {
        {R"("x")", std::nullopt},
        {"{" + sizes + "}", std::nullopt},
        {R"({"done":1,)" + sizes + "}", std::nullopt},
        {R"({"done":true,"points":[1280,800],"backing":[2560]})", std::nullopt},
        {R"({"done":true,"points":[1280,800]})", std::nullopt},
        {R"({"done":true,)" + sizes + "}", MoveOverSnapshot{mode, FreshPosition{}, {}}},
        {R"({"done":true,"origin":{"anchor":"x","edge":"top","offset":1},"eligible":["a",2],)" +
             sizes + "}",
         MoveOverSnapshot{mode, FreshPosition{}, {}}},
        {R"({"done":true,"eligible":["b","a","b"],)" + sizes + "}",
         MoveOverSnapshot{mode, FreshPosition{}, {"a", "b"}}},
    };
    for (const auto& row : rows) {
        // The row's text is inserted as raw JSON, so the first row makes moveOver a string and not
        // an object.
        write(R"({"version":1,"moveOver":)" + row.moveOver + "}");
        EXPECT_EQ(store().moveOverSnapshot(), row.snapshot) << row.moveOver;
    }
}

} // namespace
} // namespace orvane
