/*
 * Checks when a software update may relaunch the application or show its alert while a streaming
 * session could be live. The tests call the delegate methods in place of the update framework, and
 * the controller either lets the work go ahead or keeps it in its deferred state. A later
 * releaseDeferredUpdate weighs that work against the session flag and the shell's active state: a
 * held relaunch runs its callback, a held alert starts a user check on the updater. The last two
 * tests check the liveness rule and the release rule without a controller.
 */
#include "Orvane/host/UpdateController.hpp"

#include "Platform/shell/RecordingApplicationShell.hpp"
#include "Platform/system/Log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvane {
namespace {

using platform::ActivationPolicy;
using testing::ElementsAre;

// An updater whose checks are recorded; the test plays the update framework's callbacks.
class ScriptedUpdater final : public platform::SoftwareUpdater {
public:
    bool automaticallyChecksForUpdates() const override { return automaticChecks; }
    bool canCheckForUpdates() const override { return canCheck; }
    // The two kinds are counted apart because they prove different paths: a background check
    // belongs to the launch, a user check to showing a held alert.
    void checkForUpdatesInBackground() override { ++backgroundChecks; }
    void checkForUpdates() override { ++userChecks; }

    bool automaticChecks = true;
    bool canCheck = true;
    int backgroundChecks = 0;
    int userChecks = 0;
};

class UpdateControllerTest : public testing::Test {
protected:
    UpdateControllerTest() {
        // Starting here means each test of this fixture begins after the launch check, with its
        // alert still pending.
        controller.startUpdater();
        delegate = &controller;
    }

    platform::LogCapture logs;
    platform::RecordingApplicationShell shell;
    std::shared_ptr<ScriptedUpdater> updater = std::make_shared<ScriptedUpdater>();
    int updatersMade = 0;
    bool sessionLive = false;
    // Declared after the shell, the updater and the flags it uses, so those are built before it
    // and outlive it. The factory returns the shared updater, which lets the test read the same
    // counters, and the session flag is read through a lambda, so a test can flip it at any
    // moment.
    UpdateController controller{[this](platform::SoftwareUpdaterDelegate&) {
                                    ++updatersMade;
                                    return updater;
                                },
                                [this] { return sessionLive; }, shell};
    platform::SoftwareUpdaterDelegate* delegate = nullptr;
};

TEST_F(UpdateControllerTest, StartsOnceWithABackgroundCheck) {
    // The constructor has already started the updater; this second start must neither make another
    // one nor check again.
    controller.startUpdater();
    EXPECT_EQ(updatersMade, 1);
    EXPECT_EQ(updater->backgroundChecks, 1);
    EXPECT_TRUE(controller.launchAlertPending());
    EXPECT_TRUE(controller.canCheckForUpdates());
    EXPECT_THAT(logs.messages("Update"), ElementsAre("launch update check started"));
    // A cycle that ends in an error also ends the wait for the launch alert.
    delegate->didFinishUpdateCycle(std::string("the feed could not be read"));
    EXPECT_FALSE(controller.launchAlertPending());
    EXPECT_TRUE(delegate->supportsGentleScheduledUpdateReminders());
}

TEST(UpdateControllerLaunch, ThePackageManagedUpdaterChecksNothing) {
    platform::LogCapture logs;
    platform::RecordingApplicationShell shell;
    UpdateController controller(
        platform::PackageManagedUpdater::factory(), [] { return false; }, shell);
    EXPECT_FALSE(controller.canCheckForUpdates()) << "no updater before the start";
    controller.startUpdater();
    // The updater now exists but refuses checks, so the false below comes from its answer and no
    // longer from its absence.
    EXPECT_NE(controller.updaterController(), nullptr);
    EXPECT_FALSE(controller.canCheckForUpdates());
    EXPECT_FALSE(controller.launchAlertPending());
    EXPECT_THAT(logs.messages("Update"),
                ElementsAre("automatic update checks are off; no launch check"));
}

TEST_F(UpdateControllerTest, ARelaunchReadyWhileStreamingWaitsForTheSessionToEnd) {
    sessionLive = true;
    int relaunches = 0;
    EXPECT_TRUE(delegate->shouldPostponeRelaunch([&] { ++relaunches; }));
    EXPECT_TRUE(controller.updateOwnsRestart());
    controller.releaseDeferredUpdate();
    EXPECT_EQ(relaunches, 0);

    // A second postponement replaces the first.
    int laterRelaunches = 0;
    EXPECT_TRUE(delegate->shouldPostponeRelaunch([&] { ++laterRelaunches; }));

    sessionLive = false;
    controller.releaseDeferredUpdate();
    EXPECT_EQ(relaunches, 0);
    EXPECT_EQ(laterRelaunches, 1);
    EXPECT_TRUE(controller.relaunchingForUpdate());
    // The update owns the restart before and after the handover: first while the callback is held,
    // then because the relaunch is under way.
    EXPECT_TRUE(controller.updateOwnsRestart());
    controller.releaseDeferredUpdate();
    EXPECT_EQ(laterRelaunches, 1) << "handed out once";
}

TEST_F(UpdateControllerTest, ARelaunchWithoutASessionGoesAhead) {
    EXPECT_FALSE(controller.updateOwnsRestart());
    // False lets the relaunch continue at once with nothing held, and the restart still counts as
    // the update's.
    EXPECT_FALSE(delegate->shouldPostponeRelaunch([] {}));
    EXPECT_TRUE(controller.relaunchingForUpdate());
    EXPECT_TRUE(controller.updateOwnsRestart());
}

TEST_F(UpdateControllerTest, InstallOnQuitOwnsTheRestart) {
    // No relaunch is postponed or announced in this test, so the noted install on quit is enough
    // by itself to own the restart.
    EXPECT_FALSE(delegate->willInstallUpdateOnQuit([] {}));
    EXPECT_TRUE(controller.installsOnQuit());
    EXPECT_TRUE(controller.updateOwnsRestart());
}

TEST_F(UpdateControllerTest, AnAlertAfterTheLaunchCheckIsShownOnceTheSessionEnds) {
    sessionLive = true;
    // Even the argument true does not get an alert past a live session; without one, it is
    // accepted in the next test.
    EXPECT_FALSE(delegate->shouldShowScheduledUpdate(true));
    // False means the updater does not show the alert itself, so the controller holds it. The
    // launch alert was still pending, so this hold does not wait for activation, and the pending
    // mark is used up.
    delegate->willShowUpdate(false);
    EXPECT_TRUE(controller.deferred().isPresentationHeld);
    EXPECT_FALSE(controller.deferred().presentationWaitsForActivation);
    EXPECT_FALSE(controller.launchAlertPending());
    controller.releaseDeferredUpdate();
    EXPECT_EQ(updater->userChecks, 0);

    sessionLive = false; // not active, but it followed the launch check
    controller.releaseDeferredUpdate();
    EXPECT_EQ(updater->userChecks, 1);
    EXPECT_FALSE(controller.deferred().isPresentationHeld);
    EXPECT_EQ(logs.messages("Update").back(), "showing the held-back update alert");
}

TEST_F(UpdateControllerTest, ALaterAlertWaitsForTheApplicationToBeActive) {
    // Ends the launch cycle first, so the alert below counts as a later one and has to wait for
    // activation.
    delegate->didFinishUpdateCycle(std::nullopt);
    shell.policy = ActivationPolicy::regular; // a window is open
    EXPECT_FALSE(delegate->shouldShowScheduledUpdate(false));
    EXPECT_TRUE(delegate->shouldShowScheduledUpdate(true));
    // Of the three combinations tried, only the regular policy with false is refused; passing true
    // or switching to accessory lets the alert through.
    shell.policy = ActivationPolicy::accessory;
    EXPECT_TRUE(delegate->shouldShowScheduledUpdate(false));

    delegate->willShowUpdate(false);
    EXPECT_TRUE(controller.deferred().presentationWaitsForActivation);
    EXPECT_EQ(logs.messages("Update").back(), "update alert held back until no session is live");
    // No session is live, so the inactive application is what keeps the count at 0. Setting it
    // active is the one change before the next release brings it to 1.
    controller.releaseDeferredUpdate();
    EXPECT_EQ(updater->userChecks, 0);
    shell.active = true;
    controller.releaseDeferredUpdate();
    EXPECT_EQ(updater->userChecks, 1);
}

TEST_F(UpdateControllerTest, AnAlertTheUpdaterShowsItselfOrTheUserAttendedToIsNotHeld) {
    delegate->willShowUpdate(true);
    EXPECT_FALSE(controller.deferred().isPresentationHeld);
    delegate->willShowUpdate(false);
    // User attention and the end of the update session each clear a hold, so a new one is set up
    // before each of them.
    delegate->didReceiveUserAttention();
    EXPECT_FALSE(controller.deferred().isPresentationHeld);
    delegate->willShowUpdate(false);
    delegate->willFinishUpdateSession();
    EXPECT_FALSE(controller.deferred().isPresentationHeld);
    // With no session and an active application, a leftover hold would be released here; the count
    // of 0 shows none remained.
    shell.active = true;
    controller.releaseDeferredUpdate();
    EXPECT_EQ(updater->userChecks, 0);
}

TEST(UpdateControllerSession, PausedAndRecoveringCountAsLiveButFailedDoesNot) {
    using enum HostServingState;
    for (auto state : {streaming, pausedAsleep, recovering}) {
        EXPECT_TRUE(sessionCountsAsLive(false, false, state));
    }
    // These states are not live by themselves, but either flag alone makes them count as live.
    for (auto state : {idle, failed}) {
        EXPECT_FALSE(sessionCountsAsLive(false, false, state));
        EXPECT_TRUE(sessionCountsAsLive(true, false, state));
        EXPECT_TRUE(sessionCountsAsLive(false, true, state));
    }
}

TEST(DeferredUpdate, ReleaseRule) {
    int relaunches = 0;
    // Starts with a relaunch and an alert both held, the alert waiting for activation. The first
    // argument of release says whether a session is live, the second whether the application is
    // active.
    DeferredUpdate held{[&] { ++relaunches; }, true, true};
    EXPECT_TRUE(std::holds_alternative<NoHeldUpdateWork>(held.release(true, true)));
    // One release hands out one piece of work. The relaunch goes first and needs no active
    // application; repeating (false, false) then gives nothing because the alert still waits. Then
    // (false, true) frees the alert, and a repeat finds nothing left.
    auto first = held.release(false, false);
    ASSERT_TRUE(std::holds_alternative<RunHeldRelaunch>(first));
    // The callback is handed to the caller to run, and the held copy is emptied so it cannot be
    // handed out twice.
    std::get<RunHeldRelaunch>(first).relaunch();
    EXPECT_EQ(relaunches, 1);
    EXPECT_FALSE(held.heldRelaunch);
    EXPECT_TRUE(std::holds_alternative<NoHeldUpdateWork>(held.release(false, false)));
    EXPECT_TRUE(std::holds_alternative<ShowHeldAlert>(held.release(false, true)));
    EXPECT_FALSE(held.isPresentationHeld);
    EXPECT_TRUE(std::holds_alternative<NoHeldUpdateWork>(held.release(false, true)));
}

} // namespace
} // namespace orvane
