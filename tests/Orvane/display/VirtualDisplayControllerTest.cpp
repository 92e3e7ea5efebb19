/*
 * Tests how the virtual display controller makes a display, waits for it to settle and lets it go,
 * on the simulated server with a virtual clock. create() makes the display, and waitUntilSettled()
 * then watches what it reports until a usable size has held for half a second or ten seconds have
 * passed. The steps a new display goes through can be scripted on the server, which must be done
 * before create(). The tests compare end times, error texts and log lines, and the recorded switch
 * attempts where mirroring is involved.
 */
#include "Orvane/display/VirtualDisplayController.hpp"

#include "Orvane/display/DisplayConfigurator.hpp"
#include "Orvane/display/ModeCandidate.hpp"
#include "Platform/displays/SimulatedDisplayServer.hpp"
#include "TaskSupport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using platform::AppearanceStep;
using platform::Clock;
using platform::SimulatedDisplayServer;
using ::testing::ElementsAre;

// The real switch, with every attempt's time kept; it can be told to fail.
class RecordingMirroring final : public DisplayMirroring {
public:
    RecordingMirroring(platform::VirtualRuntime& runtime, SimulatedDisplayServer& server)
        : runtime_(runtime)
        , real_(server) {}
    std::uint32_t mirroredDisplay(std::uint32_t id) const override {
        return real_.mirroredDisplay(id);
    }
    bool switchToExtended(std::uint32_t id) override {
        // Kept before the answer is known, so refused attempts count too.
        attempts.push_back(runtime_.now(Clock::continuous));
        return refuse ? false : real_.switchToExtended(id);
    }
    std::vector<platform::ClockTime> attempts;
    // While this is set no switch reaches the server, so the display stays a mirror and
    // mirroredDisplay() keeps reporting that.
    bool refuse = false;

private:
    platform::VirtualRuntime& runtime_;
    SystemDisplayMirroring real_;
};

class VirtualDisplayControllerTest : public ::testing::Test {
protected:
    VirtualDisplayController make(bool displaySettingsOn = false) {
        return VirtualDisplayController(
            runtime, server, VirtualDisplayController::virtualDisplayClassPresent(server),
            mirroring, displaySettingsOn);
    }
    // The task holds a reference to the controller, which has to outlive it. Nothing has settled
    // on return; the caller moves the clock.
    std::shared_ptr<testing::TaskOutcome<std::uint32_t>> settle(VirtualDisplayController& c) {
        return testing::startOutcome<std::uint32_t>(
            runtime, [&c](platform::CancellationToken token) { return c.waitUntilSettled(token); });
    }
    platform::Duration since(platform::ClockTime start, platform::ClockTime end) {
        return end - start;
    }

    platform::VirtualRuntime runtime;
    SimulatedDisplayServer server{runtime, {SimulatedDisplayServer::defaultBuiltinScreen()}};
    RecordingMirroring mirroring{runtime, server};
    platform::LogCapture capture;
    // Good as a starting point just for tests that begin to settle before moving the clock; the
    // tests with several cases read the clock anew for each.
    const platform::ClockTime start = runtime.now(Clock::continuous);
};

TEST_F(VirtualDisplayControllerTest, DescriptorAndSettingsAsTheHostGivesThem) {
    const auto small = VirtualDisplayController::makeDescriptor(false);
    EXPECT_EQ(small.name, "Orvane");
    EXPECT_EQ(small.maxPixelsWide, 2960u);
    EXPECT_EQ(small.maxPixelsHigh, 1848u);
    EXPECT_EQ(small.sizeInMillimetres, (platform::DisplaySizeMillimetres{344, 215}));
    EXPECT_EQ(small.productID, 0x1234u);
    EXPECT_EQ(small.vendorID, 0x1AF1u);
    EXPECT_EQ(small.serialNumber, 1u);
    EXPECT_EQ(small.queueLabel, "com.orvane.mac.virtualdisplay");
    // The full mode list goes up to 3840 pixels in height, so the limit has to rise with it.
    // 2960×1848 is enough for the short list, whose largest mode is 2560×1600.
    EXPECT_EQ(VirtualDisplayController::makeDescriptor(true).maxPixelsHigh, 3840u);

    const auto three = VirtualDisplayController::makeSettings(false);
    EXPECT_TRUE(three.hiDPI);
    EXPECT_EQ(three.modes, (std::vector<platform::VirtualDisplayModeSpec>{
                               {2560, 1600, 60}, {2048, 1280, 60}, {1920, 1200, 60}}));
    const auto full = VirtualDisplayController::makeSettings(true);
    ASSERT_EQ(full.modes.size(), 34u);
    EXPECT_EQ(full.modes.front(), (platform::VirtualDisplayModeSpec{400, 640, 60}));
    EXPECT_EQ(full.modes.back(), (platform::VirtualDisplayModeSpec{3840, 2400, 60}));
}

TEST_F(VirtualDisplayControllerTest, CreateIsIdempotentAndRemoveLetsTheDisplayGo) {
    auto controller = make();
    controller.create();
    // A display is already held, so this makes no second one.
    controller.create();
    EXPECT_EQ(server.virtualDisplaysMade(), 1);
    // Copied here because the controller has no ID left to give after remove().
    const auto id = controller.currentDisplayID();
    ASSERT_TRUE(id);
    EXPECT_TRUE(server.isActive(*id));
    controller.remove();
    controller.remove();
    EXPECT_FALSE(controller.currentDisplayID());
    EXPECT_FALSE(server.isActive(*id));
}

TEST_F(VirtualDisplayControllerTest, TheDisplayLivesExactlyAsLongAsItsController) {
    std::uint32_t id = 0;
    {
        auto controller = make();
        controller.create();
        id = *controller.currentDisplayID();
        EXPECT_TRUE(server.isActive(id));
    }
    EXPECT_FALSE(server.isActive(id));
}

TEST_F(VirtualDisplayControllerTest, CreationFailures) {
    // One controller goes through all the failures, so a failed create() must also leave it able
    // to try again.
    auto controller = make();
    server.setVirtualDisplayClassPresent(false);
    try {
        controller.create();
        ADD_FAILURE();
    } catch (const VirtualDisplayError& error) {
        EXPECT_EQ(error, VirtualDisplayError::unsupported());
        EXPECT_EQ(error.description(), "Virtual displays aren’t supported on this computer (the "
                                       "display server can’t add one).");
    }
    EXPECT_FALSE(server.lastDescriptor()); // nothing was built
    server.setVirtualDisplayClassPresent(true);
    // Two different steps fail here, and the caller gets the same message for both. Neither may
    // leave a half-made display in the controller or in the server's list.
    for (auto fail : {&SimulatedDisplayServer::failNextVirtualDisplayInit,
                      &SimulatedDisplayServer::failNextApplySettings}) {
        (server.*fail)();
        try {
            controller.create();
            ADD_FAILURE();
        } catch (const VirtualDisplayError& error) {
            EXPECT_EQ(
                error.description(),
                "Couldn’t create the virtual display: the system rejected the display settings");
        }
        EXPECT_FALSE(controller.currentDisplayID());
        EXPECT_EQ(server.screens().size(), 1u);
    }
}

TEST_F(VirtualDisplayControllerTest, ASizeHeldFromTheFirstPollSettlesAtHalfASecond) {
    auto controller = make();
    controller.create();
    auto outcome = settle(controller);
    // The hold starts at the first poll, at 0 s, so the earliest end is 500 ms; a millisecond
    // before that the task is still waiting.
    runtime.advance(499ms);
    EXPECT_FALSE(outcome->done);
    runtime.advance(1ms);
    ASSERT_TRUE(outcome->value);
    EXPECT_EQ(outcome->value, controller.currentDisplayID());
    EXPECT_EQ(since(start, outcome->endedAt), 500ms);
    EXPECT_THAT(capture.messages("VirtualDisplay"),
                ElementsAre("display " + std::to_string(*outcome->value) +
                            " settled at 2560×1600 px after 0.5 seconds"));
}

TEST_F(VirtualDisplayControllerTest, AppearanceTimelinesRestartTheHold) {
    struct Case {
        const char* name;
        std::vector<AppearanceStep> steps;
        platform::Duration settledAfter;
    };
    // A new size starts the half second again: 300 + 500 = 800 ms. In the second case no usable
    // size is there until 500 ms, the delays of 0, 200 and 300 added up, and 500 ms of hold make
    // 1000.
    const std::vector<Case> cases = {
        {"a size, then another at 0.3 s",
         {AppearanceStep::withMode(0ms, 1024, 640, 2048, 1280),
          AppearanceStep::withMode(300ms, 2560, 1600, 2560, 1600)},
         800ms},
        {"no mode, a placeholder, then a mode",
         {AppearanceStep::noMode(0ms), AppearanceStep::placeholder(200ms),
          AppearanceStep::defaultMode(300ms)},
         1000ms},
    };
    for (const auto& c : cases) {
        auto controller = make();
        server.scriptNextAppearance(c.steps);
        controller.create();
        // The clock runs on from case to case, so each has its own start.
        const auto begun = runtime.now(Clock::continuous);
        auto outcome = settle(controller);
        runtime.advance(2s);
        ASSERT_TRUE(outcome->value) << c.name;
        EXPECT_EQ(since(begun, outcome->endedAt), c.settledAfter) << c.name;
    }
}

TEST_F(VirtualDisplayControllerTest, ADisplaySavedAsAMirrorIsSwitchedBack) {
    // A permanent configuration saved it as a mirror of the built-in screen.
    auto first = make();
    first.create();
    // Goes through a separate switch, not the recording one, so that the attempts list holds just
    // what the controller does.
    SystemDisplayMirroring(server).switchToExtended(*first.currentDisplayID());
    // The mirror is saved permanently while the first display exists. Removing that display and
    // making a new one is what brings the saved mirroring back.
    auto begun = server.beginConfiguration();
    server.configureMirror(*begun.configuration, *first.currentDisplayID(), 1);
    server.completeConfiguration(*begun.configuration, platform::ConfigureOption::permanently);
    first.remove();

    auto controller = make();
    controller.create();
    const auto id = *controller.currentDisplayID();
    EXPECT_EQ(server.mirrorsDisplay(id), 1u);
    auto outcome = settle(controller);
    runtime.advance(2s);
    ASSERT_TRUE(outcome->value);
    // One attempt, and not before 0.25 s: a mirror is given a moment before it is switched.
    EXPECT_THAT(mirroring.attempts, ElementsAre(start + 250ms));
    // Switched at 0.25 s, a size from 0.3 s, held until 0.8 s.
    EXPECT_EQ(since(start, outcome->endedAt), 800ms);
    EXPECT_EQ(capture.messages("VirtualDisplay").front(),
              "display " + std::to_string(id) +
                  " was saved as mirrored — switched it back to extended");
}

TEST_F(VirtualDisplayControllerTest, TheTenSecondLimitNamesWhatWasLastReported) {
    struct Case {
        const char* name;
        std::vector<AppearanceStep> steps;
        bool refuseSwitch;
        const char* report;
    };
    const std::vector<Case> cases = {
        {"a placeholder", {AppearanceStep::placeholder(0ms)}, false, "1×1 pixels"},
        {"no mode", {AppearanceStep::noMode(0ms)}, false, "no mode"},
        {"a mirror",
         {AppearanceStep::defaultMode(0ms), AppearanceStep::mirrorOf(0ms, 1)},
         true,
         "a mirror of another display that could not be switched back to extended"},
    };
    for (const auto& c : cases) {
        // Log lines and attempts of the case before would otherwise be counted in this one, and a
        // refusal would carry over.
        capture.clear();
        mirroring.attempts.clear();
        mirroring.refuse = c.refuseSwitch;
        auto controller = make();
        server.scriptNextAppearance(c.steps);
        controller.create();
        const auto id = *controller.currentDisplayID();
        const auto begun = runtime.now(Clock::continuous);
        auto outcome = settle(controller);
        runtime.advance(11s);
        const auto error = outcome->errorAs<VirtualDisplayError>();
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->description(),
                  std::string("Couldn’t create the virtual display: the virtual display did not "
                              "settle on a usable resolution in time (it reported ") +
                      c.report + ")");
        // The clock was moved 11 s, past the limit, but the error has to come at 10 s exactly.
        EXPECT_EQ(since(begun, outcome->endedAt), 10s) << c.name;
        EXPECT_EQ(capture.messages("VirtualDisplay").back(),
                  "display " + std::to_string(id) + " did not settle within 10.0 seconds; last " +
                      "reported " + c.report);
        // Attempts keep a distance of at least 250 ms, from the start to the first and from each
        // to the next, so a refused switch is not repeated in quick succession.
        if (c.refuseSwitch) {
            ASSERT_FALSE(mirroring.attempts.empty());
            EXPECT_GE(mirroring.attempts.front() - begun, 250ms);
            for (std::size_t i = 1; i < mirroring.attempts.size(); ++i) {
                EXPECT_GE(mirroring.attempts[i] - mirroring.attempts[i - 1], 250ms);
            }
        }
        // A failed settle leaves the display to the caller.
        EXPECT_TRUE(controller.currentDisplayID());
    }
}

TEST_F(VirtualDisplayControllerTest, WithoutADisplayTheWaitReportsNoMode) {
    auto controller = make();
    // Nothing was created, so the wait has no ID and logs 0. It still runs to the ten-second limit
    // instead of failing at once.
    auto outcome = settle(controller);
    runtime.advance(11s);
    EXPECT_THAT(capture.messages("VirtualDisplay"),
                ElementsAre("display 0 did not settle within 10.0 seconds; last reported no mode"));
}

TEST_F(VirtualDisplayControllerTest, CancellationReachesTheCallerUnchanged) {
    auto controller = make();
    controller.create();
    auto outcome = settle(controller);
    // Well inside the half-second hold, so the wait is still running when it is cancelled.
    runtime.advance(100ms);
    outcome->handle.cancel();
    // Delivers the cancellation without moving the clock. The caller gets a CancellationError and
    // not a VirtualDisplayError, so it can tell a cancelled wait from a failed one.
    runtime.runUntilIdle();
    EXPECT_TRUE(outcome->errorAs<platform::CancellationError>());
}

} // namespace
} // namespace orvane
