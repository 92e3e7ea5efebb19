// The platform as the program makes it, over folders of the test's own: the data folder and the
// settings' folder are judged again when a start asks, and one that others were let into since
// the launch is named in the same words a launch refusal uses.

#include "Orvane/app/DesktopPlatform.hpp"

#include "Platform/runtime/VirtualRuntime.hpp"
#include "Platform/shell/RecordingApplicationShell.hpp"
#include "Platform/system/PlatformWords.hpp"
#include "tests/support/QtTestSupport.hpp"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the life of the object.
class ScopedVariable {
public:
    // Keeps the pointer and not a copy of the name, so the name must outlive the object; the
    // string literals used here do.
    ScopedVariable(const char* name, const std::string& value)
        : name_(name) {
        // Copied before setenv, because the text getenv returns may not survive a change to the
        // environment.
        if (const char* before = std::getenv(name)) {
            before_ = before;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        // No earlier value means the variable was unset, so it is unset again and not left behind
        // as an empty one.
        if (before_) {
            ::setenv(name_, before_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // A copy would put the old value back a second time, when it too is destroyed.
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> before_;
};

TEST(DesktopPlatform, TheFoldersAreJudgedAgainWhenAStartAsks) {
    testsupport::testApplication();
    struct Case {
        const char* name;
        bool dataOpened;
        bool settingsOpened;
    };
    // All four combinations of the two flags, so that each folder is also judged while the other
    // one is still closed.
    const Case cases[] = {
        {"both still the user's alone", false, false},
        {"the data folder opened to all", true, false},
        {"the settings' folder opened to all", false, true},
        {"both opened to all", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // mkdtemp writes the folder's name over the X's, so the pattern is a writable array, made
        // anew for each case.
        char pattern[] = "/tmp/orvane-platform-test-XXXXXX";
        const fs::path home = ::mkdtemp(pattern);
        const fs::path data = home / "data" / "Orvane";
        const fs::path settings = home / "config" / "Orvane";
        for (const fs::path& folder : {data, settings}) {
            fs::create_directories(folder);
            // create_directories leaves the mode to the umask, which often gives 0755; the exact
            // 0700 is set so that the first judgement does not depend on it.
            ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
        }
        {
            // These are set before the platform is made and, being declared first, are restored
            // after it is gone. The two XDG values are the parents of the Orvane folders made
            // above.
            const ScopedVariable homeVariable("HOME", home.string());
            const ScopedVariable dataVariable("XDG_DATA_HOME", (home / "data").string());
            const ScopedVariable configVariable("XDG_CONFIG_HOME", (home / "config").string());
            platform::VirtualRuntime runtime;
            platform::RecordingApplicationShell shell;
            const auto made = DesktopPlatform::make(runtime, platform::PlatformChoice{}, shell);
            ASSERT_NE(made, nullptr);
            EXPECT_EQ(made->cannotServe(), std::nullopt);
            const AppEnvironment environment = made->environment();
            // Asserted because the next line calls it.
            ASSERT_TRUE(environment.folderRefusal);
            // The baseline: with both folders at 0700 nothing is refused, so a later refusal comes
            // from the chmod alone.
            EXPECT_EQ(environment.folderRefusal(), std::nullopt);

            // Another user got in after the launch.
            if (c.dataOpened) {
                ASSERT_EQ(::chmod(data.c_str(), 0777), 0);
            }
            if (c.settingsOpened) {
                ASSERT_EQ(::chmod(settings.c_str(), 0777), 0);
            }
            // The same callable, taken before the modes changed: it can only notice 0777 by
            // looking at the folders when it is called.
            const auto refusal = environment.folderRefusal();
            if (!c.dataOpened && !c.settingsOpened) {
                EXPECT_EQ(refusal, std::nullopt);
            } else {
                ASSERT_NE(refusal, std::nullopt);
                EXPECT_TRUE(refusal->starts_with(
                    platform::platformText(platform::PlatformText::foldersRefused)))
                    << *refusal;
                // Comparing with the flag checks both ways: with only the settings' folder opened,
                // the data folder's path must be missing from the words.
                EXPECT_EQ(refusal->find(data.string()) != std::string::npos, c.dataOpened)
                    << *refusal;
                EXPECT_EQ(refusal->find(settings.string()) != std::string::npos, c.settingsOpened)
                    << *refusal;
                // The joining words appear only when two folders are named.
                EXPECT_EQ(refusal->find("; and ") != std::string::npos,
                          c.dataOpened && c.settingsOpened)
                    << *refusal;
            }
        }
        // With an error code remove_all reports a failure there and does not throw, so leftovers
        // in /tmp do not fail the test.
        std::error_code ignored;
        fs::remove_all(home, ignored);
    }
}

} // namespace
} // namespace orvane
