/*
 * Runs the coordinator against a scripted adb on virtual time and compares the adb command lines,
 * in order, with the state it reports. The fixture first scripts an empty device list; a test then
 * scripts its own answers, calls start() for the first poll and nextPoll() for later ones, and
 * reads the calls, the observed states and the log. Taking the calls also clears them, so an
 * expectation covers only what ran since the last take. The parser is tested on plain strings, the
 * process runner on real child processes under wall-clock limits, and the last test uses the real
 * adb.
 */
#include "Orvane/link/UsbForwardCoordinator.hpp"

#include "FakeAdb.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"
#include "Platform/system/Log.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::addRule;
using testing::Arguments;
using testing::deviceList;
using testing::devicesCall;
using testing::FakeAdb;
using testing::removeRule;

// The flag is independent of the serial: with U unauthorized and A ready the result is {"A",
// true}, so a ready device is chosen even while another one is unauthorized. Emulator and network
// serials are passed over although their state is "device".
TEST(UsbForwardParseDevices, ChoosesTheFirstReadyDeviceOnTheCable) {
    struct Case {
        const char* name;
        std::string output;
        ParsedDevices expected;
    };
    // A device line counts only after a header line, so "A\tdevice" alone yields nothing. The
    // fields are split at tabs and then trimmed: "  A \t\t device  " gives A, but "A device" has
    // no tab and is skipped. The state must match as a whole, so "device usb:1-1" is not ready.
    const std::vector<Case> cases = {
        {"one device", deviceList({{"A", "device"}}), {"A", false}},
        {"two devices: the first listed",
         deviceList({{"B", "device"}, {"A", "device"}}),
         {"B", false}},
        {"an unauthorized one before a ready one",
         deviceList({{"U", "unauthorized"}, {"A", "device"}}),
         {"A", true}},
        {"only unauthorized", deviceList({{"U", "unauthorized"}}), {std::nullopt, true}},
        {"emulator and network devices",
         deviceList({{"emulator-5554", "device"}, {"192.168.1.20:5555", "device"}}),
         {std::nullopt, false}},
        {"other states",
         deviceList({{"A", "offline"}, {"B", "no permissions"}}),
         {std::nullopt, false}},
        {"header only", "List of devices attached\n\n", {std::nullopt, false}},
        {"empty", "", {std::nullopt, false}},
        {"a device line without a header", "A\tdevice\n", {std::nullopt, false}},
        {"a line without a tab", "List of devices attached\nA device\n", {std::nullopt, false}},
        {"spaces and tabs around the fields",
         "List of devices attached\n  A \t\t device  \n",
         {"A", false}},
        {"blank lines between", "List of devices attached\n\n\nA\tdevice\n\n", {"A", false}},
        {"text after the state is another state",
         "List\nA\tdevice usb:1-1\n",
         {std::nullopt, false}},
    };
    // A non-fatal check with the case name lets the remaining rows run after one has failed.
    for (const auto& c : cases) {
        EXPECT_EQ(UsbForwardCoordinator::parseDevices(c.output), c.expected) << c.name;
    }
}

class UsbForwardTest : public ::testing::Test {
protected:
    // Gives the first poll a valid answer with no device in it; a later respond() for the same
    // call replaces it.
    void SetUp() override { adb.respond(devicesCall(), deviceList({})); }

    // A coordinator over the fake adb of the resources folder, started and polled once.
    void start(std::optional<AdbRunner> runner = std::nullopt) {
        // bundledAdbRunner() itself returns an optional, which is passed on as it is.
        if (!runner) {
            runner = UsbForwardCoordinator::bundledAdbRunner(adb.bundle());
        }
        // Two ports mean that every complete installation or removal is two adb calls, 9000 before
        // 9001. The observer is added before start(), so the state assigned by the first poll is
        // recorded too.
        coordinator = UsbForwardCoordinator::make(runtime, {9000, 9001}, std::move(runner));
        coordinator->addStateObserver([this](ForwardState state) { observed.push_back(state); });
        coordinator->start();
        runtime.runUntilIdle();
    }
    // Lets the next poll run (two seconds after the last one ended).
    void nextPoll() { runtime.advance(UsbForwardCoordinator::pollInterval); }

    // Empties the record after copying it, so the next expectation does not see these calls again.
    std::vector<Arguments> takeCalls() {
        auto calls = adb.calls();
        adb.clearCalls();
        return calls;
    }

    // Only changes the scripted answer; the coordinator notices it at its next poll.
    void devices(const std::vector<std::pair<std::string, std::string>>& list) {
        adb.respond(devicesCall(), deviceList(list));
    }

    // Forwarding on `serial`, with the calls of getting there taken.
    void forwardingOn(const std::string& serial) {
        devices({{serial, "device"}});
        // A running coordinator needs just one more poll to see the device. Without one, start()
        // creates it and does the first poll.
        if (coordinator) {
            nextPoll();
        } else {
            start();
        }
        // A fatal failure here leaves this helper but not the test that called it.
        ASSERT_EQ(coordinator->state(), ForwardState::forwarding);
        takeCalls();
        // The states and log lines of the setup are dropped as well, so tests can compare whole
        // lists with what happens afterwards.
        observed.clear();
        log.clear();
    }

    // Members are destroyed in reverse order, so the runtime outlives the fixture's reference to
    // the coordinator that was made on it.
    platform::VirtualRuntime runtime;
    FakeAdb adb;
    platform::LogCapture log;
    std::shared_ptr<UsbForwardCoordinator> coordinator;
    // Holds one entry for each time the coordinator assigns its state, including repeats of the
    // same value.
    std::vector<ForwardState> observed;
};

TEST_F(UsbForwardTest, AddsOneRulePerPortForANewDeviceAndKeepsThem) {
    devices({{"A", "device"}, {"B", "device"}});
    start();
    // B is ready as well but gets no rule: only the first ready device in the list is served.
    EXPECT_EQ(takeCalls(),
              (std::vector<Arguments>{devicesCall(), addRule("A", 9000), addRule("A", 9001)}));
    EXPECT_EQ(coordinator->state(), ForwardState::forwarding);
    EXPECT_EQ(coordinator->forwardedSerial(), "A");

    // The same device again: nothing more to install, but every poll assigns the state.
    nextPoll();
    nextPoll();
    EXPECT_EQ(takeCalls(), (std::vector<Arguments>{devicesCall(), devicesCall()}));
    // Three polls have run, one in start() and two here, and each reported forwarding. Observers
    // hear of assignments, not just of changes.
    EXPECT_EQ(observed, (std::vector<ForwardState>(3, ForwardState::forwarding)));
}

TEST_F(UsbForwardTest, ANewSerialMovesTheRulesFromTheOldOne) {
    forwardingOn("A");
    devices({{"B", "device"}});
    nextPoll();
    // The removals go to A, the recorded serial, although the list no longer names it, and they
    // come before the first rule for B.
    EXPECT_EQ(takeCalls(),
              (std::vector<Arguments>{devicesCall(), removeRule("A", 9000), removeRule("A", 9001),
                                      addRule("B", 9000), addRule("B", 9001)}));
    EXPECT_EQ(coordinator->forwardedSerial(), "B");
    // The move reports forwarding once; no noDevice appears between the two devices.
    EXPECT_EQ(observed, (std::vector<ForwardState>{ForwardState::forwarding}));
}

TEST_F(UsbForwardTest, AFailedRuleTakesBackEveryRuleOfThatInstallation) {
    forwardingOn("A");
    devices({{"B", "device"}});
    // The first rule for B succeeds and the second exits with 1, which leaves an installation half
    // done.
    adb.respond(addRule("B", 9001), "", 1, "error: more than one device/emulator\n");
    nextPoll();
    // Both ports are taken back from B, including 9001, whose rule has just failed to be added.
    EXPECT_EQ(takeCalls(),
              (std::vector<Arguments>{devicesCall(), removeRule("A", 9000), removeRule("A", 9001),
                                      addRule("B", 9000), addRule("B", 9001), removeRule("B", 9000),
                                      removeRule("B", 9001)}));
    // A failed installation assigns neither the serial nor the state, so both keep the values of
    // the last successful poll and the observer stays silent.
    EXPECT_EQ(coordinator->forwardedSerial(), "A");
    EXPECT_EQ(coordinator->state(), ForwardState::forwarding);
    EXPECT_TRUE(observed.empty());
    EXPECT_EQ(log.messages("UsbForward"),
              (std::vector<std::string>{"adb exited 1 for `-s B reverse tcp:9001 tcp:9001`: "
                                        "error: more than one device/emulator"}));

    // The next poll tries again; nothing is recorded to remove first.
    adb.forget(addRule("B", 9001));
    // With the scripted failure gone the same poll succeeds. The calls go straight to the rules
    // for B: those of A were already removed and those of B taken back.
    nextPoll();
    EXPECT_EQ(takeCalls(),
              (std::vector<Arguments>{devicesCall(), addRule("B", 9000), addRule("B", 9001)}));
    EXPECT_EQ(coordinator->forwardedSerial(), "B");
}

TEST_F(UsbForwardTest, UnpluggingKeepsTheRulesUntilTheDeviceComesBack) {
    forwardingOn("A");
    devices({});
    nextPoll();
    EXPECT_EQ(takeCalls(), (std::vector<Arguments>{devicesCall()}));
    EXPECT_EQ(coordinator->state(), ForwardState::noDevice);
    // The public serial is cleared, but the coordinator still remembers that A had rules, as the
    // removals after the return show.
    EXPECT_EQ(coordinator->forwardedSerial(), std::nullopt);

    devices({{"A", "device"}});
    nextPoll();
    // A device that was away is installed anew even under the same serial: one list, two removals
    // and two additions. A device that never left the list costs only the `devices` call.
    EXPECT_EQ(takeCalls(),
              (std::vector<Arguments>{devicesCall(), removeRule("A", 9000), removeRule("A", 9001),
                                      addRule("A", 9000), addRule("A", 9001)}));
    EXPECT_EQ(coordinator->state(), ForwardState::forwarding);
}

TEST_F(UsbForwardTest, TheDeviceListDecidesTheState) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> devices;
        ForwardState expected;
    };
    for (const auto& c : std::vector<Case>{
             {"only unauthorized", {{"U", "unauthorized"}}, ForwardState::unauthorized},
             {"unauthorized and ready",
              {{"U", "unauthorized"}, {"A", "device"}},
              ForwardState::forwarding},
             {"emulator and network serials",
              {{"emulator-5554", "device"}, {"10.0.0.2:5555", "device"}},
              ForwardState::noDevice},
             {"nothing", {}, ForwardState::noDevice},
         }) {
        SCOPED_TRACE(c.name);
        // The old coordinator goes before the record is cleared, so nothing it does can count
        // towards the next case.
        coordinator.reset();
        adb.clearCalls();
        devices(c.devices);
        start();
        EXPECT_EQ(coordinator->state(), c.expected);
        bool forwarding = c.expected == ForwardState::forwarding;
        // Three calls are the list and one rule for each of the two ports; one call is the list
        // alone.
        EXPECT_EQ(takeCalls().size(), forwarding ? 3u : 1u);
    }
}

TEST_F(UsbForwardTest, AFailedDeviceListChangesNothing) {
    forwardingOn("A");
    // A failed run is not an empty list: an empty list would lead to noDevice, while this leaves
    // state and serial as they were. The error text is logged without its surrounding white space.
    adb.respond(devicesCall(), "", 1, "  error: protocol fault\n");
    nextPoll();
    EXPECT_EQ(coordinator->state(), ForwardState::forwarding);
    EXPECT_EQ(coordinator->forwardedSerial(), "A");
    EXPECT_TRUE(observed.empty());
    EXPECT_EQ(log.messages("UsbForward"),
              (std::vector<std::string>{"adb exited 1 for `devices`: error: protocol fault"}));
    // Standard output that is not UTF-8 counts as a failed run, silently.
    adb.script(devicesCall(), "printf 'List of devices attached\\nA\\377\\tdevice\\n'");
    // The octal escape 377 in the script is the byte 0xFF, which cannot occur in UTF-8. The script
    // does not fail otherwise, so it is the output that makes the poll count for nothing.
    log.clear();
    nextPoll();
    EXPECT_TRUE(observed.empty());
    EXPECT_TRUE(log.messages("UsbForward").empty());
}

TEST_F(UsbForwardTest, StopRemovesTheRulesAndEndsThePolling) {
    forwardingOn("A");
    coordinator->stop();
    // The runtime is not run between stop() and this check, so the removals must have finished
    // before stop() returned.
    EXPECT_EQ(takeCalls(), (std::vector<Arguments>{removeRule("A", 9000), removeRule("A", 9001)}));
    EXPECT_EQ(coordinator->state(), ForwardState::noDevice);
    EXPECT_EQ(coordinator->forwardedSerial(), std::nullopt);
    EXPECT_EQ(observed, (std::vector<ForwardState>{ForwardState::noDevice}));
    // Ten seconds would be time for several polls at the two-second interval.
    runtime.advance(10s);
    EXPECT_TRUE(takeCalls().empty());

    // Stopped twice: nothing recorded, nothing to remove.
    coordinator->stop();
    EXPECT_TRUE(takeCalls().empty());
}

TEST_F(UsbForwardTest, RunsAdbOffTheMainThreadExceptForTheRemovalsOfStop) {
    auto bundled = UsbForwardCoordinator::bundledAdbRunner(adb.bundle());
    ASSERT_TRUE(bundled);
    std::vector<bool> onMain;
    // Wraps the bundled runner, so adb answers as usual while the thread of each call is noted.
    start([&, bundled](const Arguments& arguments) {
        onMain.push_back(runtime.isMainThread());
        return (*bundled)(arguments);
    });
    devices({{"A", "device"}});
    nextPoll();
    // Four calls: the list in start(), which is still empty, then the list and two rules in the
    // next poll.
    EXPECT_EQ(onMain, (std::vector<bool>{false, false, false, false}));
    onMain.clear();
    coordinator->stop();
    // Stopping waits for its two removals on the calling thread, so they are done when it returns.
    EXPECT_EQ(onMain, (std::vector<bool>{true, true}));
}

TEST_F(UsbForwardTest, AStopDuringAnInstallationLeavesNoRuleAndNoForwarding) {
    auto bundled = UsbForwardCoordinator::bundledAdbRunner(adb.bundle());
    ASSERT_TRUE(bundled);
    devices({{"A", "device"}});
    // The stop is posted instead of called because the runner works off the main thread, while the
    // coordinator is stopped on it.
    start([this, bundled](const Arguments& arguments) {
        if (arguments == addRule("A", 9000)) {
            // The application quits while adb is adding the first rule.
            runtime.post([this] { coordinator->stop(); });
        }
        return (*bundled)(arguments);
    });
    // The stop does not cut the installation short: 9001 is still added, and then both rules are
    // removed exactly once.
    EXPECT_EQ(takeCalls(),
              (std::vector<Arguments>{devicesCall(), addRule("A", 9000), addRule("A", 9001),
                                      removeRule("A", 9000), removeRule("A", 9001)}));
    EXPECT_EQ(coordinator->state(), ForwardState::noDevice);
    EXPECT_EQ(coordinator->forwardedSerial(), std::nullopt);
    // The finished installation must not report forwarding after the stop; the observer sees
    // noDevice alone.
    EXPECT_EQ(observed, (std::vector<ForwardState>{ForwardState::noDevice}));
    runtime.advance(10s);
    EXPECT_TRUE(takeCalls().empty());
}

TEST_F(UsbForwardTest, StartingTwiceRunsOnePollLoop) {
    start();
    coordinator->start();
    runtime.runUntilIdle();
    // A second loop would show up as a second `devices` call, either here or after the next
    // interval.
    EXPECT_EQ(takeCalls().size(), 1u);
    nextPoll();
    EXPECT_EQ(takeCalls().size(), 1u);
}

TEST_F(UsbForwardTest, WithoutTheBundledAdbNothingPolls) {
    EXPECT_FALSE(
        UsbForwardCoordinator::bundledAdbRunner(platform::Bundle(adb.resources() / "none")));
    // Without a runner the coordinator can still be made, started and stopped. Starting assigns
    // noDevice once, logs the reason and begins no loop.
    coordinator = UsbForwardCoordinator::make(runtime, {9000, 9001}, std::nullopt);
    coordinator->addStateObserver([this](ForwardState state) { observed.push_back(state); });
    coordinator->start();
    runtime.advance(10s);
    EXPECT_FALSE(coordinator->isPolling());
    EXPECT_EQ(observed, (std::vector<ForwardState>{ForwardState::noDevice}));
    EXPECT_EQ(log.messages("UsbForward"),
              (std::vector<std::string>{"Bundled adb binary not found; staying in .noDevice."}));
    coordinator->stop();
    EXPECT_EQ(coordinator->state(), ForwardState::noDevice);
    EXPECT_TRUE(adb.calls().empty());
}

// ---- The runner -----------------------------------------------------------------------------

class AdbRunnerTest : public ::testing::Test {
protected:
    // These tests call the runner directly, without a coordinator or runtime. A call blocks until
    // the child has ended and yields its standard output, or nullopt when the run failed.
    FakeAdb adb;
    platform::LogCapture log;
};

TEST_F(AdbRunnerTest, ALaunchFailureIsLoggedWithPrivateDetails) {
    auto run = UsbForwardCoordinator::adbRunner("/nonexistent/adb");
    EXPECT_EQ(run({"devices"}), std::nullopt);
    auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].category, "UsbForward");
    EXPECT_EQ(entries[0].level, platform::LogLevel::error);
    // The full message names the arguments and the system error; the redacted form hides both and
    // keeps only the fixed text.
    EXPECT_EQ(entries[0].message, "adb launch failed (devices): No such file or directory");
    EXPECT_EQ(entries[0].redactedMessage, "adb launch failed (<private>): <private>");
}

TEST_F(AdbRunnerTest, AHungAdbIsKilledAfterItsLimit) {
    // Ignores SIGTERM, so only SIGKILL ends it.
    adb.script(devicesCall(), "trap '' TERM; exec sleep 30");
    // The child ignores SIGTERM, and an ignored signal stays ignored across exec. The limits add
    // up to about 1.3 seconds (1 s, then 200 ms, then 100 ms), well under the bound of 3 seconds,
    // whereas waiting for the sleep would take 30.
    auto run = UsbForwardCoordinator::adbRunner(
        adb.program(), {.timeLimit = 1s, .terminationGrace = 200ms, .drainAfterExit = 100ms});
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(devicesCall()), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(log.messages("UsbForward"),
              (std::vector<std::string>{"adb timed out after 1s for `devices`; terminated"}));
}

TEST_F(AdbRunnerTest, ALongDeviceListAndAGrandchildHoldingThePipeAreFine) {
    std::string longList = "List of devices attached\n";
    // 100,000 bytes exceed the usual 64 KiB capacity of a Linux pipe. The child can finish only if
    // the runner reads while it is still running; waiting for the exit first would block both.
    for (int index = 0; longList.size() < 100'000; ++index) {
        longList += "serial-" + std::to_string(index) + "\toffline\n";
    }
    adb.respond(devicesCall(), longList);
    auto run = UsbForwardCoordinator::adbRunner(adb.program());
    EXPECT_EQ(run(devicesCall()), longList);

    // A server daemon started by adb may keep the output pipe open long after adb has exited.
    adb.script(devicesCall(), "sleep 5 & echo $! > \"$here/grandchild\"; printf 'List\\n'");
    // The background sleep holds the pipe for 5 seconds, so a runner that waits for the end of the
    // stream would miss the 2-second bound.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(devicesCall()), "List\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    std::ifstream pidFile(adb.resources() / "grandchild");
    pid_t grandchild = 0;
    pidFile >> grandchild;
    // Guards the kill below: a process id of 0 would signal the whole process group of the test.
    ASSERT_GT(grandchild, 0);
    ::kill(grandchild, SIGKILL);
}

// The real adb of the Debian package: it lists no device here (or whatever is attached) and
// exits 0. A private server port keeps it away from any adb server already running.
TEST(AdbSmoke, TheRealAdbListsDevicesThroughTheRunner) {
    std::string program = ORVANE_REAL_ADB;
    if (program.empty()) {
        GTEST_SKIP() << "adb is not installed (Debian package adb)";
    }
    // Gives a port from 20000 to 39999, for example 32345 for process 12345, so test processes
    // running side by side seldom share one.
    std::string port = std::to_string(20000 + ::getpid() % 20000);
    ::setenv("ANDROID_ADB_SERVER_PORT", port.c_str(), 1);
    auto run = UsbForwardCoordinator::adbRunner(program);
    auto output = run({"devices"});
    // Runs while the variable is still set, since adb finds its server through it, and before the
    // assertion, so that a failed list leaves no server behind.
    platform::runChildProcess(program, {"kill-server"});
    ::unsetenv("ANDROID_ADB_SERVER_PORT");
    ASSERT_TRUE(output);
    EXPECT_TRUE(output->starts_with("List of devices attached")) << *output;
    // Whatever is attached, the list parses.
    (void)UsbForwardCoordinator::parseDevices(*output);
}

} // namespace
} // namespace orvane
