// The popover's state rows from the host state: the pill, the power control and its caption, and
// the tablet area, for each serving state, permission and tablet; and the name of the latest
// paired tablet.

#include "Orvane/ui-main/MenuBarState.hpp"

#include "Orvane/host/SystemPermissions.hpp"
#include "Platform/system/MemoryUserDefaults.hpp"
#include "Platform/system/PrivacyPermissions.hpp"
#include "tests/Orvane/link/StreamServerHarness.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using testing::certificateA;
using testing::pairedDevice;
using testing::pairedWith;

// A stream host whose state is whatever the test last assigned. Starting and stopping finish
// without touching it, so no transition can disturb the row under test.
class SteadyHost final : public HostStateStreamHost {
public:
    HostServingState servingState() const override { return state; }
    bool hasEncoder() const override { return encoder; }
    std::uint64_t abandonedEncoders() const override { return 0; }
    QCoro::Task<void> start(VideoCodec) override { co_return; }
    QCoro::Task<void> stop(StreamStopReason) override { co_return; }

    HostServingState state = HostServingState::idle;
    bool encoder = false;
};

// Starts the server with one trusted tablet, "Tab", known by certificateA. A test that connects
// with that certificate is therefore already paired.
class MenuBarStateTest : public testing::StreamServerHarness {
protected:
    MenuBarStateTest() { makeAndStart(pairedWith({pairedDevice("tab", "Tab", certificateA)})); }

    // Builds a model over the fixture's own host, server and permissions. The send statistics
    // always claim a connection at 60 frames, yet the rows without a tablet expect connected to be
    // false, so that flag must not be taken from them.
    std::shared_ptr<HostStateModel> makeModel() {
        return HostStateModel::make({
            .runtime = runtime,
            .streamHost = host,
            .server = server,
            .sendStats = [] { return SendStatsSnapshot{.connected = true, .currentFps = 60}; },
            .forwardState = [] { return ForwardState::noDevice; },
            .canCheckForUpdates = [] { return false; },
            .updateOwnsRestart = [] { return false; },
            .releaseDeferredUpdate = [] {},
            .restartRecovery = [] {},
            .firstRunDefaults = defaults,
            .authorization = systemScreenRecordingAuthorization(permissions),
            .inputAuthorization = systemAccessibilityAuthorization(permissions),
            .preferredLanguage = [] { return std::string("en"); },
            .relaunch = std::nullopt,
        });
    }

    SteadyHost host;
    // Shared by the screen recording and accessibility authorizations, so a test changes what the
    // model is granted by setting a field here.
    std::shared_ptr<platform::SimulatedPrivacyPermissions> permissions =
        std::make_shared<platform::SimulatedPrivacyPermissions>();
    platform::MemoryUserDefaults defaults;
};

TEST_F(MenuBarStateTest, EachStateRowSetsThePillThePowerControlAndTheTabletArea) {
    // One row of the table: the inputs from screenRecording to paired, then the expected pill,
    // power control and tablet area.
    struct Case {
        const char* name;
        bool screenRecording;
        HostServingState state;
        bool encoder;
        // Passed straight to menuBarState rather than read from the server's store, which is why a
        // row can have nothing paired while the server still trusts "Tab".
        std::optional<std::string> paired;
        MenuBarCopy pill;
        const char* title;
        const char* caption;
        bool enabled;
        TabletArea area;
    };
    const std::optional<std::string> none;
    const std::optional<std::string> tab = "Tab";
    // The first row has a paired tablet and still expects no tablet area, so a missing permission
    // outranks pairing. Of the two idle rows, only the paired name differs, and it changes both
    // the caption and the area.
    const Case cases[] = {
        {"no permission", false, HostServingState::idle, false, tab,
         MenuBarCopy::pillNeedsPermission, "Start", "Unavailable until permission is on", false,
         TabletArea::none},
        {"idle, nothing paired", true, HostServingState::idle, false, none, MenuBarCopy::pillIdle,
         "Start", "Waiting for a tablet", true, TabletArea::addFirstTablet},
        {"idle, paired", true, HostServingState::idle, false, tab, MenuBarCopy::pillIdle, "Start",
         "Idle", true, TabletArea::modules},
        {"listening", true, HostServingState::streaming, true, tab, MenuBarCopy::pillListening,
         "Stop", "Listening", true, TabletArea::modules},
        {"paused", true, HostServingState::pausedAsleep, false, tab, MenuBarCopy::pillPaused,
         "Start", "Paused (asleep)", true, TabletArea::modules},
        {"recovering", true, HostServingState::recovering, false, tab, MenuBarCopy::pillRecovering,
         "Recovering…", "Recovering…", false, TabletArea::modules},
        {"failed", true, HostServingState::failed, false, tab, MenuBarCopy::pillError, "Retry",
         "Recovery failed", true, TabletArea::modules},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        permissions->screenRecording = c.screenRecording;
        host.state = c.state;
        host.encoder = c.encoder;
        // The inputs are set first and each row gets a new model, so nothing one row left behind
        // can reach the next.
        const auto model = makeModel();
        const MenuBarState state = menuBarState(*model, c.paired, "en");
        EXPECT_EQ(state.pill.word, c.pill);
        EXPECT_EQ(state.powerTitle, c.title);
        EXPECT_EQ(state.caption, c.caption);
        EXPECT_EQ(state.powerEnabled, c.enabled);
        EXPECT_EQ(state.tabletArea, c.area);
        EXPECT_FALSE(state.connected);
        // The tablet and connection texts are checked just for rows that show the modules. With
        // nobody connected, the name falls back to the paired one and there is no facts line.
        if (c.area == TabletArea::modules) {
            EXPECT_EQ(state.tabletName, "Tab");
            EXPECT_EQ(state.tabletDetail, "Paired · not connected");
            EXPECT_EQ(state.connectionTitle, "None yet");
            EXPECT_EQ(state.connectionDetail, "Plug in USB or join Wi-Fi");
            EXPECT_EQ(state.factsLine, std::nullopt);
        }
    }
}

TEST_F(MenuBarStateTest, AConnectedTabletIsNamedAsItReportsItselfWithItsLinkAndFacts) {
    // These are the same host values as in the "listening" row above; the connected tablet alone
    // turns the pill from listening to live.
    host.state = HostServingState::streaming;
    host.encoder = true;
    const auto model = makeModel();
    // The connection comes from the loopback address, and the title expected below is "USB cable"
    // even though makeModel reports no forwarded device.
    auto tablet = connect(certificateA, std::nullopt,
                          platform::Endpoint{platform::Endpoint::HostKind::ipv4, "127.0.0.1", 4});
    // The tablet introduces itself under a different name from its paired one, so the test can
    // tell which of the two is displayed.
    deliver(tablet, {testing::negotiatedFeatures(),
                     testing::identity("tab", "Tab on the desk", certificateA)});
    server->sendEffectiveMode(ticket(), testing::modeFor(7, 1, 1));
    // The tick follows the messages and the mode, so the model is brought up to date with them
    // before the state is derived.
    model->tick();

    const MenuBarState state = menuBarState(*model, std::string("Tab"), "en");
    EXPECT_EQ(state.pill.word, MenuBarCopy::pillLive);
    EXPECT_EQ(state.powerTitle, "Stop");
    EXPECT_TRUE(state.connected);
    // The paired name "Tab" was passed in as well; the name the tablet reports takes precedence
    // while it is connected.
    EXPECT_EQ(state.tabletName, "Tab on the desk");
    EXPECT_EQ(state.tabletDetail, std::nullopt);
    EXPECT_EQ(state.connectionSymbol, "cable.connector");
    EXPECT_EQ(state.connectionTitle, "USB cable");
    EXPECT_EQ(state.connectionDetail, "Extended display");
    // This must be an ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(state.factsLine.has_value());
    EXPECT_NE(state.factsLine->find("H.264"), std::string::npos) << *state.factsLine;
}

// Idle and asleep both lead to a start. Recovering leads to no action, which agrees with the
// disabled control in the table above.
TEST(MenuBarPower, ThePressFollowsTheServingState) {
    EXPECT_EQ(powerAction(HostServingState::idle), PowerAction::start);
    EXPECT_EQ(powerAction(HostServingState::pausedAsleep), PowerAction::start);
    EXPECT_EQ(powerAction(HostServingState::streaming), PowerAction::stop);
    EXPECT_EQ(powerAction(HostServingState::failed), PowerAction::retry);
    EXPECT_EQ(powerAction(HostServingState::recovering), PowerAction::none);
}

TEST(MenuBarPairedName, TheLatestPairingNamesTheTabletAndTheFirstOfATieWins) {
    // An empty store gives no name rather than an empty string; menuBarState takes that as nothing
    // paired and offers to add the first tablet.
    EXPECT_EQ(latestPairedTabletName(TrustedDeviceStore({})), std::nullopt);
    // The last argument is the pairing time. "First" has the lowest identifier but the oldest
    // time, 100, so choosing by identifier alone would return the wrong tablet.
    const TrustedDeviceStore store({pairedDevice("b", "Second", certificateA, 200),
                                    pairedDevice("a", "First", certificateA, 100),
                                    pairedDevice("c", "Third", certificateA, 200)});
    // "Second" and "Third" were paired at the same instant; the sort puts "b" first.
    EXPECT_EQ(latestPairedTabletName(store), "Second");
    EXPECT_EQ(latestPairedTabletName(TrustedDeviceStore({pairedDevice("a", "Only", certificateA)})),
              "Only");
}

} // namespace
} // namespace orvane
