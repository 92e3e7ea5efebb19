/*
 * Tests how the host restarts itself after an encoder hang or at the user's request, first as a
 * decision and then with real processes. The decision tests replace the clock, the stored date,
 * the helper launch and the quit with fixture members, and count which callbacks ran. A relaunch
 * that goes ahead saves its date, starts the helper and quits; one that is refused or fails calls
 * tick instead. The later tests launch the real helper, which waits for the old process to go and
 * then becomes the new program, and read the report that program writes.
 */
#include "Orvane/host/SelfRelaunch.hpp"

#include "Platform/system/DetachedProcess.hpp"
#include "Platform/system/Log.hpp"
#include "Platform/system/MemoryUserDefaults.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; posix_spawn gets it so that the child inherits our
// environment.
extern char** environ;

namespace orvane {
namespace {

using namespace std::chrono_literals;
using platform::DefaultsDate;
using testing::ElementsAre;

// User defaults whose write-through can be made to fail.
class FlakyDefaults final : public platform::UserDefaults {
public:
    std::optional<platform::DefaultsValue> value(const std::string& key) const override {
        return memory.value(key);
    }
    void setValue(const std::string& key, platform::DefaultsValue value) override {
        memory.setValue(key, std::move(value));
    }
    void remove(const std::string& key) override { memory.remove(key); }
    std::vector<std::string> keys() const override { return memory.keys(); }
    // Only the result reports a failure: values set earlier stay in memory, as they would in a
    // process whose disk write failed.
    bool synchronize() override {
        ++synchronizations;
        return writable;
    }

    platform::MemoryUserDefaults memory;
    bool writable = true;
    int synchronizations = 0;
};

class SelfRelaunchTest : public testing::Test {
protected:
    // Each call stands for a new run of the app: the per-run state is fresh while the defaults
    // carry over. The callbacks refer to the fixture, so the result must not outlive it.
    SelfRelaunch make() {
        return SelfRelaunch({
            .store = AutoRelaunchStore(defaults),
            .updateOwnsRestart = [this] { return updateOwnsRestart; },
            .launchHelper =
                [this] {
                    // Counted before the throw, so helperLaunches includes attempts that failed.
                    ++helperLaunches;
                    if (helperFails) {
                        throw platform::ProcessLaunchError("Resource temporarily unavailable");
                    }
                },
            .quitForRelaunch = [this] { ++quits; },
            .tick = [this] { ++ticks; },
            .now = [this] { return now; },
        });
    }

    platform::LogCapture logs;
    FlakyDefaults defaults;
    DefaultsDate now = DefaultsDate(std::chrono::seconds(1'800'000'000));
    bool updateOwnsRestart = false;
    bool helperFails = false;
    int helperLaunches = 0;
    int quits = 0;
    int ticks = 0;
};

TEST_F(SelfRelaunchTest, RelaunchesAtMostOnceInTenMinutes) {
    struct Case {
        const char* name;
        std::optional<std::chrono::seconds> lastRelaunchAgo; // negative: in the future
        bool relaunches;
    };
    // The limit is 600 s: an age of 599 s refuses and 600 s relaunches. A last relaunch of -60 s
    // gives now + 60 s, a date in the future, which refuses too.
    const Case cases[] = {
        {"no stored date", std::nullopt, true},
        {"599 s ago", 599s, false},
        {"600 s ago", 600s, true},
        {"a day ago", 86'400s, true},
        {"in the future", -60s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one set of defaults, so a date saved by the case before would decide
        // this one.
        defaults.memory.remove(AutoRelaunchStore::key);
        if (c.lastRelaunchAgo) {
            defaults.memory.setDate(AutoRelaunchStore::key, now - *c.lastRelaunchAgo);
        }
        helperLaunches = quits = ticks = 0;
        logs.clear();
        auto relaunch = make();
        relaunch.relaunchAfterEncoderHang();
        EXPECT_EQ(helperLaunches, c.relaunches ? 1 : 0);
        EXPECT_EQ(quits, c.relaunches ? 1 : 0);
        // Exactly one of quit and tick happens in each case.
        EXPECT_EQ(ticks, c.relaunches ? 0 : 1);
        EXPECT_EQ(relaunch.relaunchRequested(), c.relaunches);
        if (c.relaunches) {
            EXPECT_EQ(defaults.date(AutoRelaunchStore::key), now);
        } else {
            EXPECT_THAT(logs.messages("HostStateModel"),
                        ElementsAre("not restarting by itself: it already did within ten "
                                    "minutes, or an update owns the restart"));
        }
    }
}

TEST_F(SelfRelaunchTest, AnUpdateThatOwnsTheRestartRefusesIt) {
    updateOwnsRestart = true;
    auto relaunch = make();
    relaunch.relaunchAfterEncoderHang();
    EXPECT_EQ(helperLaunches, 0);
    EXPECT_EQ(ticks, 1);
    EXPECT_FALSE(defaults.date(AutoRelaunchStore::key));

    // The button is refused too: it may pass over the ten minutes, but not an update that owns the
    // restart.
    relaunch.restartApp();
    EXPECT_EQ(helperLaunches, 0);
    EXPECT_EQ(ticks, 2);
}

TEST_F(SelfRelaunchTest, TheDateIsWrittenThroughBeforeTheHelperStarts) {
    auto relaunch = make();
    relaunch.relaunchAfterEncoderHang();
    EXPECT_EQ(defaults.synchronizations, 1);

    // A date that cannot reach the disk would let the next run relaunch at once: no relaunch.
    defaults.memory.remove(AutoRelaunchStore::key);
    defaults.writable = false;
    helperLaunches = quits = ticks = 0;
    // A new run is needed here, since the first has used up its one helper start and would refuse
    // for that reason instead.
    auto second = make();
    second.relaunchAfterEncoderHang();
    EXPECT_EQ(helperLaunches, 0);
    EXPECT_EQ(quits, 0);
    EXPECT_EQ(ticks, 1);
    EXPECT_EQ(logs.messages("HostStateModel").back(),
              "not restarting by itself: the time of this relaunch could not be saved");
}

TEST_F(SelfRelaunchTest, AHelperThatCannotStartLeavesTheRestartToTheUser) {
    helperFails = true;
    auto relaunch = make();
    relaunch.relaunchAfterEncoderHang();
    EXPECT_EQ(quits, 0);
    EXPECT_EQ(ticks, 1);
    EXPECT_FALSE(relaunch.relaunchRequested());
    EXPECT_EQ(logs.messages("HostStateModel").back(),
              "could not start the relaunch helper: Resource temporarily unavailable");
    // No relaunch happened, so none is recorded: the next hang may try again at once.
    EXPECT_FALSE(defaults.memory.value(AutoRelaunchStore::key));
    // One write saved the date before the launch, the other took it back after the failure.
    EXPECT_EQ(defaults.synchronizations, 2);

    // The windows' button may try again.
    helperFails = false;
    relaunch.restartApp();
    // The failed attempt and this one. A launch that threw does not use up the single start
    // allowed per run.
    EXPECT_EQ(helperLaunches, 2);
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(relaunch.relaunchRequested());
}

TEST_F(SelfRelaunchTest, AHelperThatCannotStartPutsTheEarlierDateBack) {
    // An hour is past the ten minutes, so the launch is tried and fails. The new date must then
    // give way to this one, not just be removed.
    const auto earlier = now - 3600s;
    defaults.memory.setDate(AutoRelaunchStore::key, earlier);
    helperFails = true;
    auto relaunch = make();
    relaunch.relaunchAfterEncoderHang();
    EXPECT_EQ(helperLaunches, 1);
    EXPECT_EQ(defaults.date(AutoRelaunchStore::key), earlier);
}

TEST_F(SelfRelaunchTest, TheHelperStartsOncePerRun) {
    auto relaunch = make();
    EXPECT_TRUE(relaunch.startRelaunchHelper());
    EXPECT_FALSE(relaunch.startRelaunchHelper());
    // With the helper already started, both paths are refused and only tick, once each; starting
    // the helper directly neither quits nor ticks.
    relaunch.relaunchAfterEncoderHang();
    relaunch.restartApp();
    EXPECT_EQ(helperLaunches, 1);
    EXPECT_EQ(quits, 0);
    EXPECT_EQ(ticks, 2);
}

TEST_F(SelfRelaunchTest, TheRestartButtonIgnoresTheTenMinuteRuleAndRecordsNoDate) {
    const auto recent = now - 10s;
    defaults.memory.setDate(AutoRelaunchStore::key, recent);
    auto relaunch = make();
    relaunch.restartApp();
    EXPECT_EQ(helperLaunches, 1);
    EXPECT_EQ(quits, 1);
    // A restart by hand leaves the stored date alone, so it does not lengthen the wait for the
    // next automatic one.
    EXPECT_EQ(defaults.date(AutoRelaunchStore::key), recent);
}

TEST(QuitForRelaunch, ArmsTheHardExitBeforeAskingToTerminate) {
    std::vector<std::string> calls;
    // If the order were reversed, a termination that hangs would never get to arm the hard exit.
    quitForRelaunch([&] { calls.push_back("arm"); }, [&] { calls.push_back("terminate"); });
    EXPECT_THAT(calls, ElementsAre("arm", "terminate"));
}

TEST(RelaunchHelper, ArgumentsKeepThePathOutOfTheScript) {
    // After "sh -c script", the next argument is $0 and the rest are $1 onward. The path is thus
    // data in a parameter, and its quotes and $(id) are never parsed as shell code.
    const auto arguments = relaunchHelperArguments(4242, "/opt/Orvane \"x\" $(id)/orvane");
    EXPECT_THAT(arguments,
                ElementsAre("-c", std::string(relaunchHelperScript), "orvane-relaunch", "4242",
                            "/opt/Orvane \"x\" $(id)/orvane", "--resume-stream"));
    EXPECT_EQ(std::count(relaunchHelperScript.begin(), relaunchHelperScript.end(), '\n'), 8);
    // exec replaces the shell with the program, which keeps the helper's pid; the run below relies
    // on that.
    EXPECT_TRUE(relaunchHelperScript.ends_with("exec \"$@\""));
}

// ---- The helper run for real ----------------------------------------------------------------

// Waits for a child's exit without sleeping on a fixed time; false after `limit`.
bool waitForExit(pid_t pid, std::chrono::milliseconds limit, int& status) {
    // A pidfd becomes readable when its process ends, so poll can wait for the exit with a time
    // limit, which waitpid alone cannot.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        return false;
    }
    pollfd entry{pidfd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(limit.count()));
    ::close(pidfd);
    // Zero is a timeout and -1 an error; in both cases the child has not been reaped.
    if (ready != 1) {
        return false;
    }
    return ::waitpid(pid, &status, 0) == pid;
}

pid_t spawnShortLivedProcess() {
    pid_t pid = -1;
    // Meant to outlast the launch of the helper, so that the helper finds the old process still
    // running.
    const char* argv[] = {"/bin/sleep", "0.3", nullptr};
    if (posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        return -1;
    }
    return pid;
}

std::vector<std::string> readLines(const std::filesystem::path& path) {
    // A file that is missing gives no lines, which the caller's check of the count then reports.
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

class RelaunchHelperRun : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/orvane-relaunch-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        scratch = pattern;
    }
    void TearDown() override {
        // With an error code, remove_all reports a failed cleanup there instead of throwing out of
        // the teardown.
        std::error_code ignored;
        std::filesystem::remove_all(scratch, ignored);
    }

    std::filesystem::path scratch;
};

TEST_F(RelaunchHelperRun, StartsTheProgramOnceTheOldProcessHasGone) {
    // The program's folder has spaces, quotes, a dollar sign and letters beyond ASCII.
    const auto folder = scratch / "Orvane \"Beta\" $HOME – Ünïcode";
    std::filesystem::create_directories(folder);
    const auto program = folder / "orvane host";
    const auto report = scratch / "report";
    {
        // The inner block closes the stream before the launch: that flushes the text, and Linux
        // can refuse to execute a file still open for writing.
        std::ofstream script(program);
        // Reports five lines: its own path, the argument count, the one argument, whether
        // descriptor 200 is open, and its session id. In /proc stat the process name is in
        // parentheses and may hold spaces, as "orvane host" does, so sed cuts through the last ")
        // ". What remains starts with state, parent, group and session, hence field 4.
        script << "#!/bin/sh\n"
               << "{ printf '%s\\n' \"$0\" \"$#\" \"$@\"\n"
               << "  [ -e /proc/$$/fd/200 ] && echo leaked || echo closed\n"
               << "  sed 's/.*) //' /proc/$$/stat | cut -d' ' -f4\n"
               << "} > '" << report.string() << "'\n";
    }
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);

    // A descriptor the host forgot to mark close-on-exec must not reach the new instance.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // dup2 leaves close-on-exec off on the copy, so 200 would be inherited unless the launch
    // closes it.
    ASSERT_EQ(::dup2(fds[1], 200), 200);
    ::close(fds[0]);
    ::close(fds[1]);

    const pid_t old = spawnShortLivedProcess();
    ASSERT_GT(old, 0);
    const pid_t helper = launchRelaunchHelper(old, program);
    ::close(200);

    int status = 0;
    // The old process is our child and stays a zombie, its pid still taken, until it is reaped
    // here; so it comes before the wait for the helper.
    ASSERT_TRUE(waitForExit(old, 5000ms, status));
    ASSERT_TRUE(waitForExit(helper, 10000ms, status)) << "the helper did not end";
    EXPECT_TRUE(WIFEXITED(status));
    // The helper has become the program by now, so this is the program's exit status.
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const auto lines = readLines(report);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], program.string());
    EXPECT_EQ(lines[1], "1");
    EXPECT_EQ(lines[2], "--resume-stream");
    EXPECT_EQ(lines[3], "closed");
    // A session leader's session id is its own pid, and exec changes neither, so the program
    // reports the pid that the launch returned.
    EXPECT_EQ(lines[4], std::to_string(helper)) << "the helper leads a session of its own";
}

TEST_F(RelaunchHelperRun, AProgramThatCannotBeStartedIsReported) {
    // The pid is that of this test, which is still running, so the error has to come from the
    // launch itself and not after waiting for the process to end.
    EXPECT_THROW(launchRelaunchHelper(::getpid(), ""), platform::ProcessLaunchError);
    EXPECT_THROW(platform::launchDetachedProcess(scratch / "missing", "missing", {}),
                 platform::ProcessLaunchError);
}

} // namespace
} // namespace orvane
