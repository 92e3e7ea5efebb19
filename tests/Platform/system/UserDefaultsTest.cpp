/*
 * Runs the user defaults through typed reads and writes, then puts the file-backed kind through
 * reopening, damaged files, failed writes and a folder others can change. Each file test works in
 * its own temporary folder: it prepares the file, opens the defaults on it, and judges the outcome
 * by the values, the bytes on disk and the captured log lines. Loading happens in the constructor
 * and each set saves at once, so the file and the log capture have to be in place before the
 * defaults are opened.
 */
#include "Platform/system/AtomicFile.hpp"
#include "Platform/system/JsonFileUserDefaults.hpp"
#include "Platform/system/JsonNesting.hpp"
#include "Platform/system/Log.hpp"
#include "Platform/system/MemoryUserDefaults.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Makes a fresh folder under /tmp and removes it with all its contents at the end of the scope,
// also when an ASSERT leaves the test early.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/orvane-defaults-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempFolder() { fs::remove_all(path); }
    fs::path path;
};

// The same expectations hold for the file and the in-memory defaults.
class UserDefaultsContract : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // The parameter picks the implementation. The file sits in a folder that does not exist
        // yet, so the file variant also has to make its folder on the first save.
        if (GetParam() == "file") {
            defaults =
                std::make_unique<JsonFileUserDefaults>(temp.path / "Orvane" / "defaults.json");
        } else {
            defaults = std::make_unique<MemoryUserDefaults>();
        }
    }
    // Declared before the defaults, so it is destroyed after them: the folder is still there while
    // the defaults are torn down.
    TempFolder temp;
    std::unique_ptr<UserDefaults> defaults;
};

TEST_P(UserDefaultsContract, TypedValuesAndDefaultsStyleAnswers) {
    // The count of nanoseconds is far above 2^53, where neighbouring doubles lie 256 apart, so a
    // date that passed through a double would not come back equal.
    auto date = DefaultsDate{} + 1'735'689'600'123'456'789ns;
    defaults->setBool("welcomeShown.v1", true);
    // This is -(2^53 + 1), the first negative integer a double cannot hold; stored as a double it
    // would read back as ...992.
    defaults->setInteger("count", -9'007'199'254'740'993);
    defaults->setDouble("encoderAutoRelaunchAt", 0.1);
    defaults->setString("name", "Ren\xC3\xA9");
    defaults->setDate("when", date);

    EXPECT_TRUE(defaults->boolean("welcomeShown.v1"));
    EXPECT_EQ(defaults->integer("count"), -9'007'199'254'740'993);
    EXPECT_EQ(defaults->doubleValue("encoderAutoRelaunchAt"), 0.1);
    EXPECT_EQ(defaults->string("name"), "Ren\xC3\xA9");
    EXPECT_EQ(defaults->date("when"), date);

    // Absent, or of another type: false, 0, 0.0, absent.
    EXPECT_FALSE(defaults->boolean("missing"));
    // Types are not converted into each other: a nonzero integer is not true, true is not 1, and
    // the integer under "count" reads as 0.0 when asked for as a double.
    EXPECT_FALSE(defaults->boolean("count"));
    EXPECT_EQ(defaults->integer("welcomeShown.v1"), 0);
    EXPECT_EQ(defaults->integer("encoderAutoRelaunchAt"), 0);
    EXPECT_EQ(defaults->doubleValue("count"), 0.0);
    EXPECT_EQ(defaults->string("count"), std::nullopt);
    EXPECT_EQ(defaults->date("name"), std::nullopt);
    EXPECT_TRUE(defaults->contains("name"));
    EXPECT_FALSE(defaults->contains("missing"));
}

TEST_P(UserDefaultsContract, KeySnapshotServesPrefixRemoval) {
    for (auto key : {"tuning.bitrate", "tuning.fps", "tuningX", "purgedLegacyTuningOverrides.v1"}) {
        defaults->setBool(key, true);
    }
    // The loop removes entries while it walks the result of keys(), so that result has to be a
    // list which removal does not change.
    for (const auto& key : defaults->keys()) {
        if (key.rfind("tuning.", 0) == 0) {
            defaults->remove(key);
        }
    }
    defaults->remove("never-set");
    // Keys come sorted by name, not in the order they were set: "tuningX" was set before the purge
    // flag but is listed after it. It also survives, because the prefix includes the dot.
    EXPECT_EQ(defaults->keys(),
              (std::vector<std::string>{"purgedLegacyTuningOverrides.v1", "tuningX"}));
}

INSTANTIATE_TEST_SUITE_P(BothImplementations, UserDefaultsContract,
                         ::testing::Values("file", "memory"));

TEST(JsonFileUserDefaults, ValuesSurviveAReopenAndTheFileIsPrivate) {
    TempFolder temp;
    auto file = temp.path / "Orvane" / "defaults.json";
    {
        JsonFileUserDefaults defaults(file);
        defaults.setInteger("recovery.moveOverRestored", 1);
        defaults.setDouble("whole", 3.0);
        defaults.setDate("s43.when", DefaultsDate{} + 5ns);
        defaults.setString("gone", "x");
        defaults.remove("gone");
    }
    JsonFileUserDefaults reopened(file);
    EXPECT_EQ(reopened.integer("recovery.moveOverRestored"), 1);
    // A whole double has to keep its type on disk: if 3.0 were written as 3, it would come back as
    // an integer.
    EXPECT_EQ(reopened.value("whole"), std::optional<DefaultsValue>(3.0));
    EXPECT_EQ(reopened.date("s43.when"), DefaultsDate{} + 5ns);
    EXPECT_FALSE(reopened.contains("gone"));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // Only the owner may read or write the file, and only the owner may enter the folder made for
    // it.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(JsonFileUserDefaults, ValuesOfUnknownShapeAreKeptAndWrittenBack) {
    TempFolder temp;
    auto file = temp.path / "defaults.json";
    writeFileAtomically(
        file,
        std::string_view(R"({"NSWindow Frame tuning": [1, 2], "big": 18446744073709551615})"));
    JsonFileUserDefaults defaults(file);
    EXPECT_EQ(defaults.value("NSWindow Frame tuning"), std::nullopt);
    // The number is 2^64 - 1, too large for a signed 64-bit integer. It reads as 0 and does not
    // wrap to -1.
    EXPECT_EQ(defaults.integer("big"), 0);
    // Setting one value writes the whole document, which is when entries the typed readers cannot
    // return would get lost if they were not carried along.
    defaults.setBool("flag", true);
    auto text = readTextFile(file);
    EXPECT_NE(text.find("\"NSWindow Frame tuning\": [\n    1,\n    2\n  ]"), std::string::npos)
        << text;
    EXPECT_NE(text.find("18446744073709551615"), std::string::npos) << text;
    EXPECT_EQ(defaults.keys(), (std::vector<std::string>{"NSWindow Frame tuning", "big", "flag"}));
}

TEST(JsonFileUserDefaults, AnUnreadableFileStartsEmptyAndIsKeptAside) {
    TempFolder temp;
    auto file = temp.path / "defaults.json";
    writeFileAtomically(file, std::string_view("{not json"));
    // The first name for a kept copy is taken, so the bad file has to move to "-2" and leave the
    // older copy alone.
    writeFileAtomically(temp.path / "defaults.json.unreadable", std::string_view("older copy"));
    LogCapture capture;
    JsonFileUserDefaults defaults(file);
    auto lines = capture.messages("UserDefaults");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(
                  "user defaults at " + file.string() + " cannot be read; starting empty: ", 0),
              0u)
        << lines[0];
    // Opening alone changes nothing on disk; the bad file is set aside only when a first value has
    // to be saved.
    EXPECT_TRUE(defaults.keys().empty());
    EXPECT_EQ(readTextFile(file), "{not json"); // untouched until the first write

    defaults.setBool("welcomeShown.v1", true);
    EXPECT_EQ(readTextFile(temp.path / "defaults.json.unreadable-2"), "{not json");
    EXPECT_EQ(readTextFile(temp.path / "defaults.json.unreadable"), "older copy");
    EXPECT_TRUE(JsonFileUserDefaults(file).boolean("welcomeShown.v1"));
}

// Every name a kept copy may take is in use: keeping the bad file fails, and once failed every
// later save failed with it.
TEST(JsonFileUserDefaults, AFileThatCannotBeKeptAsideIsReplacedAllTheSame) {
    TempFolder temp;
    auto file = temp.path / "defaults.json";
    writeFileAtomically(file, std::string_view("{not json"));
    fs::create_directory(temp.path / "defaults.json.unreadable");
    // Directories hold the plain name and the numbers 2 to 1000, a thousand names in all.
    for (int n = 2; n <= 1000; ++n) {
        fs::create_directory(temp.path / ("defaults.json.unreadable-" + std::to_string(n)));
    }
    LogCapture capture;
    JsonFileUserDefaults defaults(file);
    defaults.setBool("welcomeShown.v1", true);
    auto lines = capture.messages("UserDefaults");
    // The first line reports the failed read at opening, the second the failed attempt to keep the
    // file at the first save.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].starts_with("could not keep the unreadable user defaults; replacing "
                                     "them: "))
        << lines[1];
    defaults.setInteger("encoderAutoRelaunchAt", 7);
    // The second save adds no line, so keeping the old file is not tried again once it has been
    // replaced.
    EXPECT_EQ(capture.messages("UserDefaults").size(), 2u);
    JsonFileUserDefaults reopened(file);
    EXPECT_TRUE(reopened.boolean("welcomeShown.v1"));
    EXPECT_EQ(reopened.integer("encoderAutoRelaunchAt"), 7);
}

// Writing a parsed document back recurses once per level: a file nested this deep would crash
// the first save, and so the host at every start.
TEST(JsonFileUserDefaults, AFileNestedTooDeepStartsEmptyAndIsKeptAside) {
    TempFolder temp;
    auto file = temp.path / "defaults.json";
    const std::string deep =
        "{\"a\":" + std::string(200'000, '[') + std::string(200'000, ']') + "}";
    writeFileAtomically(file, deep);
    LogCapture capture;
    JsonFileUserDefaults defaults(file);
    const auto lines = capture.messages("UserDefaults");
    ASSERT_EQ(lines.size(), 1u);
    // The text has 200,000 arrays inside one object, far past the limit, and is refused for its
    // depth although its brackets balance.
    EXPECT_NE(lines[0].find("nested deeper than 64 levels"), std::string::npos) << lines[0];
    EXPECT_TRUE(defaults.keys().empty());
    defaults.setBool("welcomeShown.v1", true);
    EXPECT_EQ(readTextFile(temp.path / "defaults.json.unreadable"), deep);
    EXPECT_TRUE(JsonFileUserDefaults(file).boolean("welcomeShown.v1"));
}

TEST(JsonNesting, DepthUpToTheLimitPassesAndStringsDoNotCount) {
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    EXPECT_NO_THROW(checkJsonNesting(nested(maxJsonNesting)));
    EXPECT_THROW(checkJsonNesting(nested(maxJsonNesting + 1)), std::runtime_error);
    // The braces are never closed, yet the error comes from the depth alone: the check counts
    // openings and does not need a complete document.
    EXPECT_THROW(checkJsonNesting(std::string(maxJsonNesting + 1, '{')), std::runtime_error);
    // Brackets inside strings, escaped quotes included, are text.
    EXPECT_NO_THROW(checkJsonNesting("[\"" + std::string(1000, '[') + "\\\"[\"]"));
    // Closing brackets with nothing open must not take the count below zero, where an unsigned
    // depth would wrap to a huge number and refuse the valid part after them.
    EXPECT_NO_THROW(checkJsonNesting("]]]]" + nested(maxJsonNesting)));
}

TEST(JsonFileUserDefaults, AFileThatIsNotAnObjectStartsEmpty) {
    TempFolder temp;
    auto file = temp.path / "defaults.json";
    // This is valid JSON, so parsing succeeds; it is turned down because an array has no keys to
    // look up.
    writeFileAtomically(file, std::string_view("[1, 2, 3]"));
    LogCapture capture;
    JsonFileUserDefaults defaults(file);
    EXPECT_EQ(capture.messages("UserDefaults").size(), 1u);
    EXPECT_TRUE(defaults.keys().empty());
}

TEST(JsonFileUserDefaults, ATextThatIsNotUtf8DoesNotBlockLaterSaves) {
    TempFolder temp;
    auto file = temp.path / "defaults.json";
    LogCapture capture;
    {
        JsonFileUserDefaults defaults(file);
        defaults.setString("name", "Tab\xFF");
        defaults.setBool("welcomeShown.v1", true);
    }
    // An empty log shows that both saves went through, the one with the bad byte included.
    EXPECT_TRUE(capture.messages("UserDefaults").empty());
    JsonFileUserDefaults reopened(file);
    EXPECT_TRUE(reopened.boolean("welcomeShown.v1"));
    // The byte FF is stored as U+FFFD (EF BF BD), so the text read back differs from the one that
    // was set.
    EXPECT_EQ(reopened.string("name"), "Tab\xEF\xBF\xBD");
}

TEST(JsonFileUserDefaults, AFailedWriteIsLoggedAndTheValueStaysInMemory) {
    TempFolder temp;
    std::ofstream(temp.path / "plain") << "x";
    auto file = temp.path / "plain" / "defaults.json"; // its folder cannot be made
    LogCapture capture;
    JsonFileUserDefaults defaults(file);
    defaults.setInteger("count", 3);
    EXPECT_EQ(defaults.integer("count"), 3);
    auto lines = capture.messages("UserDefaults");
    ASSERT_FALSE(lines.empty());
    // Only the last line is compared, so anything logged earlier, while opening, does not matter.
    EXPECT_EQ(lines.back().rfind("user defaults cannot be saved: ", 0), 0u) << lines.back();
    // A caller that must know the value is on disk learns that it is not.
    EXPECT_FALSE(defaults.synchronize());

    JsonFileUserDefaults writable(temp.path / "defaults.json");
    writable.setInteger("count", 3);
    EXPECT_TRUE(writable.synchronize());
}

// Settings in a folder that others can change may have been written by them: they are not read,
// and nothing is written there; the values live in memory for this run.
TEST(JsonFileUserDefaults, AFolderOthersCanChangeIsNeitherReadNorWritten) {
    TempFolder temp;
    fs::create_directories(temp.path / "config" / "Orvane");
    ::chmod((temp.path / "config").c_str(), 0777);
    const auto file = temp.path / "config" / "Orvane" / "defaults.json";
    // The planted value is true, so the false read below shows that the file was not taken in, and
    // storedValuesKnown() lets a caller tell this from a key that was never set.
    std::ofstream(file) << R"({"s43.trustResetForHostIdentity": true})";
    LogCapture capture;
    JsonFileUserDefaults defaults(file);
    ASSERT_TRUE(defaults.refusal().has_value());
    EXPECT_EQ(defaults.refusal()->rfind((temp.path / "config" / "Orvane").string(), 0), 0u);
    EXPECT_FALSE(defaults.storedValuesKnown());
    EXPECT_FALSE(defaults.boolean("s43.trustResetForHostIdentity"));
    defaults.setBool("welcomeShown.v1", true);
    EXPECT_TRUE(defaults.boolean("welcomeShown.v1"));
    // The value set above can be read in this run, but synchronize() still says it is not on disk.
    EXPECT_FALSE(defaults.synchronize());
    std::ifstream read(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(read), {}),
              R"({"s43.trustResetForHostIdentity": true})");
    const auto lines = capture.messages("UserDefaults");
    // The refusal is logged once: neither the later set nor synchronize() adds a line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines.front().find("can be changed by other users"), std::string::npos)
        << lines.front();
}

} // namespace
} // namespace orvane::platform
