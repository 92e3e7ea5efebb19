/*
 * Runs a DisplayConfigurator against a simulated server with three screens and checks both its
 * answers and the steps it asks for. The server writes each configuration step to a journal, so a
 * test clears the journal, makes a call and compares the exact sequence: begin, configure, then
 * complete or cancel. The captured log tells why a call was refused. Display ids follow the order
 * of the fixture's list, so A is 1, the main display B is 2 and C is 3. The mirroring test at the
 * end uses the same server through SystemDisplayMirroring.
 */
#include "Orvane/display/DisplayConfigurator.hpp"

#include "Orvane/shared/ScreenMeasurement.hpp"
#include "Platform/displays/SimulatedDisplayServer.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"
#include "Platform/system/Log.hpp"

#include <cmath>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits>

namespace orvane {
namespace {

using platform::DisplayError;
using platform::SimulatedDisplayServer;
using Step = SimulatedDisplayServer::Step;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds screens that differ only in UUID, position and main flag. In the mode list the 120 Hz
// entry stands before its 60 Hz twin, so a test can tell by the refresh rate which one was picked.
// The 1024×640 entry has false as its sixth value, which makes it unusable.
platform::SimulatedDisplaySpec display(std::string uuid, std::int32_t x, bool main = false) {
    platform::SimulatedDisplaySpec spec;
    spec.uuid = std::move(uuid);
    spec.name = "Screen";
    spec.sizeInMillimetres = {518, 324};
    // 1280×800 at 2560×1600 twice (60 and 120 Hz) and a plain 1920×1200.
    spec.modes = {{1920, 1200, 1920, 1200, 60, true, false},
                  {1280, 800, 2560, 1600, 120, true, false},
                  {1280, 800, 2560, 1600, 60, true, false},
                  {1024, 640, 1024, 640, 60, false, false},
                  {960, 600, 960, 600, 60, true, true}};
    // Mode 0 is 1920×1200, so screens at x -1920, 0 and 1920 stand side by side without gap or
    // overlap.
    spec.currentMode = 0;
    spec.x = x;
    spec.main = main;
    return spec;
}

// The order of the members matters: the server takes the runtime and the configurator takes the
// server, and members are built in the order they are declared.
class DisplayConfiguratorTest : public ::testing::Test {
protected:
    std::vector<std::string> logged() { return capture.messages("DisplayConfigurator"); }

    platform::VirtualRuntime runtime;
    // Three displays; the main one is listed second.
    SimulatedDisplayServer server{runtime,
                                  {display("A", -1920), display("B", 0, true), display("C", 1920)}};
    DisplayConfigurator configurator{server};
    platform::LogCapture capture;
};

// A RealMode holds point and pixel sizes but no refresh rate, so the two 1280×800 entries become
// one. With the unusable mode dropped, five entries leave three. An unknown display gives an empty
// set, not an error.
TEST_F(DisplayConfiguratorTest, RealModesCollapseRefreshRatesAndKeepOnlyUsableModes) {
    const RealModes modes = configurator.realModes(1);
    EXPECT_EQ(modes.listed, (std::set<RealMode>{{{1920, 1200}, {1920, 1200}},
                                                {{1280, 800}, {2560, 1600}},
                                                {{960, 600}, {960, 600}}}));
    EXPECT_TRUE(configurator.realModes(99).listed.empty());
}

// The server gives the angle as a double, while the state holds whole degrees. A display whose
// angle or mode cannot be used has no state at all, so callers must test the result before they
// read it.
TEST_F(DisplayConfiguratorTest, ReadStateRoundsTheRotationAndRefusesNonsense) {
    EXPECT_EQ(configurator.readState(2), (DisplayState{{{1920, 1200}, {1920, 1200}}, {0, 0}, 0}));
    server.rotate(3, 270.0000001);
    EXPECT_EQ(configurator.readState(3)->rotationDegrees, 270);
    // Halves round away from zero: -0.5 gives -1, where rounding half to even would give 0.
    server.rotate(3, -0.5);
    EXPECT_EQ(configurator.readState(3)->rotationDegrees, -1);
    server.rotate(3, std::numeric_limits<double>::infinity());
    EXPECT_FALSE(configurator.readState(3));
    // 1e300 is finite but fits no integer, so a test for infinity alone would not catch it. This
    // reading and the infinite one log a line each.
    server.rotate(3, 1e300);
    EXPECT_FALSE(configurator.readState(3));
    EXPECT_EQ(logged().size(), 2u);
    server.clearMode(3);
    EXPECT_FALSE(configurator.readState(3));
}

// Two entries match 1280×800 at 2560×1600, and the first one listed wins. The origin loses its
// fraction, so 1920.9 becomes 1920 and not 1921.
TEST_F(DisplayConfiguratorTest, ApplyPicksTheFirstListedModeAndTruncatesTheOrigin) {
    server.clearJournal();
    EXPECT_TRUE(configurator.apply({{1280, 800}, {2560, 1600}}, Point{1920.9, 0.4}, 3));
    EXPECT_THAT(server.journal(),
                ElementsAre("begin #1", "configureMode #1 display 3 1280×800 at 2560×1600",
                            "configureOrigin #1 display 3 (1920, 0)", "complete #1 permanently"));
    EXPECT_EQ(server.currentMode(3)->refreshRate, 120);
    // The permanent completion is remembered under the UUID "C", not under the display id 3.
    EXPECT_EQ(server.remembered("C")->mode->pixelWidth, 2560);

    server.clearJournal();
    // Without an origin the transaction has no configureOrigin step, so the display is not asked
    // to move.
    EXPECT_TRUE(configurator.apply({{1920, 1200}, {1920, 1200}}, std::nullopt, 3));
    EXPECT_THAT(server.journal(),
                ElementsAre("begin #2", "configureMode #2 display 3 1920×1200 at 1920×1200",
                            "complete #2 permanently"));
    // -1280.7 truncates toward zero.
    EXPECT_EQ(DisplayConfigurator::platformOrigin({-1280.7, 0.4}), (std::pair{-1280, 0}));
}

// The mode is looked up before the transaction begins, so a refusal leaves the journal empty. The
// point size alone is not enough: 1280×800 is listed, but with 2560×1600 pixels. An unusable mode
// is refused with the same message as one that does not exist.
TEST_F(DisplayConfiguratorTest, ApplyRefusesAnUnlistedModeWithoutBeginning) {
    server.clearJournal();
    EXPECT_FALSE(configurator.apply({{1280, 800}, {1280, 800}}, std::nullopt, 3));
    EXPECT_FALSE(configurator.apply({{1024, 640}, {1024, 640}}, std::nullopt, 3)); // not usable
    EXPECT_THAT(server.journal(), IsEmpty());
    EXPECT_THAT(logged(), ElementsAre("mode 1280×800 at 1280×800 is not listed",
                                      "mode 1024×640 at 1024×640 is not listed"));
}

// Coordinates must fit a signed 32-bit integer once the fraction is cut off. So -2147483649 is
// refused, one past the minimum, while -2147483648.9 is accepted and becomes the minimum. NaN fits
// nowhere.
TEST_F(DisplayConfiguratorTest, OriginsOutsideTheCoordinateRangeAreRefused) {
    server.clearJournal();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (Point origin : {Point{nan, 0}, Point{0, 3e9}, Point{-2147483649.0, 0}}) {
        // The mode asked for is listed, so the origin is the only ground for refusal. Both ways of
        // setting an origin must check it before they begin.
        EXPECT_FALSE(configurator.apply({{1920, 1200}, {1920, 1200}}, origin, 3));
        EXPECT_FALSE(configurator.setOrigins({{3, origin}}));
    }
    EXPECT_THAT(server.journal(), IsEmpty());
    EXPECT_EQ(logged().front(), "origin (nan, 0.0) lies outside the display coordinate range");
    // The edge of the range itself is fine.
    EXPECT_EQ(DisplayConfigurator::platformOrigin({-2147483648.9, 2147483647.9}),
              (std::pair{std::numeric_limits<std::int32_t>::min(),
                         std::numeric_limits<std::int32_t>::max()}));
}

// Takes each step in turn as the one that fails. A failure between begin and complete must cancel
// the open configuration. After a failed begin there is none to cancel, and after a failed
// complete none is left open.
TEST_F(DisplayConfiguratorTest, ApplyFailuresAtEachStep) {
    struct Case {
        Step step;
        const char* log;
        bool cancelled;
    };
    const Case cases[] = {
        {Step::begin, "could not begin a display configuration", false},
        {Step::configureMode, "configuring the mode failed: 1001", true},
        {Step::configureOrigin, "configuring the origin failed: 1001", true},
        {Step::complete, "completing the display configuration failed: 1001", false},
    };
    for (const auto& c : cases) {
        capture.clear();
        server.clearJournal();
        // Arms one failure only, so the next round starts with a working server.
        server.failNext(c.step, DisplayError::illegalArgument);
        EXPECT_FALSE(configurator.apply({{1920, 1200}, {1920, 1200}}, Point{1920, 0}, 3));
        EXPECT_THAT(logged(), ElementsAre(c.log));
        const auto journal = server.journal();
        // The emptiness test comes first because back() on an empty journal is undefined.
        EXPECT_EQ(!journal.empty() && journal.back().starts_with("cancel"), c.cancelled) << c.log;
        EXPECT_THAT(server.unfinishedConfigurations(), IsEmpty());
    }
    server.failNextBeginWithoutConfiguration();
    EXPECT_FALSE(configurator.apply({{1920, 1200}, {1920, 1200}}, std::nullopt, 3));
}

// The argument is the display to leave out, and 0 leaves out none. The main display B moves from
// second place to the front, while A and C keep their order.
TEST_F(DisplayConfiguratorTest, ScreenListsPutTheMainDisplayFirst) {
    const auto anchors = configurator.anchorScreens(0);
    ASSERT_EQ(anchors.size(), 3u);
    EXPECT_EQ(anchors[0], (AnchorScreen{"B", {0, 0, 1920, 1200}, std::nullopt}));
    EXPECT_EQ(anchors[1].key, "A");
    EXPECT_EQ(anchors[2].key, "C");
    // Leaving out the main display keeps the system's order.
    const auto withoutMain = configurator.anchorScreens(2);
    ASSERT_EQ(withoutMain.size(), 2u);
    EXPECT_EQ(withoutMain[0].key, "A");
    // A display without a UUID is left out.
    server.dropUUID(1);
    EXPECT_EQ(configurator.anchorScreens(0).size(), 2u);
    EXPECT_EQ(configurator.arrangedScreens().size(), 2u);
}

// With C mirroring B, C takes over B's bounds and moves from x 1920 to 0. Both carry the source's
// id, 2, as their group, the source included. B is still fixed as the main display, and A belongs
// to no group and may be moved.
TEST_F(DisplayConfiguratorTest, ArrangedScreensCarryFixedReasonsAndMirrorGroups) {
    server.mirror(3, 2);
    const auto screens = configurator.arrangedScreens();
    ASSERT_EQ(screens.size(), 3u);
    EXPECT_EQ(screens[0], (ArrangedScreen{2, "B", {0, 0, 1920, 1200}, ScreenFixedReason::main, 2}));
    EXPECT_EQ(screens[1],
              (ArrangedScreen{1, "A", {-1920, 0, 1920, 1200}, std::nullopt, std::nullopt}));
    EXPECT_EQ(screens[2],
              (ArrangedScreen{3, "C", {0, 0, 1920, 1200}, ScreenFixedReason::mirrored, 2}));
}

// The origins are given as 3, then 1, but configured as 1, then 3, so the journal has a fixed
// order. An empty set still runs one transaction and succeeds.
TEST_F(DisplayConfiguratorTest, SetOriginsConfiguresInAscendingIdsInOneTransaction) {
    server.clearJournal();
    EXPECT_TRUE(configurator.setOrigins({}));
    EXPECT_THAT(server.journal(), ElementsAre("begin #1", "complete #1 permanently"));
    server.clearJournal();
    EXPECT_TRUE(configurator.setOrigins({{3, {1920, 600}}, {1, {-1920, 300}}}));
    EXPECT_THAT(server.journal(),
                ElementsAre("begin #2", "configureOrigin #2 display 1 (-1920, 300)",
                            "configureOrigin #2 display 3 (1920, 600)", "complete #2 permanently"));
    EXPECT_EQ(server.bounds(3).y, 600);
    server.clearJournal();
    // The failure hits display 1, the first in order. Display 3 is then not configured, and the
    // cancel keeps a half-made arrangement from being applied.
    server.failNext(Step::configureOrigin, DisplayError::rangeCheck);
    EXPECT_FALSE(configurator.setOrigins({{3, {1920, 0}}, {1, {-1920, 0}}}));
    EXPECT_THAT(server.journal(),
                ElementsAre("begin #3", "configureOrigin #3 display 1 (-1920, 0)", "cancel #3"));
    EXPECT_THAT(logged(), ElementsAre("configuring an origin failed: 1007"));
}

// The three screens have the same width in points and millimetres, so the fixture gives 1920 /
// 518, about 3.7, whichever is measured.
TEST_F(DisplayConfiguratorTest, PointsPerMillimetreComesFromTheMainDisplay) {
    // 1920 points over 518 mm.
    EXPECT_DOUBLE_EQ(*configurator.measurePointsPerMillimetre(0), 1920.0 / 518);
    EXPECT_DOUBLE_EQ(*configurator.measurePointsPerMillimetre(2), 1920.0 / 518);
    // A width of 0 mm gives no value instead of a division by zero.
    EXPECT_FALSE(ScreenMeasurement::pointsPerMillimetre(1, {{1, 1920, 0}}, std::nullopt));
    // 1920 points over 100 mm would be 19.2, which is refused as implausible, while 9.0 and 2.5
    // below are accepted.
    EXPECT_FALSE(ScreenMeasurement::pointsPerMillimetre(1, {{1, 1920, 100}}, std::nullopt));
    EXPECT_EQ(ScreenMeasurement::pointsPerMillimetre(1, {{1, 900, 100}}, std::nullopt), 9.0);
    EXPECT_EQ(ScreenMeasurement::pointsPerMillimetre(1, {{1, 250, 100}}, std::nullopt), 2.5);
    // The same numbers gave 9.0 above. Here the third argument names the only screen, so nothing
    // is left to measure.
    EXPECT_FALSE(ScreenMeasurement::pointsPerMillimetre(1, {{1, 900, 100}}, 1u));
}

// mirroredDisplay gives the id of the source, or 0 for a display that mirrors none. The switch
// does not look at that value first: on a display that is already extended it still runs a full
// transaction.
TEST_F(DisplayConfiguratorTest, SwitchToExtendedAlwaysRunsATransaction) {
    platform::LogCapture mirroringLog;
    SystemDisplayMirroring mirroring(server);
    server.mirror(3, 2);
    EXPECT_EQ(mirroring.mirroredDisplay(3), 2u);
    EXPECT_TRUE(mirroring.switchToExtended(3));
    EXPECT_EQ(mirroring.mirroredDisplay(3), 0u);
    server.clearJournal();
    EXPECT_TRUE(mirroring.switchToExtended(3)); // asks nothing first
    EXPECT_THAT(server.journal(), ElementsAre("begin #2", "configureMirror #2 display 3 of 0",
                                              "complete #2 permanently"));

    // Each failure is armed for one call and hits a later step than the one before. The final
    // check needs the failed mirror step to have closed its configuration.
    server.failNext(Step::begin, DisplayError::cannotComplete);
    EXPECT_FALSE(mirroring.switchToExtended(3));
    server.failNext(Step::configureMirror, DisplayError::illegalArgument);
    EXPECT_FALSE(mirroring.switchToExtended(3));
    server.failNext(Step::complete, DisplayError::failure);
    EXPECT_FALSE(mirroring.switchToExtended(3));
    EXPECT_THAT(
        mirroringLog.messages("VirtualDisplay"),
        ElementsAre("CGBeginDisplayConfiguration failed with error 1004",
                    "CGConfigureDisplayMirrorOfDisplay failed with error 1001 for display 3",
                    "CGCompleteDisplayConfiguration failed with error 1000"));
    EXPECT_THAT(server.unfinishedConfigurations(), IsEmpty());
}

} // namespace
} // namespace orvane
