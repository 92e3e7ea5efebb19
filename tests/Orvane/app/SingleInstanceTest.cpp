// The single-instance lock: every launch of the user finds it in the same place whatever the
// session's variables say, one left by a host that has gone keeps nobody out, a lock file that
// others could have opened is made again, and a folder that others could change leaves the launch
// without the lock, saying why. The running host answers on a thread of its own here, as a second
// process would meet it.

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
#include <pwd.h>
#include <sstream>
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

std::string contents(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A host that runs: it takes the lock on a thread of its own, which answers hand-overs as a
// running host's event loop does.
class RunningHost {
public:
    explicit RunningHost(const fs::path& folder, bool hasScreen = true) {
        thread_.start();
        onThread_.moveToThread(&thread_);
        QMetaObject::invokeMethod(
            &onThread_,
            [this, folder, hasScreen] {
                instance_ = std::make_unique<SingleInstance>(folder);
                instance_->hasScreen = hasScreen;
                instance_->onReopen = [this] { ++reopened; };
                claim = instance_->claim();
            },
            Qt::BlockingQueuedConnection);
    }
    ~RunningHost() {
        QMetaObject::invokeMethod(
            &onThread_, [this] { instance_.reset(); }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }

    std::optional<SingleInstance::Claim> claim;
    std::atomic<int> reopened{0};

private:
    QThread thread_;
    QObject onThread_;
    std::unique_ptr<SingleInstance> instance_;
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

// A launch from the desktop, one from su, ssh or cron without a runtime folder, one with another
// runtime folder: all find the lock in the home, under a name of this machine. Without HOME, the
// user database's home stands in.
TEST_F(SingleInstanceTest, EveryLaunchOfTheUserFindsTheSameLock) {
    const fs::path expected = home / ".local" / "state" / "Orvane";
    EXPECT_EQ(SingleInstance::lockFolder(home), expected);
    ScopedVariable homeVariable("HOME", home.string());
    for (const std::optional<std::string>& runtime :
         {std::optional<std::string>((home / "run").string()), std::optional<std::string>(),
          std::optional<std::string>("/run/user/4242")}) {
        SCOPED_TRACE(runtime.value_or("no runtime folder"));
        ScopedVariable runtimeVariable("XDG_RUNTIME_DIR", runtime);
        EXPECT_EQ(SingleInstance::defaultFolder(), expected);
    }
    {
        ScopedVariable noHome("HOME", std::nullopt);
        const passwd* user = ::getpwuid(::getuid());
        ASSERT_NE(user, nullptr);
        EXPECT_EQ(SingleInstance::defaultFolder(), SingleInstance::lockFolder(user->pw_dir));
    }
    const std::string machine = SingleInstance::machineName();
    EXPECT_FALSE(machine.empty());
    EXPECT_EQ(machine.find_first_not_of(
                  "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_."),
              std::string::npos)
        << machine;
    EXPECT_EQ(SingleInstance(expected).lockPath(), expected / ("host-" + machine + ".lock"));
}

// A second launch finds the running host through the socket beside the lock and hands over, also
// where the socket's path is as long as an address holds, or longer; once the host has let go,
// nothing of the lock is left.
TEST_F(SingleInstanceTest, ASecondLaunchHandsOverThroughTheSocket) {
    const std::string socketName = "/host-" + SingleInstance::machineName() + ".socket";
    const std::size_t room =
        SingleInstance::maxSocketPath - socketName.size() - home.string().size();
    const fs::path atTheLimit = home / std::string(room - 1, 'l');
    ASSERT_EQ((atTheLimit.string() + socketName).size(), SingleInstance::maxSocketPath);
    const fs::path deep = home / std::string(100, 'd') / ".local" / "state" / "Orvane";
    for (const fs::path& folder : {home / ".local" / "state" / "Orvane", atTheLimit, deep}) {
        SCOPED_TRACE(folder.string());
        {
            RunningHost first(folder);
            EXPECT_EQ(first.claim, SingleInstance::Claim::first);
            struct stat info {};
            ASSERT_EQ(::stat(folder.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0700u);

            SingleInstance second(folder);
            EXPECT_EQ(second.claim(), SingleInstance::Claim::handedOver);
            EXPECT_TRUE(testsupport::runUntil([&] { return first.reopened.load() == 1; }));
        }
        EXPECT_FALSE(fs::exists(SingleInstance(folder).lockPath()));
    }
}

// A host without a screen says so when a launch hands over: a launch with a screen does not take
// the hand-over, says which process runs without one and leaves it running; a launch without a
// screen hands over as before. A host with a screen takes every launch's hand-over.
TEST_F(SingleInstanceTest, ALaunchWithAScreenDoesNotHandOverToAHostWithoutOne) {
    struct Case {
        bool hostHasScreen;
        bool launchHasScreen;
        SingleInstance::Claim claim;
    };
    const Case cases[] = {
        {false, true, SingleInstance::Claim::hostWithoutScreen},
        {false, false, SingleInstance::Claim::handedOver},
        {true, true, SingleInstance::Claim::handedOver},
        {true, false, SingleInstance::Claim::handedOver},
    };
    const fs::path folder = SingleInstance::lockFolder(home);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("host ") + (c.hostHasScreen ? "with" : "without") +
                     " a screen, launch " + (c.launchHasScreen ? "with" : "without") + " one");
        RunningHost first(folder, c.hostHasScreen);
        ASSERT_EQ(first.claim, SingleInstance::Claim::first);
        {
            SingleInstance second(folder);
            second.hasScreen = c.launchHasScreen;
            EXPECT_EQ(second.claim(), c.claim);
            if (c.claim == SingleInstance::Claim::hostWithoutScreen) {
                EXPECT_EQ(second.problem(),
                          "Orvane is already running without a screen (process " +
                              std::to_string(::getpid()) +
                              "), so its window cannot open here; end that process to start "
                              "Orvane on this screen");
            }
        }
        EXPECT_TRUE(testsupport::runUntil([&] { return first.reopened.load() == 1; }));
        // The running host keeps its lock: the next launch meets it again.
        SingleInstance third(folder);
        third.hasScreen = c.launchHasScreen;
        EXPECT_EQ(third.claim(), c.claim);
    }
}

// A lock whose host has ended (a crash; a host under another name) keeps nobody out: the next
// launch takes it at once. A lock that a process of this machine still holds, and whose host
// does not answer, is obeyed for the patience of a hand-over only, and the launch says who holds
// it.
TEST_F(SingleInstanceTest, OnlyALockThatIsHeldKeepsALaunchOut) {
    const fs::path folder = SingleInstance::lockFolder(home);
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    const fs::path lock = SingleInstance(folder).lockPath();
    // As another host's lock file says it: its process and its machine.
    std::ofstream(lock) << "4242 another-machine\n";
    ::chmod(lock.c_str(), 0600);
    {
        SingleInstance instance(folder);
        EXPECT_EQ(instance.claim(), SingleInstance::Claim::first);
        EXPECT_EQ(contents(lock).substr(0, contents(lock).find(' ')), std::to_string(::getpid()));
    }

    // Held by a process that does not answer (here, this one through a file of its own).
    std::ofstream(lock) << "4343 hung-machine\n";
    ::chmod(lock.c_str(), 0600);
    const int held = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    {
        SingleInstance instance(folder);
        EXPECT_EQ(instance.claim(), SingleInstance::Claim::unanswered);
        EXPECT_NE(instance.problem().find("held by process 4343 on hung-machine, which"), std::string::npos)
            << instance.problem();
    }
    ::close(held);
    SingleInstance instance(folder);
    EXPECT_EQ(instance.claim(), SingleInstance::Claim::first);
}

// What stands at the lock's name may have been opened by someone else while it was open to them,
// who would hold its flock for good: anything but a plain file of the user with mode 0600 and a
// single name is made again before it is locked, and what it pointed to is left alone.
TEST_F(SingleInstanceTest, ALockFileOthersCouldHaveOpenedIsMadeAgain) {
    const bool root = ::getuid() == 0;
    const fs::path folder = SingleInstance::lockFolder(home);
    const fs::path elsewhere = home / "elsewhere";
    struct Case {
        const char* name;
        bool needsRoot;
        // Plants at the lock's path; returns a descriptor to close afterwards, or -1.
        std::function<int(const fs::path&)> plant;
    };
    const std::vector<Case> cases{
        {"a file others may read, locked by one of them", false,
         [](const fs::path& lock) {
             std::ofstream(lock) << "1 theirs\n";
             ::chmod(lock.c_str(), 0644);
             const int theirs = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
             EXPECT_EQ(::flock(theirs, LOCK_EX | LOCK_NB), 0);
             return theirs;
         }},
        {"another user's file", true,
         [](const fs::path& lock) {
             std::ofstream(lock) << "1 theirs\n";
             ::chmod(lock.c_str(), 0600);
             EXPECT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
             return -1;
         }},
        {"a FIFO", false,
         [](const fs::path& lock) {
             EXPECT_EQ(::mkfifo(lock.c_str(), 0600), 0);
             return -1;
         }},
        {"a folder", false,
         [](const fs::path& lock) {
             fs::create_directory(lock);
             std::ofstream(lock / "inside") << "x";
             return -1;
         }},
        {"a link to a file elsewhere", false,
         [&elsewhere](const fs::path& lock) {
             fs::create_symlink(elsewhere, lock);
             return -1;
         }},
        {"a second name of a file elsewhere", false,
         [&elsewhere](const fs::path& lock) {
             fs::create_hard_link(elsewhere, lock);
             return -1;
         }},
    };
    bool skipped = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root) {
            skipped = true;
            continue;
        }
        fs::remove_all(home / ".local");
        fs::remove(elsewhere);
        std::ofstream(elsewhere) << "keep";
        ::chmod(elsewhere.c_str(), 0600);
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0700);
        const fs::path lock = SingleInstance(folder).lockPath();
        const int theirs = c.plant(lock);
        {
            SingleInstance instance(folder);
            EXPECT_EQ(instance.claim(), SingleInstance::Claim::first) << instance.problem();
            struct stat info {};
            ASSERT_EQ(::lstat(lock.c_str(), &info), 0);
            EXPECT_TRUE(S_ISREG(info.st_mode));
            EXPECT_EQ(info.st_mode & 07777, 0600u);
            EXPECT_EQ(info.st_nlink, 1u);
            EXPECT_EQ(info.st_uid, ::getuid());
            // The file at the lock's name is the one held now: the next launch meets it.
            const int next = ::open(lock.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
            ASSERT_GE(next, 0);
            EXPECT_NE(::flock(next, LOCK_EX | LOCK_NB), 0);
            ::close(next);
        }
        EXPECT_EQ(contents(elsewhere), "keep");
        if (theirs >= 0) {
            ::close(theirs);
        }
    }
    if (skipped) {
        GTEST_SKIP() << "another user's file needs root to be made; its case was not run";
    }
}

// Without the folder's own lock (another launch holds it past the wait), a lock file that must be
// made again is left as it is and the launch takes no lock: two launches that each made one could
// both hold a lock. A sound lock file is still taken.
TEST_F(SingleInstanceTest, WithoutTheFoldersLockNoLockIsMadeAgain) {
    const fs::path folder = SingleInstance::lockFolder(home);
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    const fs::path lock = SingleInstance(folder).lockPath();
    const int folderHeld = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folderHeld, 0);
    ASSERT_EQ(::flock(folderHeld, LOCK_EX | LOCK_NB), 0);

    std::ofstream(lock) << "1 theirs\n";
    ::chmod(lock.c_str(), 0644);
    {
        SingleInstance instance(folder);
        EXPECT_EQ(instance.claim(), SingleInstance::Claim::failed);
        EXPECT_NE(instance.problem().find("its folder cannot be locked"), std::string::npos)
            << instance.problem();
        struct stat info {};
        ASSERT_EQ(::lstat(lock.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0644u);
        EXPECT_EQ(contents(lock), "1 theirs\n");
    }

    ::chmod(lock.c_str(), 0600);
    {
        SingleInstance instance(folder);
        EXPECT_EQ(instance.claim(), SingleInstance::Claim::first) << instance.problem();
    }
    ::close(folderHeld);
}

// Someone else's folder, a link to one, one that others can change, something that is no folder
// at all where the lock goes, or no home: the claim fails and says why, and the launch must not
// serve (another host may); a folder of this user that others may only read is closed and used.
TEST_F(SingleInstanceTest, AFolderOthersCouldChangeLeavesTheLaunchWithoutALock) {
    const bool root = ::getuid() == 0;
    constexpr uid_t otherUser = 65534;
    struct Case {
        const char* name;
        bool needsRoot;
        std::function<fs::path(const fs::path&)> plant;
        // What the problem says; none when the lock is taken.
        std::optional<std::string> problem;
    };
    const std::vector<Case> cases{
        {"another user's open folder", true,
         [](const fs::path& at) {
             fs::create_directory(at);
             ::chown(at.c_str(), otherUser, otherUser);
             ::chmod(at.c_str(), 0777);
             return at;
         },
         "belongs to another user"},
        {"a link to another user's folder", true,
         [](const fs::path& at) {
             const fs::path target = at.parent_path() / "theirs";
             fs::create_directory(target);
             ::chown(target.c_str(), otherUser, otherUser);
             fs::create_directory_symlink(target, at);
             return at;
         },
         "belongs to another user"},
        {"a file", false,
         [](const fs::path& at) {
             std::ofstream(at) << "not a folder";
             return at;
         },
         "is not a folder"},
        {"no home folder", false, [](const fs::path&) { return fs::path(); },
         "there is no home folder"},
        {"this user's folder open to all", false,
         [](const fs::path& at) {
             fs::create_directory(at);
             ::chmod(at.c_str(), 0777);
             return at;
         },
         "can be changed by other users"},
        {"this user's folder open to reading", false,
         [](const fs::path& at) {
             fs::create_directory(at);
             ::chmod(at.c_str(), 0755);
             return at;
         },
         std::nullopt},
    };
    bool skipped = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root) {
            skipped = true;
            continue;
        }
        const fs::path place = home / c.name;
        const fs::path folder = c.plant(place);
        SingleInstance instance(folder);
        if (!c.problem) {
            EXPECT_EQ(instance.claim(), SingleInstance::Claim::first);
            EXPECT_EQ(instance.problem(), "");
            struct stat info {};
            ASSERT_EQ(::stat(folder.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0700u);
            continue;
        }
        EXPECT_EQ(instance.claim(), SingleInstance::Claim::failed);
        EXPECT_NE(instance.problem().find(*c.problem), std::string::npos) << instance.problem();
        if (!folder.empty()) {
            EXPECT_NE(instance.problem().find(folder.string()), std::string::npos)
                << instance.problem();
        }
    }
    if (skipped) {
        GTEST_SKIP() << "another user's folders need root to be made; their cases were not run";
    }
}

} // namespace
} // namespace orvane
