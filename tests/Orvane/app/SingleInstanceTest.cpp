// The single-instance lock: where it lives, and that a folder planted by someone else never keeps
// the host from starting. The running host answers on a thread of its own here, as a second
// process would meet it.

#include "Orvane/app/SingleInstance.hpp"

#include "tests/support/QtTestSupport.hpp"

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable (or unsets it, for none) for as long as it lives.
class ScopedVariable {
public:
    ScopedVariable(const char* name, std::optional<std::string> value)
        : name_(name) {
        if (const char* old = std::getenv(name)) {
            previous_ = old;
        }
        set(value);
    }
    ~ScopedVariable() { set(previous_); }

private:
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    const char* name_;
    std::optional<std::string> previous_;
};

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::testApplication();
        char pattern[] = "/tmp/orvane-instance-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home = pattern;
    }
    void TearDown() override { fs::remove_all(home); }

    fs::path home;
    // No session bus: the hand-over goes through the socket beside the lock.
    ScopedVariable noBus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
};

// One user, one host: a launch from a session with a runtime folder and one without (a login
// shell, a cron job) meet at the same lock, where the stores are.
TEST_F(SingleInstanceTest, LaunchesWithAndWithoutARuntimeFolderAreOneInstance) {
    ScopedVariable data("XDG_DATA_HOME", (home / "data").string());
    fs::path withRuntime;
    {
        ScopedVariable runtime("XDG_RUNTIME_DIR", (home / "run").string());
        withRuntime = SingleInstance::defaultFolder();
    }
    fs::path withoutRuntime;
    {
        ScopedVariable runtime("XDG_RUNTIME_DIR", std::nullopt);
        withoutRuntime = SingleInstance::defaultFolder();
    }
    EXPECT_EQ(withRuntime, home / "data" / "Orvane");
    EXPECT_EQ(withoutRuntime, withRuntime);

    // The first takes the lock on a thread that answers hand-overs, as a running host does.
    QThread thread;
    thread.start();
    QObject onThread;
    onThread.moveToThread(&thread);
    std::unique_ptr<SingleInstance> first;
    std::atomic<int> reopened{0};
    std::optional<SingleInstance::Claim> firstClaim;
    QMetaObject::invokeMethod(
        &onThread,
        [&] {
            first = std::make_unique<SingleInstance>(withRuntime);
            first->onReopen = [&reopened] { ++reopened; };
            firstClaim = first->claim();
        },
        Qt::BlockingQueuedConnection);
    EXPECT_EQ(firstClaim, SingleInstance::Claim::first);
    struct stat info {};
    ASSERT_EQ(::stat(withRuntime.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    SingleInstance second(withoutRuntime);
    EXPECT_EQ(second.claim(), SingleInstance::Claim::handedOver);
    EXPECT_TRUE(testsupport::runUntil([&] { return reopened.load() == 1; }));

    QMetaObject::invokeMethod(
        &onThread, [&] { first.reset(); }, Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
}

// Someone else's folder, a link to one, or something that is no folder at all where the lock
// goes: the claim says it failed (the host then starts without the lock) instead of taking it
// for a running host; a folder of this user that is open to others is closed and used.
TEST_F(SingleInstanceTest, AFolderSomeoneElsePlantedNeverStopsTheStart) {
    constexpr uid_t otherUser = 65534;
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path&)> plant;
        SingleInstance::Claim expected;
    };
    const std::vector<Case> cases{
        {"another user's open folder",
         [](const fs::path& at) {
             fs::create_directory(at);
             std::ofstream(at / "host.lock") << "1\norvane\nother\n";
             ::chown((at / "host.lock").c_str(), otherUser, otherUser);
             ::chown(at.c_str(), otherUser, otherUser);
             ::chmod(at.c_str(), 0777);
             return at;
         },
         SingleInstance::Claim::failed},
        {"a link to another user's folder",
         [](const fs::path& at) {
             const fs::path target = at.parent_path() / "theirs";
             fs::create_directory(target);
             ::chown(target.c_str(), otherUser, otherUser);
             fs::create_directory_symlink(target, at);
             return at;
         },
         SingleInstance::Claim::failed},
        {"a file",
         [](const fs::path& at) {
             std::ofstream(at) << "not a folder";
             return at;
         },
         SingleInstance::Claim::failed},
        {"no folder at all (no home folder)", [](const fs::path&) { return fs::path(); },
         SingleInstance::Claim::failed},
        {"this user's folder open to all",
         [](const fs::path& at) {
             fs::create_directory(at);
             ::chmod(at.c_str(), 0777);
             return at;
         },
         SingleInstance::Claim::first},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path place = home / c.name;
        const fs::path folder = c.plant(place);
        SingleInstance instance(folder);
        EXPECT_EQ(instance.claim(), c.expected);
        if (c.expected == SingleInstance::Claim::first) {
            struct stat info {};
            ASSERT_EQ(::stat(folder.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0700u);
        }
    }
}

} // namespace
} // namespace orvane
