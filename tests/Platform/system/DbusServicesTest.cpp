// Notices and sleep announcements against fake desktop services on a private bus, and the
// paths where no service answers.

#include "Platform/system/Log.hpp"
#include "Platform/system/SleepWakeNotifier.hpp"
#include "Platform/system/UserNotifications.hpp"
#include "tests/support/PrivateBus.hpp"
#include "tests/support/QtTestSupport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvane::platform {
namespace {

using testing::ElementsAre;
using testsupport::PrivateBus;
using testsupport::runUntil;

// The socket's folder does not exist, so connecting to this address fails without any daemon being
// involved.
constexpr const char* unreachableBus = "unix:path=/nonexistent/orvane-test-bus";

// Each test has its own bus, so notices and inhibitor counts start afresh. The application base is
// constructed before the bus member and destroyed after it. A skip in SetUp keeps the test body
// from running.
class DbusTest : public testing::Test, public testsupport::WithApplication {
protected:
    void SetUp() override {
        if (!bus.isRunning()) {
            GTEST_SKIP() << "dbus-daemon could not be started (install the package dbus-daemon)";
        }
    }

    // A reply without arguments yields an empty list here, as value(0) then gives an invalid
    // variant.
    QStringList noticesSeen() {
        return bus.control(QStringLiteral("Notices")).arguments().value(0).toStringList();
    }
    int controlInt(const char* method) {
        return bus.control(QString::fromLatin1(method)).arguments().value(0).toInt();
    }

    PrivateBus bus;
};

// Posts and waits for the completion; its error, or nothing.
std::optional<std::string> post(UserNotificationCenter& center, UserNotice notice) {
    // A separate flag is needed because an empty error means success and so cannot also mean that
    // the completion is still to come. The wait runs until the callback, which writes to these
    // locals, has been called.
    bool done = false;
    std::optional<std::string> error;
    center.add(std::move(notice), [&](std::optional<std::string> e) {
        error = std::move(e);
        done = true;
    });
    EXPECT_TRUE(runUntil([&] { return done; }));
    return error;
}

// The server announces body-markup, so a name containing markup has to be escaped to be shown as
// typed: <, > and & become entities, while the quotes stay as they are.
TEST_F(DbusTest, NoticesReachTheServerWithTheNameShownLiterally) {
    ASSERT_TRUE(bus.startFakeServices({QStringLiteral("--capabilities=body,body-markup")}));
    bool active = false;
    // The callback reads the variable by reference, so changing it later affects the same center.
    FreedesktopNotifications center(
        "Orvane", [&] { return active; }, bus.address());
    EXPECT_FALSE(
        post(center, {makeNoticeIdentifier(), "Orvane", "Blocked “<a href=\"x\">T&C</a>”"}));

    active = true; // not presented while the user is in the application
    // A notice held back because the user is active still completes without an error. Only the
    // list of seen notices, with its single entry, shows that it was not sent.
    EXPECT_FALSE(post(center, {makeNoticeIdentifier(), "Orvane", "not shown"}));
    EXPECT_THAT(noticesSeen(), ElementsAre(QStringLiteral(
                                   "Orvane|Blocked “&lt;a href=\"x\"&gt;T&amp;C&lt;/a&gt;”")));
}

TEST_F(DbusTest, AServerWithoutMarkupGetsTheBodyAsItIs) {
    // Without body-markup the server would show entities literally, so the same kind of characters
    // must arrive unescaped.
    ASSERT_TRUE(bus.startFakeServices({QStringLiteral("--capabilities=body")}));
    FreedesktopNotifications center(
        "Orvane", [] { return false; }, bus.address());
    EXPECT_FALSE(post(center, {makeNoticeIdentifier(), "Orvane reconnected", "<b>&"}));
    EXPECT_FALSE(post(center, {makeNoticeIdentifier(), "Orvane", "again"}));
    // The list is in the order of posting, and the second notice shows that the center can be used
    // again after the first.
    EXPECT_THAT(noticesSeen(), ElementsAre(QStringLiteral("Orvane reconnected|<b>&"),
                                           QStringLiteral("Orvane|again")));
}

TEST_F(DbusTest, NoNotificationServerIsAFailure) {
    // The bus itself works here and only the notification service is absent, so the failure comes
    // from the call and names the service.
    ASSERT_TRUE(bus.startFakeServices({QStringLiteral("--no-notifications")}));
    FreedesktopNotifications center(
        "Orvane", [] { return false; }, bus.address());
    auto error = post(center, {makeNoticeIdentifier(), "Orvane", "Hello"});
    ASSERT_TRUE(error);
    EXPECT_THAT(*error, testing::HasSubstr("org.freedesktop.Notifications"));
}

// This test needs no dbus-daemon and therefore does without the fixture, which would skip it where
// none can be started. It has to ask for the application itself.
TEST(DbusWithoutBus, NoticesFailAndSleepIsNotObserved) {
    testsupport::testApplication();
    LogCapture logs;
    FreedesktopNotifications center(
        "Orvane", [] { return false; }, unreachableBus);
    auto error = post(center, {makeNoticeIdentifier(), "Orvane", "Hello"});
    ASSERT_TRUE(error);
    EXPECT_THAT(*error, testing::StartsWith("no session bus: "));

    bool ok = false;
    // Authorization succeeds even without a bus; only posting a notice reports the missing
    // connection.
    center.requestAuthorization([&](std::optional<std::string> e) { ok = !e; });
    EXPECT_TRUE(runUntil([&] { return ok; }));

    LogindSleepWakeNotifier notifier(unreachableBus);
    // Starting without a reachable bus is not an error for the caller: no inhibitor is held, and
    // one log message says so.
    notifier.start({});
    EXPECT_FALSE(notifier.holdsInhibitor());
    EXPECT_THAT(logs.messages("SleepWake"),
                ElementsAre("sleep and wake are not observed: systemd-logind is not available"));
}

// The bus answers but has no logind on it, and the outcome is the same as with no bus at all: no
// inhibitor and the same message.
TEST_F(DbusTest, WithoutLogindSleepIsNotObserved) {
    ASSERT_TRUE(bus.startFakeServices({QStringLiteral("--no-logind")}));
    LogCapture logs;
    LogindSleepWakeNotifier notifier(bus.address());
    notifier.start({});
    EXPECT_FALSE(notifier.holdsInhibitor());
    EXPECT_THAT(logs.messages("SleepWake"),
                ElementsAre("sleep and wake are not observed: systemd-logind is not available"));
}

// Follows one inhibitor through a full cycle: taken at start, handed to the hold when sleep is
// announced, let go by the hold, taken anew on wake and let go by stop. The counts come from the
// fake service, so they show what the system would see and not only what the notifier believes.
TEST_F(DbusTest, SleepWaitsForTheHoldAndWakeTakesTheInhibitorAgain) {
    ASSERT_TRUE(bus.startFakeServices());
    std::shared_ptr<SleepHold> hold;
    int wakes = 0;
    LogindSleepWakeNotifier notifier(bus.address());
    // Keeping the hold beyond the callback is what delays the sleep; the test decides when to
    // release it.
    notifier.start({.willSleep = [&](std::shared_ptr<SleepHold> h) { hold = std::move(h); },
                    .didWake = [&] { ++wakes; }});
    EXPECT_TRUE(notifier.holdsInhibitor());
    EXPECT_EQ(controlInt("InhibitCalls"), 1);
    EXPECT_EQ(controlInt("HeldInhibitors"), 1);

    // logind sends PrepareForSleep with true before the system sleeps and with false after it has
    // woken.
    bus.control(QStringLiteral("EmitPrepareForSleep"), {true});
    ASSERT_TRUE(runUntil([&] { return hold != nullptr; }));
    EXPECT_FALSE(notifier.holdsInhibitor()) << "the hold owns it now";
    EXPECT_EQ(controlInt("HeldInhibitors"), 1) << "the system still waits";
    hold->release();
    // release() lets go at once, although the test still keeps the hold object itself.
    EXPECT_EQ(controlInt("HeldInhibitors"), 0);

    bus.control(QStringLiteral("EmitPrepareForSleep"), {false});
    ASSERT_TRUE(runUntil([&] { return wakes == 1; }));
    // The inhibitor released for the sleep is spent, so waking makes a second Inhibit call: two
    // calls in all, one inhibitor held.
    EXPECT_EQ(controlInt("InhibitCalls"), 2);
    EXPECT_EQ(controlInt("HeldInhibitors"), 1);

    notifier.stop();
    // stop() gives up the inhibitor taken on wake, so a stopped notifier no longer delays a sleep.
    EXPECT_EQ(controlInt("HeldInhibitors"), 0);
    bus.control(QStringLiteral("EmitPrepareForSleep"), {true});
    testsupport::runFor(std::chrono::milliseconds(50));
    EXPECT_EQ(hold.use_count(), 1) << "no announcement after stop";
}

} // namespace
} // namespace orvane::platform
