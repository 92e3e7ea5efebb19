// The coordinator on the real runtime and logind's announcements, against a fake logind on a
// private bus: the system's sleep waits until the session has ended.

#include "Orvane/host/SleepWakeCoordinator.hpp"
#include "Platform/runtime/QtRuntime.hpp"
#include "tests/support/PrivateBus.hpp"
#include "tests/support/QtTestSupport.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using testsupport::runUntil;

// Holds the session end open until the test resolves stopGate, so the order can be checked on a
// real runtime without relying on durations. It begins as streaming, which makes the first sleep
// announcement pause it, and it never reports an encoder, so a wake has to call startForRecovery.
class GatedStreamHost final : public SleepWakeHost {
public:
    explicit GatedStreamHost(platform::Runtime& runtime)
        : stopGate(runtime) {}

    HostServingState servingState() const override { return state; }
    void setServingState(HostServingState value) override { state = value; }
    bool hasEncoder() const override { return false; }
    QCoro::Task<void> startForRecovery() override {
        ++starts;
        state = HostServingState::streaming;
        co_return;
    }
    QCoro::Task<void> stopForSleep() override {
        // Set before the wait, so the test knows the stop has reached the gate.
        stopStarted = true;
        co_await stopGate;
        state = HostServingState::idle;
    }

    HostServingState state = HostServingState::streaming;
    platform::Completion<void> stopGate;
    bool stopStarted = false;
    int starts = 0;
};

// WithApplication is a base class and is therefore set up before bus and runtime and torn down
// after them.
class SleepWakeOnLogind : public testing::Test, private testsupport::WithApplication {
protected:
    // Asks the fake logind how many inhibitors are held; a reply without arguments reads as 0.
    int heldInhibitors() {
        return bus.control(QStringLiteral("HeldInhibitors")).arguments().value(0).toInt();
    }

    testsupport::PrivateBus bus;
    platform::QtRuntime runtime;
};

TEST_F(SleepWakeOnLogind, TheSystemSleepsOnlyOnceTheSessionHasEnded) {
    if (!bus.isRunning()) {
        GTEST_SKIP() << "dbus-daemon could not be started (install the package dbus-daemon)";
    }
    ASSERT_TRUE(bus.startFakeServices());
    GatedStreamHost host(runtime);
    platform::LogindSleepWakeNotifier notifier(bus.address());
    platform::ManualNetworkPath path;
    platform::RecordingUserNotifications notices;
    auto coordinator = SleepWakeCoordinator::make({runtime, host, notifier, path, notices});
    coordinator->start();
    // The inhibitor is taken at start, before a sleep is announced, because logind waits just for
    // those already held.
    EXPECT_EQ(heldInhibitors(), 1);

    // In logind's signal, true comes before the sleep and false after the wake.
    bus.control(QStringLiteral("EmitPrepareForSleep"), {true});
    ASSERT_TRUE(runUntil([&] { return host.stopStarted; }));
    EXPECT_EQ(heldInhibitors(), 1) << "the session end is still under way";
    host.stopGate.resolve();
    ASSERT_TRUE(runUntil([&] { return host.state == HostServingState::pausedAsleep; }));
    EXPECT_EQ(heldInhibitors(), 0);

    bus.control(QStringLiteral("EmitPrepareForSleep"), {false});
    // Waits for the notice, not the state, since the notice marks the recovery as complete.
    ASSERT_TRUE(runUntil([&] { return !notices.posted.empty(); }));
    EXPECT_EQ(host.starts, 1);
    EXPECT_EQ(host.state, HostServingState::streaming);
    EXPECT_EQ(notices.posted[0].title, "Orvane reconnected");
    EXPECT_EQ(heldInhibitors(), 1) << "ready for the next sleep";
    coordinator->stop();
}

} // namespace
} // namespace orvane
