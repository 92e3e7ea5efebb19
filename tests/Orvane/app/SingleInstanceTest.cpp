// The single-instance lock: where it lives, that one left by a host that has gone keeps nobody
// out, and that a folder planted by someone else never keeps the host from starting. The running
// host answers on a thread of its own here, as a second process would meet it.

#include "Orvane/app/SingleInstance.hpp"

#include "tests/support/QtTestSupport.hpp"

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/file.h>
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

// The lock and the socket go in the session's runtime folder when it is the user's own and
// closed to others, with room for the socket's path; in the user's folder under /tmp otherwise.
// Never in the data folder, which outlives a boot and may be shared between machines.
TEST_F(SingleInstanceTest, TheLockLivesInAPrivateRuntimeFolderOrUnderTmp) {
    const uid_t self = ::getuid();
    const fs::path fallback = "/tmp/orvane-" + std::to_string(self);
    const fs::path run = home / "run";
    fs::create_directory(run);
    ::chmod(run.c_str(), 0700);
    const fs::path open = home / "open";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0755);
    std::ofstream(home / "plain") << "x";
    const fs::path deep = home / std::string(100, 'r');
    fs::create_directory(deep);
    ::chmod(deep.c_str(), 0700);
    struct Case {
        const char* name;
        std::optional<std::string> runtime;
        uid_t user;
        fs::path expected;
    };
    const Case cases[] = {
        {"a private runtime folder", run.string(), self, run / "orvane"},
        {"no runtime folder", std::nullopt, self, fallback},
        {"a relative one", "run", self, fallback},
        {"one open to others", open.string(), self, fallback},
        {"one of another user", run.string(), self + 1, "/tmp/orvane-" + std::to_string(self + 1)},
        {"one that is missing", (home / "missing").string(), self, fallback},
        {"a file", (home / "plain").string(), self, fallback},
        {"one too deep for a socket's path", deep.string(), self, fallback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SingleInstance::lockFolder(c.runtime ? c.runtime->c_str() : nullptr, c.user),
                  c.expected);
    }
    ScopedVariable runtime("XDG_RUNTIME_DIR", run.string());
    EXPECT_EQ(SingleInstance::defaultFolder(), run / "orvane");
}

// A second launch finds the running host through the socket beside the lock and hands over; once
// the host has let go, nothing of the lock is left.
TEST_F(SingleInstanceTest, ASecondLaunchHandsOverThroughTheSocket) {
    const fs::path folder = home / "run" / "orvane";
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
            first = std::make_unique<SingleInstance>(folder);
            first->onReopen = [&reopened] { ++reopened; };
            firstClaim = first->claim();
        },
        Qt::BlockingQueuedConnection);
    EXPECT_EQ(firstClaim, SingleInstance::Claim::first);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    SingleInstance second(folder);
    EXPECT_EQ(second.claim(), SingleInstance::Claim::handedOver);
    EXPECT_TRUE(testsupport::runUntil([&] { return reopened.load() == 1; }));

    QMetaObject::invokeMethod(
        &onThread, [&] { first.reset(); }, Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
    EXPECT_FALSE(fs::exists(folder / "host.lock"));
}

// A lock whose host has ended (a crash; a host under another name, in a container or on a
// machine sharing the folder) keeps nobody out: the next launch takes it at once. A lock that a
// process of this machine still holds, and whose host does not answer, is obeyed for the
// patience of a hand-over only.
TEST_F(SingleInstanceTest, OnlyALockThatIsHeldKeepsALaunchOut) {
    const fs::path folder = home / "run" / "orvane";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    // As another program's lock file says it: its process, its name and its machine.
    std::ofstream(folder / "host.lock") << "4242\norvane\nanother-machine\n";
    {
        SingleInstance instance(folder);
        EXPECT_EQ(instance.claim(), SingleInstance::Claim::first);
        std::ifstream lock(folder / "host.lock");
        std::string pid;
        lock >> pid;
        EXPECT_EQ(pid, std::to_string(::getpid()));
    }

    // Held by a process that does not answer (here, this one through a file of its own).
    const int held = ::open((folder / "host.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    {
        SingleInstance instance(folder);
        EXPECT_EQ(instance.claim(), SingleInstance::Claim::unanswered);
    }
    ::close(held);
    SingleInstance instance(folder);
    EXPECT_EQ(instance.claim(), SingleInstance::Claim::first);
}

// Someone else's folder, a link to one, one that others can change, or something that is no
// folder at all where the lock goes: the claim says it failed (the host then starts without the
// lock) instead of taking it for a running host; a folder of this user that others may only read
// is closed and used.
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
         SingleInstance::Claim::failed},
        {"this user's folder open to reading",
         [](const fs::path& at) {
             fs::create_directory(at);
             ::chmod(at.c_str(), 0755);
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
