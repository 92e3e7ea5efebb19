/*
 * Checks that a live stream is paused before the computer sleeps and brought back after it wakes.
 * The policy's table is tested by itself first; the fixture then joins a real coordinator to a
 * fake host, a manual sleep and wake notifier, a manual network path and recorded notices. A test
 * announces sleep or wake, advances virtual time and reads the outcome from the host's state and
 * counters, the notices and the captured log. Time moves with the test's own calls, so retry times
 * can be compared exactly.
 */
#include "Orvane/host/SleepWakeCoordinator.hpp"

#include "Platform/runtime/VirtualRuntime.hpp"
#include "Platform/system/Log.hpp"

#include <deque>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdexcept>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using platform::Clock;
using platform::ManualNetworkPath;
using platform::ManualSleepWake;
using platform::RecordingUserNotifications;
using platform::VirtualRuntime;
using testing::ElementsAre;

// Plays the stream host with outcomes and durations set by the test. The coordinator's changes
// pass through setServingState and are kept in states, while a test that assigns state directly
// leaves no entry there.
class FakeStreamHost final : public SleepWakeHost {
public:
    explicit FakeStreamHost(VirtualRuntime& runtime)
        : runtime_(runtime) {}

    HostServingState servingState() const override { return state; }
    void setServingState(HostServingState value) override {
        state = value;
        states.push_back(value);
    }
    bool hasEncoder() const override { return encoder; }

    // Notes the time before waiting, so startTimes holds when attempts began, not when they ended.
    // The outcome is picked after the wait, which lets a test change it while a start is under
    // way. A throw leaves encoder and state as they were; success sets the encoder first and then
    // reports streaming.
    QCoro::Task<void> startForRecovery() override {
        startTimes.push_back(runtime_.now(Clock::media));
        if (startDuration > 0s) {
            co_await runtime_.sleep(startDuration, Clock::media);
        }
        bool succeeds = defaultStartSucceeds;
        // Scripted results are used up from the front, and once none are left defaultStartSucceeds
        // decides.
        if (!startResults.empty()) {
            succeeds = startResults.front();
            startResults.pop_front();
        }
        if (quitDuringStart) {
            // A cancellation has its own exception type, so the coordinator can tell a quit from a
            // start that failed.
            throw platform::CancellationError();
        }
        if (!succeeds) {
            throw std::runtime_error("the virtual display could not be created");
        }
        encoder = true;
        setServingState(HostServingState::streaming);
    }

    // Counts the call on entry but clears the encoder and goes idle after the wait, so a test can
    // see a stop that has begun and not yet ended. The later change from idle to pausedAsleep is
    // the coordinator's.
    QCoro::Task<void> stopForSleep() override {
        ++stops;
        if (stopDuration > 0s) {
            co_await runtime_.sleep(stopDuration, Clock::media);
        }
        encoder = false;
        setServingState(HostServingState::idle);
    }

    HostServingState state = HostServingState::idle;
    std::vector<HostServingState> states;
    bool encoder = false;
    bool defaultStartSucceeds = false;
    // The quit ends every start under way, as the stream host does.
    bool quitDuringStart = false;
    std::deque<bool> startResults;
    platform::Duration startDuration = 0s;
    platform::Duration stopDuration = 0s;
    std::vector<platform::ClockTime> startTimes;
    int stops = 0;

private:
    VirtualRuntime& runtime_;
};

TEST(RecoveryPolicy, FollowsItsTable) {
    using enum HostServingState;
    using enum RecoveryAction;
    const RecoveryPolicy policy;
    EXPECT_EQ(policy.willSleep(streaming), (RecoveryDecision{pause, pausedAsleep, 0}));
    EXPECT_EQ(policy.willSleep(recovering), (RecoveryDecision{pause, pausedAsleep, 0}));
    // States without a live session come back unchanged with no action, so a sleep does not turn
    // failed or idle into pausedAsleep.
    for (auto other : {idle, pausedAsleep, failed}) {
        EXPECT_EQ(policy.willSleep(other), (RecoveryDecision{none, other, 0}));
    }
    EXPECT_EQ(policy.didWake(true, pausedAsleep),
              (RecoveryDecision{attemptRecover, recovering, 0}));
    EXPECT_EQ(policy.didWake(false, idle), (RecoveryDecision{none, idle, 0}));

    struct Case {
        bool succeeded;
        bool pathUp;
        std::int64_t attempt;
        RecoveryDecision expected;
    };
    // A failure counts when the path is up, and the fifth one gives up: attempt 3 becomes 4 and
    // retries, attempt 4 becomes 5 and fails. With the path down attempt 4 stays 4 and retries. A
    // count already past the limit, such as 7, still ends in failed. Success keeps the count and
    // does not look at the path.
    const Case cases[] = {
        {true, true, 3, {notifyRecovered, streaming, 3}},
        {true, false, 0, {notifyRecovered, streaming, 0}},
        {false, true, 0, {scheduleRetry, recovering, 1}},
        {false, true, 3, {scheduleRetry, recovering, 4}},
        {false, true, 4, {notifyFailed, failed, 5}},
        {false, true, 7, {notifyFailed, failed, 8}},
        {false, false, 4, {scheduleRetry, recovering, 4}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(policy.afterAttempt(c.succeeded, c.pathUp, c.attempt, streaming), c.expected)
            << c.succeeded << c.pathUp << c.attempt;
    }
}

// Starts the coordinator in the constructor, so each test begins with sleep and network
// observation running. The coordinator is declared last and so is released before the host,
// notifier and path it works with.
class SleepWakeCoordinatorTest : public testing::Test {
protected:
    SleepWakeCoordinatorTest() {
        coordinator = SleepWakeCoordinator::make({runtime, host, notifier, path, notices});
        coordinator->start();
    }

    // Media seconds since the fixture's start.
    std::vector<double> startSeconds() const {
        // Tests may move origin to a later moment, and the seconds then count from there.
        std::vector<double> out;
        for (auto t : host.startTimes) {
            out.push_back(std::chrono::duration<double>(t - origin).count());
        }
        return out;
    }

    // Leaves the host as a finished pause does: pausedAsleep, no encoder, one stop counted. This
    // needs the default stopDuration of zero, because runUntilIdle is not asked to advance the
    // clock.
    void streamThenSleep() {
        host.state = HostServingState::streaming;
        host.encoder = true;
        notifier.announceSleep();
        runtime.runUntilIdle();
    }

    platform::LogCapture logs;
    VirtualRuntime runtime;
    // Initialised from runtime, so it has to stay declared below it.
    platform::ClockTime origin = runtime.now(Clock::media);
    FakeStreamHost host{runtime};
    ManualSleepWake notifier;
    ManualNetworkPath path;
    RecordingUserNotifications notices;
    std::shared_ptr<SleepWakeCoordinator> coordinator;
};

TEST_F(SleepWakeCoordinatorTest, PausesBeforeSleepAndLetsTheSystemSleepAfterwards) {
    EXPECT_TRUE(notifier.started);
    EXPECT_TRUE(path.started);
    host.state = HostServingState::streaming;
    host.stopDuration = 1s;
    notifier.announceSleep();
    // The stop takes 1 s: the hold is still kept at 0.5 s and is gone when looked at again at 1.5
    // s.
    EXPECT_FALSE(notifier.isHoldReleased());
    runtime.advance(500ms);
    EXPECT_FALSE(notifier.isHoldReleased()) << "the system waits for the session end";
    runtime.advance(1s);
    EXPECT_TRUE(notifier.isHoldReleased());
    EXPECT_EQ(host.stops, 1);
    EXPECT_EQ(host.state, HostServingState::pausedAsleep);
    EXPECT_TRUE(coordinator->wasStreaming());
    EXPECT_THAT(logs.messages("SleepWakeCoordinator"), ElementsAre("sleep: pausing active stream"));
}

TEST_F(SleepWakeCoordinatorTest, SleepWithoutALiveSessionPausesNothingAndWakeDoesNothing) {
    for (auto state :
         {HostServingState::idle, HostServingState::pausedAsleep, HostServingState::failed}) {
        host.state = state;
        // A leftover count shows that a sleep and wake put the attempts back to 0 even when there
        // is nothing to pause or recover.
        coordinator->setAttempt(3);
        notifier.announceSleep();
        EXPECT_TRUE(notifier.isHoldReleased());
        runtime.advance(10s);
        notifier.announceWake();
        runtime.advance(10s);
        EXPECT_EQ(host.state, state);
        EXPECT_EQ(coordinator->attempt(), 0);
    }
    EXPECT_EQ(host.stops, 0);
    EXPECT_TRUE(host.startTimes.empty());
    EXPECT_TRUE(notices.posted.empty());
}

TEST_F(SleepWakeCoordinatorTest, FiveFailuresWithThePathUpGiveUpWithOneNotice) {
    streamThenSleep();
    origin = runtime.now(Clock::media);
    notifier.announceWake();
    // Checked before time advances: the state turns to recovering within the announcement itself,
    // not at the first attempt.
    EXPECT_EQ(host.state, HostServingState::recovering);
    runtime.advance(60s);

    // The first attempt comes at the wake and the others 3 s after each failure. The fifth failure
    // reaches the limit, so no start follows at 15 s although the clock runs to 60 s.
    EXPECT_THAT(startSeconds(), ElementsAre(0.0, 3.0, 6.0, 9.0, 12.0));
    EXPECT_EQ(host.state, HostServingState::failed);
    EXPECT_EQ(coordinator->attempt(), 5);
    ASSERT_EQ(notices.posted.size(), 1u);
    EXPECT_EQ(notices.posted[0].title, "Orvane needs attention");
    EXPECT_EQ(notices.posted[0].body,
              "Streaming couldn't resume after waking. Open Orvane to retry.");
    const auto lines = logs.messages("SleepWakeCoordinator");
    EXPECT_EQ(lines.back(), "wake: recovery failed after 5 attempts");
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "wake: recreate attempt failed: the virtual display could not be created"),
              5);
}

TEST_F(SleepWakeCoordinatorTest, FailuresWhileThePathIsDownAreNotCounted) {
    streamThenSleep();
    path.satisfied = false;
    notifier.announceWake();
    // Starts fall at 0, 3 and so on up to 27 s, which makes ten; stopping at 29 s keeps clear of
    // the one due at 30 s.
    runtime.advance(29s);
    EXPECT_EQ(host.startTimes.size(), 10u);
    EXPECT_EQ(coordinator->attempt(), 0);
    EXPECT_EQ(host.state, HostServingState::recovering);
    EXPECT_TRUE(notices.posted.empty());

    path.satisfied = true;
    runtime.advance(60s);
    // The ten uncounted starts are followed by five counted ones, at 30, 33, 36, 39 and 42 s after
    // the wake.
    EXPECT_EQ(host.startTimes.size(), 15u);
    EXPECT_EQ(coordinator->attempt(), 5);
    EXPECT_EQ(host.state, HostServingState::failed);
    EXPECT_EQ(notices.posted.size(), 1u);
}

TEST_F(SleepWakeCoordinatorTest, SleepDuringRecoveryWaitsForTheAttemptThenPausesAgain) {
    streamThenSleep();
    host.startDuration = 2s;
    notifier.announceWake();
    runtime.advance(1s); // the first attempt is under way
    ASSERT_EQ(host.startTimes.size(), 1u);
    notifier.announceSleep();
    runtime.advance(500ms);
    // One stop is already counted from streamThenSleep. The attempt runs until 2 s after the wake
    // and the clock is at 1.5 s, so the second stop must not have begun.
    EXPECT_EQ(host.stops, 1) << "the pause waits for the attempt under way";
    EXPECT_FALSE(notifier.isHoldReleased());
    runtime.advance(2s);
    EXPECT_EQ(host.stops, 2);
    EXPECT_EQ(host.state, HostServingState::pausedAsleep);
    EXPECT_TRUE(notifier.isHoldReleased());
    runtime.advance(30s);
    EXPECT_EQ(host.startTimes.size(), 1u) << "the cancelled recovery tries no more";

    host.defaultStartSucceeds = true;
    notifier.announceWake();
    EXPECT_EQ(coordinator->attempt(), 0);
    // startDuration is still 2 s, so the new attempt needs this time to finish.
    runtime.advance(5s);
    EXPECT_EQ(host.state, HostServingState::streaming);
    ASSERT_EQ(notices.posted.size(), 1u);
    EXPECT_EQ(notices.posted[0].title, "Orvane reconnected");
    EXPECT_EQ(notices.posted[0].body, "Streaming resumed after your computer woke.");
}

TEST_F(SleepWakeCoordinatorTest, WakeBeforeThePauseHasEndedWaitsForIt) {
    host.state = HostServingState::streaming;
    host.stopDuration = 2s;
    host.defaultStartSucceeds = true;
    notifier.announceSleep();
    runtime.advance(500ms);
    // The pause still has 1.5 s to run. Starting now would let the stop end afterwards and clear
    // the new encoder, so the start has to wait for it.
    notifier.announceWake();
    runtime.advance(10s);
    EXPECT_EQ(host.startTimes.size(), 1u);
    EXPECT_EQ(host.state, HostServingState::streaming);
    // recovering at wake, idle and pausedAsleep as the pause ends, then the start.
    EXPECT_THAT(host.states,
                ElementsAre(HostServingState::recovering, HostServingState::idle,
                            HostServingState::pausedAsleep, HostServingState::streaming));
}

TEST_F(SleepWakeCoordinatorTest, AnEncoderThatStillRunsRecoversWithoutAStartAndLeavesRecovering) {
    streamThenSleep();
    // Set after the sleep, because stopForSleep clears it. With an encoder present the coordinator
    // makes no start, so it has to set streaming itself; otherwise the host would stay in
    // recovering.
    host.encoder = true; // the encoder survived the pause
    notifier.announceWake();
    runtime.advance(1s);
    EXPECT_TRUE(host.startTimes.empty());
    EXPECT_EQ(host.state, HostServingState::streaming);
    ASSERT_EQ(notices.posted.size(), 1u);
    EXPECT_EQ(notices.posted[0].title, "Orvane reconnected");
    EXPECT_EQ(logs.messages("SleepWakeCoordinator").back(), "wake: recovery succeeded");
}

TEST_F(SleepWakeCoordinatorTest, RetryAfterFailureStartsAFreshLoopAtOnce) {
    streamThenSleep();
    notifier.announceWake();
    runtime.advance(60s);
    ASSERT_EQ(host.state, HostServingState::failed);
    host.startTimes.clear();
    origin = runtime.now(Clock::media);

    // The finished loop left the count at 5, and the policy gives up on any counted failure from
    // there. From 0, the first failure makes 1 and leaves further tries.
    coordinator->setAttempt(0);
    coordinator->beginRecovery();
    EXPECT_EQ(host.state, HostServingState::recovering);
    runtime.runUntilIdle();
    EXPECT_THAT(startSeconds(), ElementsAre(0.0));
    EXPECT_EQ(coordinator->attempt(), 1);
}

TEST_F(SleepWakeCoordinatorTest, StopCancelsTheRecoveryAndTheObservation) {
    streamThenSleep();
    notifier.announceWake();
    runtime.runUntilIdle();
    coordinator->stop();
    // Long enough for ten more attempts at 3 s apart, so the single start shows that the pending
    // retry was cancelled.
    runtime.advance(30s);
    EXPECT_EQ(host.startTimes.size(), 1u);
    EXPECT_FALSE(notifier.started);
    EXPECT_FALSE(path.started);
}

TEST_F(SleepWakeCoordinatorTest, AQuitDuringARecoveryStartLogsNoError) {
    streamThenSleep();
    host.quitDuringStart = true;
    notifier.announceWake();
    runtime.runUntilIdle();
    coordinator->stop();
    runtime.advance(30s);
    EXPECT_EQ(logs.messages("SleepWakeCoordinator").back(),
              "wake: the recreate attempt was stopped");
    // Looks through the entries of all log categories, not just the coordinator's, for an error
    // level.
    for (const auto& entry : logs.entries()) {
        EXPECT_NE(entry.level, platform::LogLevel::error) << entry.message;
    }
}

TEST_F(SleepWakeCoordinatorTest, AFailedNoticeIsLogged) {
    notices.failure = "no notification server";
    streamThenSleep();
    host.defaultStartSucceeds = true;
    notifier.announceWake();
    runtime.advance(1s);
    // The start succeeds here, so the failure concerns the notice alone and comes as the last
    // line.
    EXPECT_EQ(logs.messages("SleepWakeCoordinator").back(),
              "recovery notification failed: no notification server");
}

} // namespace
} // namespace orvane
