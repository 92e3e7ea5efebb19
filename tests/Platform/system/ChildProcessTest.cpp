/*
 * Runs real programs, mostly short /bin/sh scripts, through runChildProcess and checks what comes
 * back: the two output streams, the exit code or signal, and the flags for a passed time limit or
 * a cancellation. Scripts that must be stopped print a process id first, so that a test can ask
 * the kernel afterwards whether that process is gone. Elapsed time is measured around the call to
 * tell which limit ended it. The last tests look up resources by name in a Bundle over a temporary
 * folder.
 */
#include "Platform/system/ChildProcess.hpp"

#include "Platform/system/Bundle.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The script travels as one argument, so only the child's shell interprets its quoting and
// expansions.
ChildProcessResult shell(const std::string& script, ChildProcessLimits limits = {}) {
    return runChildProcess("/bin/sh", {"-c", script}, limits);
}

// The cast drops the fraction of a millisecond, so a lower bound checked on the result holds for
// the real time too.
std::chrono::milliseconds timed(const std::function<void()>& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

// True while a process with that id exists (a zombie counts: it still has its entry).
bool processExists(pid_t pid) {
    // Signal 0 delivers nothing and only checks the id. A failure other than ESRCH, such as EPERM,
    // still means that the process exists.
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

TEST(ChildProcess, KeepsOutputErrorAndExitCodeApart) {
    // The doubled backslash leaves the two characters \n for the shell's printf, which turns them
    // into the newline expected below.
    auto result = shell("printf 'out\\n'; printf 'err' >&2; exit 3");
    ASSERT_TRUE(result.launched());
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_FALSE(result.signal);
    EXPECT_FALSE(result.timedOut);
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.standardOutput, "out\n");
    EXPECT_EQ(result.standardError, "err");
}

TEST(ChildProcess, PassesArgumentsAsTheyStandWithoutAShell) {
    // The printf program reuses its format for each argument, so the five arguments give five bars
    // and the empty last one shows as the second of the two closing bars. A shell in between would
    // have replaced $(id) and *.
    auto result = runChildProcess("/usr/bin/printf", {"%s|", "a b", "$(id)", "*", "; exit 7", ""});
    ASSERT_TRUE(result.succeeded());
    EXPECT_EQ(result.standardOutput, "a b|$(id)|*|; exit 7||");
}

// Whether the child ignores a hangup, as its kernel status says (bit 0 of SigIgn is SIGHUP).
bool childIgnoresHangup() {
    // /proc/self is sed here, the process that opens the file. It shows the shell's ignored
    // signals because they survive both fork and exec.
    auto result = shell("sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status");
    EXPECT_TRUE(result.succeeded());
    return (std::stoull(result.standardOutput, nullptr, 16) & 1U) != 0;
}

// The dispositions belong to the whole test process, so both are read first and put back at the
// end for the tests that follow.
TEST(ChildProcess, AHangupIgnoredByTheHostStaysIgnoredAndOtherSignalsStartAtDefault) {
    struct sigaction savedHangup {};
    struct sigaction savedPipe {};
    ::sigaction(SIGHUP, nullptr, &savedHangup);
    ::sigaction(SIGPIPE, nullptr, &savedPipe);
    // An ignored signal would stay ignored through exec, so the child can only show SIGPIPE at
    // default if the launch resets it.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    EXPECT_TRUE(childIgnoresHangup());
    auto pipe = shell("sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status");
    ASSERT_TRUE(pipe.succeeded());
    // Signal n is bit n - 1 of the mask: SIGPIPE is 13 on Linux, so this tests bit 12, 0x1000.
    EXPECT_EQ(std::stoull(pipe.standardOutput, nullptr, 16) & (1ULL << (SIGPIPE - 1)), 0U);
    // A handler cannot survive exec, which sets a caught signal back to default. Only a hangup
    // that is really ignored may reach the child as ignored.
    std::signal(SIGHUP, [](int) {});
    EXPECT_FALSE(childIgnoresHangup());
    std::signal(SIGHUP, SIG_DFL);
    EXPECT_FALSE(childIgnoresHangup());
    ::sigaction(SIGHUP, &savedHangup, nullptr);
    ::sigaction(SIGPIPE, &savedPipe, nullptr);
}

TEST(ChildProcess, ReportsAProgramThatCannotStart) {
    auto missing = runChildProcess("/nonexistent/adb", {"devices"});
    // A failed launch is reported apart from the exit code, which stays empty, so it cannot be
    // confused with a program that ran and returned an error status.
    ASSERT_TRUE(missing.launchError);
    EXPECT_EQ(*missing.launchError, "No such file or directory");
    EXPECT_FALSE(missing.exitCode);
    // A bare name is a path in the working folder, never looked up on PATH.
    auto bare = runChildProcess("sh", {"-c", "exit 0"});
    EXPECT_TRUE(bare.launchError);
}

TEST(ChildProcess, ReadsMoreThanAPipeHoldsOnBothStreams) {
    // A Linux pipe holds 64 KiB by default, so the child blocks unless both streams are read as it
    // runs. Reading standard output to its end first would deadlock: the child would be stuck on
    // its 200000 error bytes with the output still open.
    auto result = shell("head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2; "
                        "head -c 300000 /dev/zero");
    ASSERT_TRUE(result.succeeded());
    EXPECT_EQ(result.standardOutput.size(), 600000u);
    EXPECT_EQ(result.standardError.size(), 200000u);
}

TEST(ChildProcess, AGrandchildHoldingThePipesDoesNotHoldTheCaller) {
    ChildProcessResult result;
    auto elapsed = timed([&] {
        // The background sleep inherits the write ends of both pipes, so they reach no end of file
        // for 5 seconds after the shell has exited. The 100 ms drain limit is what lets the call
        // return.
        result = shell("sleep 5 & echo $!; printf done; exit 0",
                       {.timeLimit = 8s, .terminationGrace = 1s, .drainAfterExit = 100ms});
    });
    ASSERT_TRUE(result.succeeded());
    EXPECT_LT(elapsed, 2s);
    auto newline = result.standardOutput.find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_EQ(result.standardOutput.substr(newline + 1), "done");
    // The first line is the id of the sleep, which is killed here so that it does not outlive the
    // test.
    pid_t grandchild = std::stoi(result.standardOutput.substr(0, newline));
    ::kill(grandchild, SIGKILL);
}

TEST(ChildProcess, TerminatesAChildThatOverrunsItsLimit) {
    ChildProcessResult result;
    auto elapsed = timed([&] {
        // exec keeps the process id, so the id printed by the shell is that of the sleep, and
        // SIGTERM reaches it directly.
        result = shell("echo $$; exec sleep 10",
                       {.timeLimit = 200ms, .terminationGrace = 1s, .drainAfterExit = 100ms});
    });
    EXPECT_TRUE(result.timedOut);
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.signal, SIGTERM);
    EXPECT_LT(elapsed, 1s); // SIGTERM was enough; no wait for the grace
    pid_t child = std::stoi(result.standardOutput);
    EXPECT_FALSE(processExists(child)); // reaped, not a zombie
}

TEST(ChildProcess, KillsAChildThatIgnoresTermination) {
    ChildProcessResult result;
    auto elapsed = timed([&] {
        // A signal ignored by the trap stays ignored after exec, so the sleep does not react to
        // SIGTERM either.
        result = shell("trap '' TERM; echo $$; exec sleep 10",
                       {.timeLimit = 200ms, .terminationGrace = 300ms, .drainAfterExit = 100ms});
    });
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.signal, SIGKILL);
    // SIGKILL is due only after both periods: 200 ms of limit plus 300 ms of grace make 500 ms.
    EXPECT_GE(elapsed, 500ms);
    EXPECT_LT(elapsed, 3s);
    pid_t child = std::stoi(result.standardOutput);
    EXPECT_FALSE(processExists(child));
}


TEST(ChildProcess, ACancelledTokenEndsTheChildAtOnceFromAnotherThread) {
    CancellationSource source;
    ChildProcessResult result;
    // The delay leaves the shell time to print its id, which is read from the output at the end.
    std::thread canceller([&source] {
        std::this_thread::sleep_for(300ms);
        source.cancel();
    });
    auto elapsed = timed([&] {
        result = runChildProcess("/bin/sh", {"-c", "echo $$; exec sleep 10"},
                                 {.timeLimit = 20s, .terminationGrace = 1s}, source.token());
    });
    canceller.join();
    EXPECT_TRUE(result.cancelled);
    EXPECT_FALSE(result.timedOut);
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.signal, SIGTERM);
    EXPECT_LT(elapsed, 5s); // long before the time limit
    EXPECT_FALSE(processExists(std::stoi(result.standardOutput)));

    // Already cancelled: nothing is started.
    auto refused = runChildProcess("/bin/sh", {"-c", "exit 0"}, {}, source.token());
    // The script would have exited with 0 at once, so an empty exit code shows that it did not
    // run.
    EXPECT_TRUE(refused.cancelled);
    EXPECT_FALSE(refused.exitCode);
    EXPECT_FALSE(refused.succeeded());
}
// Each test gets its own new folder, removed with its contents afterwards; removal deletes links
// themselves, not their targets.
class BundleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the six X characters, so this must be a writable
        // array.
        char pattern[] = "/tmp/orvane-bundle-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }
    fs::path folder;
};

TEST_F(BundleTest, FindsOnlyFilesOfThatExactName) {
    // The stream is a temporary, so the file is written and closed by the end of the statement. It
    // gets no execute permission, and the lookup does not ask for one.
    std::ofstream(folder / "adb") << "#!/bin/sh\n";
    std::ofstream(folder / "tool.sh") << "";
    fs::create_directory(folder / "folder");
    fs::create_symlink(folder / "adb", folder / "linked");
    fs::create_symlink(folder / "missing", folder / "dangling");
    Bundle bundle(folder);

    EXPECT_EQ(bundle.resource("adb"), folder / "adb");
    // The link's own path comes back, not the path of its target.
    EXPECT_EQ(bundle.resource("linked"), folder / "linked");
    // "tool" must not match tool.sh, "folder" is a directory, and "dangling" is a link whose
    // target does not exist.
    for (const char* name : {"tool", "folder", "dangling", "absent", "", "..", "../adb"}) {
        EXPECT_FALSE(bundle.resource(name)) << name;
    }
}

TEST_F(BundleTest, TheMainBundleIsTheResourcesFolderBesideTheExecutable) {
    auto executable = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(Bundle::main().resourcesFolder(), executable.parent_path() / "resources");
}

} // namespace
} // namespace orvane::platform
