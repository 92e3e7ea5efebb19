// The virtual display controller on each display service the host can run on: the simulated
// server and an X server (Xorg with the dummy driver, spare outputs and a growing screen).

#include "Orvane/display/DisplayConfigurator.hpp"
#include "Orvane/display/DisplayReconfigurationCoordinator.hpp"
#include "Orvane/display/VirtualDisplayController.hpp"
#include "Platform/displays/SimulatedDisplayServer.hpp"
#include "Platform/displays/X11DisplayServices.hpp"
#include "TaskSupport.hpp"
#include "tests/support/TestXServer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using platform::DisplayServices;
using platform::SimulatedDisplayServer;
using testing::TestXServer;

enum class Services { simulated, x11 };

// Runs the same tests on both services. SetUp() builds one of them and points services at it; the
// tests go through that pointer, and the owner of the other service stays null.
class VirtualDisplayControllerServicesTest : public ::testing::TestWithParam<Services> {
protected:
    // A machine without an X server skips the test; a server that starts but cannot be opened
    // fails it. In both cases the test body does not run, so it can rely on services being set.
    void SetUp() override {
        if (GetParam() == Services::simulated) {
            simulated = std::make_unique<SimulatedDisplayServer>(
                runtime, std::vector{SimulatedDisplayServer::defaultBuiltinScreen()});
            services = simulated.get();
        } else {
            server = TestXServer::start(TestXServer::Kind::xorgDummy);
            if (!server) {
                GTEST_SKIP() << "no X server: " << TestXServer::lastFailure();
            }
            std::string why;
            x11 = platform::X11DisplayServices::open(runtime, server->displayName(), &why);
            ASSERT_NE(x11, nullptr) << why;
            services = x11.get();
        }
        mirroring = std::make_unique<SystemDisplayMirroring>(*services);
    }

    VirtualDisplayController make(bool displaySettingsOn) {
        return VirtualDisplayController(
            runtime, *services, VirtualDisplayController::virtualDisplayClassPresent(*services),
            *mirroring, displaySettingsOn);
    }

    // The first call has no buffer and just gets the count; the second fills the list. Unfilled
    // entries stay 0 if the list became shorter between the calls.
    bool isActive(std::uint32_t id) {
        std::uint32_t count = 0;
        services->activeDisplayList(0, nullptr, &count);
        std::vector<platform::DisplayID> ids(count);
        services->activeDisplayList(count, ids.data(), &count);
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }

    platform::VirtualRuntime runtime;
    // Members are destroyed in reverse order: the mirroring first, then the display services, and
    // after them the X server they are connected to.
    std::unique_ptr<TestXServer> server;
    std::unique_ptr<SimulatedDisplayServer> simulated;
    std::unique_ptr<platform::X11DisplayServices> x11;
    DisplayServices* services = nullptr;
    std::unique_ptr<SystemDisplayMirroring> mirroring;
};

TEST_P(VirtualDisplayControllerServicesTest, ANewDisplaySettlesAtTheLargestListedMode) {
    struct Case {
        bool displaySettingsOn;
        std::int64_t width;
        std::int64_t height;
    };
    // The full list holds 2400×3840 and 3840×2400: the earlier of the two. An X server's new
    // display starts in the largest landscape mode up to 2560×1600 instead, so that the screen
    // does not grow into a tall strip before a tablet is admitted.
    const bool x11 = GetParam() == Services::x11;
    // 2400×3840 and 3840×2400 have the same 9,216,000 pixels, so their place in the list decides.
    // Each pass makes its own controller, whose end takes the display away before the next case.
    for (const auto& c :
         {Case{false, 2560, 1600}, x11 ? Case{true, 2560, 1600} : Case{true, 2400, 3840}}) {
        auto controller = make(c.displaySettingsOn);
        controller.create();
        auto outcome = testing::startOutcome<std::uint32_t>(
            runtime, [&controller](platform::CancellationToken token) {
                return controller.waitUntilSettled(token);
            });
        runtime.advance(2s);
        ASSERT_TRUE(outcome->value) << c.displaySettingsOn;
        const auto mode = services->currentMode(*outcome->value);
        ASSERT_TRUE(mode) << c.displaySettingsOn;
        EXPECT_EQ(mode->pixelWidth, c.width) << c.displaySettingsOn;
        EXPECT_EQ(mode->pixelHeight, c.height) << c.displaySettingsOn;
    }
}

TEST_P(VirtualDisplayControllerServicesTest, TheDisplayLivesAsLongAsTheControllerHoldsIt) {
    // Declared outside the block so that the last check can still ask about the display once the
    // controller is gone.
    std::uint32_t id = 0;
    {
        auto controller = make(true);
        controller.create();
        controller.create();
        id = *controller.currentDisplayID();
        EXPECT_TRUE(isActive(id));
        controller.remove();
        EXPECT_FALSE(isActive(id));
        // The controller can be used again after remove(). The ID is read anew, as the new display
        // need not have the old one.
        controller.create();
        id = *controller.currentDisplayID();
        EXPECT_TRUE(isActive(id));
    }
    EXPECT_FALSE(isActive(id));
}

// The display goes from under the stream (on an X server, with the server itself): display
// supervision stops the stream, and letting go of the display afterwards is harmless.
TEST_P(VirtualDisplayControllerServicesTest, ADisplayThatGoesMidStreamEndsTheStream) {
    auto controller = make(false);
    controller.create();
    auto settled = testing::startOutcome<std::uint32_t>(
        runtime, [&controller](platform::CancellationToken token) {
            return controller.waitUntilSettled(token);
        });
    runtime.advance(2s);
    ASSERT_TRUE(settled->value);
    auto supervision = DisplayReconfigurationCoordinator::make(
        runtime, *services, DisplayReconfigurationCoordinator::systemReadDisplay(*services),
        DisplayReconfigurationCoordinator::systemIsActive(*services));
    int stops = 0;
    // The stop action is in place before start(), so there is no moment when a lost display would
    // go uncounted.
    supervision->setStopPipeline([&stops]() -> QCoro::Task<void> {
        ++stops;
        co_return;
    });
    supervision->start(*settled->value);

    // The log is captured from before the display goes, or the message expected below could be
    // missed.
    platform::LogCapture log;
    if (simulated) {
        simulated->unplug(*settled->value);
    } else {
        server.reset();
    }
    // The deadline is in real time, since the loss of an X server is not driven by the virtual
    // clock. Each turn runs what is ready on the runtime until the stop action has been called.
    // After 20 s the loop gives up, and the count below fails the test instead of letting it hang.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (stops == 0 && std::chrono::steady_clock::now() < deadline) {
        runtime.runUntilIdle();
        std::this_thread::yield();
    }
    EXPECT_EQ(stops, 1);
    EXPECT_THAT(log.messages("DisplayReconfiguration"),
                ::testing::Contains("streamed display is gone — stopping the stream"));
    supervision->stop();
    controller.remove();
}

INSTANTIATE_TEST_SUITE_P(OnEachService, VirtualDisplayControllerServicesTest,
                         ::testing::Values(Services::simulated, Services::x11),
                         [](const auto& info) {
                             // The text becomes part of the test's name, so it must differ for
                             // each parameter and hold just letters, digits or underscores.
                             return info.param == Services::simulated ? "Simulated" : "X11";
                         });

} // namespace
} // namespace orvane
