/*
 * Checks starting the program at login through an XDG autostart entry, a desktop file whose Exec
 * line holds the command. The quoting functions are tested as pairs, because a path written to the
 * file must come back as the same argument list. The fixture then registers, inspects and removes
 * a real entry in a temporary folder. Status follows the file's current text, so a test may
 * rewrite the file beneath an existing item. The last tests cover the argument that marks a login
 * launch and the default place of the entry.
 */
#include "Platform/system/LoginItems.hpp"

#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;

TEST(DesktopEntryExec, QuotesWhatNeedsQuotingAndRoundTrips) {
    struct Case {
        std::vector<std::string> arguments;
        std::string line;
    };
    // Spaces, quotes, dollar signs, backticks and backslashes put an argument in double quotes,
    // where all but the space and the single quote also get a backslash. A percent sign is doubled
    // and needs no quotes, since a single one starts a field code in an Exec line. An empty
    // argument must be written as a pair of quotes or it would vanish on reading.
    const std::vector<Case> cases = {
        {{"/usr/bin/orvane", "--launched-at-login"}, "/usr/bin/orvane --launched-at-login"},
        {{"/opt/My Apps/orvane"}, "\"/opt/My Apps/orvane\""},
        {{"/opt/it's \"q\"/orvane"}, "\"/opt/it's \\\"q\\\"/orvane\""},
        {{"/opt/100%/orvane"}, "/opt/100%%/orvane"},
        {{"/opt/$HOME `x` \\/o"}, "\"/opt/\\$HOME \\`x\\` \\\\/o\""},
        {{""}, "\"\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatExecLine(c.arguments), c.line);
        auto parsed = parseExecLine(c.line);
        ASSERT_TRUE(parsed) << c.line;
        EXPECT_EQ(*parsed, c.arguments) << c.line;
        // Through the file's own escaping too.
        auto fromFile = parseExecLine(unescapeDesktopValue(escapeDesktopValue(c.line)));
        ASSERT_TRUE(fromFile);
        // The order matters: Exec quoting goes on first and the file's escaping on top of it, so
        // reading unescapes the value before splitting it.
        EXPECT_EQ(*fromFile, c.arguments);
    }
    // A malformed line gives no result at all rather than the arguments read so far. The second
    // one fails because q is not a character that may follow a backslash inside quotes.
    EXPECT_FALSE(parseExecLine("\"/opt/unterminated"));
    EXPECT_FALSE(parseExecLine("\"/opt/bad \\q escape\""));
}

class AutostartTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/orvane-autostart-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        // The autostart folder is not created here, so registering has to make it, and one test
        // can put a plain file in its place.
        entry = folder / "autostart" / "orvane.desktop";
    }
    void TearDown() override { fs::remove_all(folder); }

    std::string entryText() const {
        std::ifstream in(entry);
        // The empty braces are the end-of-stream iterator. A file that cannot be opened reads as
        // empty text.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path folder;
    fs::path entry;
};

TEST_F(AutostartTest, AnEntryForAPathWithASpaceAQuoteAndAPercentSignRoundTrips) {
    // This path is never created on disk, so neither registering nor the status depends on the
    // program being there.
    const fs::path program = folder / "Orvane \"Beta\" 100% ü" / "orvane";
    XdgAutostartLoginItem item(entry, program, "Orvane");
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);

    item.registerItem();
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);
    struct stat info {};
    ASSERT_EQ(::stat(entry.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    // What a desktop session would run: the file's Exec value, unescaped and split.
    const auto text = entryText();
    // 6 is the length of "\nExec=". Including the newline ties the match to the start of a line,
    // so a key such as TryExec would not be taken for it.
    const auto execStart = text.find("\nExec=") + 6;
    const auto execLine = text.substr(execStart, text.find('\n', execStart) - execStart);
    EXPECT_THAT(*parseExecLine(unescapeDesktopValue(execLine)),
                ElementsAre(program.string(), "--launched-at-login"));

    item.unregisterItem();
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
    // Removing an entry that is already gone is no error, so callers need not check the status
    // first.
    EXPECT_NO_THROW(item.unregisterItem());
}

TEST_F(AutostartTest, StatusIsReadBackFromTheFile) {
    const fs::path program = "/usr/bin/orvane";
    XdgAutostartLoginItem item(entry, program, "Orvane");
    // An output stream does not create folders, and here the files are written before the item has
    // registered anything.
    fs::create_directories(entry.parent_path());
    struct Case {
        const char* text;
        LoginItemStatus status;
    };
    // An entry is enabled when Exec in the [Desktop Entry] group names this program. Hidden=true
    // or X-GNOME-Autostart-enabled=false turns it off, which counts as not registered although the
    // file exists. Another program, an Exec in the wrong group and a line with an unclosed quote
    // all end up as namesAnotherProgram.
    const Case cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=/usr/bin/orvane --launched-at-login\n",
         LoginItemStatus::enabled},
        {"[Desktop Entry]\nExec=/usr/bin/orvane\nHidden=true\n", LoginItemStatus::notRegistered},
        {"[Desktop Entry]\nExec=/usr/bin/orvane\nX-GNOME-Autostart-enabled=false\n",
         LoginItemStatus::notRegistered},
        {"[Desktop Entry]\nExec=/usr/bin/other-program\n", LoginItemStatus::namesAnotherProgram},
        {"[Other Group]\nExec=/usr/bin/orvane\n", LoginItemStatus::namesAnotherProgram},
        {"[Desktop Entry]\nExec=\"/usr/bin/orvane\n", LoginItemStatus::namesAnotherProgram},
    };
    for (const auto& c : cases) {
        std::ofstream(entry, std::ios::trunc) << c.text;
        EXPECT_EQ(item.status(), c.status) << c.text;
    }
    // Registering takes the entry over again.
    item.registerItem();
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);
}

TEST_F(AutostartTest, AFolderThatCannotBeMadeIsReported) {
    // With a file of that name in the way, the folder for the entry cannot be created, and the
    // error text has to name it.
    std::ofstream(folder / "autostart") << "a file, not a folder";
    XdgAutostartLoginItem item(entry, "/usr/bin/orvane", "Orvane");
    try {
        item.registerItem();
        FAIL() << "registered";
    } catch (const LoginItemError& error) {
        EXPECT_THAT(error.description(), testing::HasSubstr("autostart"));
    }
    EXPECT_THROW(XdgAutostartLoginItem(entry, "relative/orvane", "Orvane").registerItem(),
                 LoginItemError);
}

// The first element is the program's own name and does not count. After it the whole word must
// match, so a suffix such as =1 is not accepted.
TEST(AutostartLaunch, OnlyTheExactArgumentMarksALoginLaunch) {
    EXPECT_TRUE(isLoginLaunch({"/usr/bin/orvane", "--launched-at-login"}));
    EXPECT_FALSE(isLoginLaunch({"--launched-at-login"})) << "the program's own name";
    EXPECT_FALSE(isLoginLaunch({"/usr/bin/orvane", "--launched-at-login=1"}));
    EXPECT_FALSE(isLoginLaunch({"/usr/bin/orvane", "--resume-stream"}));
}

TEST(AutostartLocation, FollowsXdgConfigHome) {
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    ::setenv("XDG_CONFIG_HOME", "/tmp/orvane-config", 1);
    // EXPECT and not ASSERT, since a failure must still reach the lines below that put the
    // variable back.
    EXPECT_EQ(XdgAutostartLoginItem::defaultEntryFile(),
              fs::path("/tmp/orvane-config/autostart/orvane.desktop"));
    if (saved) {
        ::setenv("XDG_CONFIG_HOME", saved, 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
}

} // namespace
} // namespace orvane::platform
