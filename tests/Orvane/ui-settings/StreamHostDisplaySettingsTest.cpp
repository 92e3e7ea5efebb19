/*
 * Checks the factory that builds a display settings controller from a running StreamHost. The
 * fixture assembles a host from fakes, with the choices store as the one part that varies. The
 * tests then fire the hooks which the factory installs on the mode reconciler and the supervision,
 * or plug a screen into a simulated display server, and look at whether the controller's screen
 * list was read again.
 */
#include "Orvane/ui-settings/StreamHostDisplaySettings.hpp"

#include "Platform/displays/SimulatedDisplayServer.hpp"
#include "SettingsFakes.hpp"
#include "tests/Orvane/host/StreamHostFakes.hpp"
#include "tests/Orvane/link/StreamServerHarness.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using namespace testing::streamhost;
using testing::certificateA;
using testing::pairedDevice;
using testing::pairedWith;

const MacScreen mainScreen{1,          "6A1D4C2E-0000-4000-8000-000000000001",
                           "Built-in", Rect{0, 0, 1512, 982},
                           true,       ScreenFixedReason::main,
                           {}};

class SettingsFactoryTest : public testing::StreamServerHarness {
protected:
    // The store decides whether the factory can make a controller. The collaborators given as
    // nullptr are not needed here, and the display size is fixed at 2560 by 1600 for any display
    // id.
    std::shared_ptr<StreamHost> makeHost(std::shared_ptr<const TabletChoicesUpdating> store) {
        make(pairedWith({pairedDevice("tab", "Tab", certificateA)}, false));
        return StreamHost::make({
            .runtime = runtime,
            .virtualDisplay = display,
            .encoder = encoder,
            .server = server,
            .packetSink = std::make_shared<NullSink>(),
            .supervision = supervision,
            .input = input,
            .displaySize =
                [](std::uint32_t) {
                    return std::optional(PixelSize{2560, 1600});
                },
            .sleepSide = [](std::optional<std::uint32_t>) { return transport::HostSide::left; },
            .moveOverSnapshot = nullptr,
            .displaySettings = nullptr,
            .timing = nullptr,
            .screenArrangement = nullptr,
            .choicesStore = std::move(store),
            .anchorScreens = nullptr,
            .displayWaits = nullptr,
        });
    }

    // Comes before the fakes because their initialisers use it, and members are initialised in the
    // order they are declared.
    std::vector<std::string> events;
    FakeDisplay display{runtime, events};
    std::shared_ptr<FakeEncoding> encoder = std::make_shared<FakeEncoding>(runtime, events);
    std::shared_ptr<FakeSupervision> supervision = std::make_shared<FakeSupervision>(events);
    std::shared_ptr<FakeInput> input = std::make_shared<FakeInput>(events);
    std::shared_ptr<testing::FakeScreenReader> reader =
        std::make_shared<testing::FakeScreenReader>();
    testing::TemporaryChoicesFile file;
};

TEST_F(SettingsFactoryTest, NoneWithoutAChoicesStore) {
    auto host = makeHost(nullptr);
    EXPECT_EQ(makeDisplaySettingsController(*host, reader), nullptr);
    // Without a controller the factory must not leave a hook behind on the supervision either.
    EXPECT_FALSE(supervision->onOutsideEdit);
}

TEST_F(SettingsFactoryTest, HooksReloadTheControllerAndHoldItWeakly) {
    auto host = makeHost(file.store);
    int earlier = 0;
    // Installed before the factory runs, to show that the factory chains onto an existing hook
    // instead of replacing it.
    host->modeReconciler()->onConnectedDisplayChanged = [&earlier] { ++earlier; };
    auto controller = makeDisplaySettingsController(*host, reader);
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(controller->connection.get(), PanelConnection{PanelNotSharing{}});

    reader->all = {mainScreen};
    // One call must do two things: run the earlier hook, which takes the count to 1, and reload
    // the controller, which now finds one screen.
    host->modeReconciler()->onConnectedDisplayChanged();
    EXPECT_EQ(earlier, 1);
    EXPECT_EQ(controller->screens.get(), std::vector<MacScreen>{mainScreen});

    // Emptying the reader makes the second hook's reload visible, as the list goes from one screen
    // to none.
    reader->all.clear();
    ASSERT_TRUE(supervision->onOutsideEdit);
    supervision->onOutsideEdit("tab");
    EXPECT_TRUE(controller->screens.get().empty());

    // The hooks stay installed after this and are called once more. They must cope with the
    // controller being gone and still pass the call on, which takes `earlier` to 2.
    controller.reset();
    host->modeReconciler()->onConnectedDisplayChanged();
    supervision->onOutsideEdit("tab");
    EXPECT_EQ(earlier, 2);
    runtime.runUntilIdle();
}

TEST_F(SettingsFactoryTest, ReloadsOnScreenParameterChanges) {
    platform::SimulatedDisplayServer displays(runtime);
    auto host = makeHost(file.store);
    auto controller = makeDisplaySettingsController(*host, displays);
    ASSERT_NE(controller, nullptr);
    // An explicit reload with nothing plugged in gives an empty list, so the screen found later
    // must come from the change notice.
    controller->reload();
    EXPECT_TRUE(controller->screens.get().empty());

    platform::SimulatedDisplaySpec screen;
    screen.uuid = "6A1D4C2E-0000-4000-8000-000000000007";
    screen.name = "Desk";
    screen.modes = {platform::SimulatedModeSpec{1920, 1080, 1920, 1080}};
    // An index into `modes`, which has a single entry here.
    screen.currentMode = 0;
    screen.main = true;
    displays.plugIn(screen);
    // The test calls no reload after plugging in; running the runtime delivers the change and the
    // controller reads the screens itself.
    runtime.runUntilIdle();
    ASSERT_EQ(controller->screens.get().size(), 1u);
    EXPECT_EQ(controller->screens.get()[0].name, "Desk");
    EXPECT_EQ(controller->screens.get()[0].fixedReason, ScreenFixedReason::main);
}

} // namespace
} // namespace orvane
