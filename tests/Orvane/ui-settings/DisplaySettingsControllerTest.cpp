/*
 * Drives the display settings controller against fakes of the screen reader, the host and the
 * store, with a runtime whose clock the tests advance. An edit passed to apply is stored at once
 * and its effect queued. Running the runtime then turns it into a move on the host, or, for
 * rotation, text size and resolution, into a disconnect and a wait for the tablet to return under
 * another ticket. reload reads the fakes again, so the tests change them first and call it
 * afterwards.
 */
#include "Orvane/ui-settings/DisplaySettingsController.hpp"

#include "SettingsFakes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using transport::WireRotation;

constexpr std::uint32_t tabletDisplay = 50;
// Stored positions name screens by their display UUIDs.
const std::string mainKey = "6A1D4C2E-0000-4000-8000-000000000001";
const std::string sideKey = "6A1D4C2E-0000-4000-8000-000000000002";
const std::string tabletKey = "6A1D4C2E-0000-4000-8000-000000000050";

// The displays stand in a row with touching edges: the tablet from x -1280 to 0, this one to 1512
// and the side screen to 3432. Coordinates in the tests below build on these numbers.
const MacScreen mainScreen{
    1, mainKey, "Built-in", Rect{0, 0, 1512, 982}, true, ScreenFixedReason::main, {}};
const MacScreen sideScreen{2, sideKey, "Desk", Rect{1512, 0, 1920, 1080}, false, {}, {}};
const MacScreen tabletScreen{tabletDisplay, tabletKey, "Tablet", Rect{-1280, 0, 1280, 800},
                             false,         {},        {}};

// The serial stands for one connection: a tablet that comes back must carry another one to count
// as readmitted. The mode has half the picture's width and height, which makes the scale 2.
ConnectedTabletDisplay tabletOn(std::uint64_t serial, std::string deviceId = "tab-1",
                                WireRotation rotation = WireRotation::standard) {
    ConnectedTabletDisplay tablet;
    tablet.deviceId = std::move(deviceId);
    tablet.name = "Tab S9";
    tablet.ticket = AdmissionTicket{serial};
    tablet.rotationChannel = RotationChannel::open();
    tablet.applied.rotation = rotation;
    tablet.applied.picture = {2560, 1600};
    tablet.applied.mode = RealMode{{1280, 800}, {2560, 1600}};
    return tablet;
}

// The side screen's top lies at y 0, so the offset along its right edge equals the tablet's y.
TabletPosition rightOfSide(std::int64_t offset) {
    return AnchoredPosition{sideKey, ScreenEdge::right, offset};
}

class ControllerTest : public ::testing::Test, public testing::ControllerRig {
protected:
    void SetUp() override {
        reader->all = {mainScreen, sideScreen, tabletScreen};
        reader->states[tabletDisplay] =
            DisplayState{RealMode{{1280, 800}, {2560, 1600}}, Point{-1280, 0}, 0};
        host->tablet = tabletOn(1);
        controller->reload();
    }

    TabletDisplayChoices stored(const std::string& id = "tab-1") {
        return file.store->choices(id).value_or(TabletDisplayChoices{});
    }
    const PanelTablet& shown() {
        const PanelTablet* tablet = connectedTabletOf(controller->connection.get());
        EXPECT_NE(tablet, nullptr);
        // The static fallback keeps the returned reference valid after a failed lookup, so the
        // test records the failure above and goes on without reading through null.
        static const PanelTablet none;
        return tablet ? *tablet : none;
    }
};

TEST_F(ControllerTest, ReloadShowsTheLiveTabletAmongTheOtherScreens) {
    EXPECT_EQ(controller->screens.get(), (std::vector<MacScreen>{mainScreen, sideScreen}));
    EXPECT_EQ(shown().name, "Tab S9");
    EXPECT_EQ(controller->tablet.get(),
              (LayoutTablet{Rect{-1280, 0, 1280, 800}, WireRotation::standard}));
    EXPECT_EQ(controller->tabletFixedReason.get(), std::nullopt);
    EXPECT_EQ(controller->arrangementSituation().ticket, AdmissionTicket{1});

    // A rotated display is as tall as its mode is wide.
    reader->states[tabletDisplay].rotationDegrees = 90;
    controller->reload();
    EXPECT_EQ(controller->tablet.get()->bounds, (Rect{-1280, 0, 800, 1280}));

    host->tablet.reset();
    controller->reload();
    EXPECT_EQ(controller->connection.get(), PanelConnection{PanelNoTablet{}});
    EXPECT_EQ(controller->tablet.get(), std::nullopt);
    host->display.reset();
    controller->reload();
    EXPECT_EQ(controller->connection.get(), PanelConnection{PanelNotSharing{}});
    // Without the host's display nothing marks display 50 as the tablet's, so it is listed as a
    // plain screen again.
    EXPECT_EQ(controller->screens.get().size(), 3u);
    // Nothing is stored or queued without a tablet.
    EXPECT_EQ(controller->apply(RotationChange{WireRotation::rotated90}), std::nullopt);
    EXPECT_EQ(file.store->choices("tab-1"), std::nullopt);
}

TEST_F(ControllerTest, TwoDragsBeforeTheFirstMoveRanMoveOnce) {
    controller->apply(PositionChange{rightOfSide(10)});
    EXPECT_EQ(stored().position, rightOfSide(10));
    // The second drag arrives before the queued work has run. The store takes both in turn, but
    // the host gets just the last position, and a move needs no disconnect.
    controller->apply(PositionChange{rightOfSide(20)});
    EXPECT_EQ(stored().position, rightOfSide(20));
    runtime.runUntilIdle();
    EXPECT_EQ(host->moves, std::vector<TabletPosition>{rightOfSide(20)});
    EXPECT_EQ(host->disconnects, 0);
    EXPECT_FALSE(controller->isDraining());
}

TEST_F(ControllerTest, AReshapeAbsorbsAMoveInEitherOrder) {
    controller->apply(PositionChange{rightOfSide(10)});
    controller->apply(RotationChange{WireRotation::rotated90});
    // No tablet comes back, so advancing past the ten seconds ends the wait. The move to offset 10
    // is dropped although it was queued first: the disconnect covers it, and the position stays in
    // the store.
    runtime.advance(11s);
    EXPECT_TRUE(host->moves.empty());
    EXPECT_EQ(host->disconnects, 1);

    host->tablet = tabletOn(2);
    controller->reload();
    controller->apply(TextSizeChange{ScaledTextSize{150}});
    controller->apply(PositionChange{rightOfSide(30)});
    runtime.advance(11s);
    EXPECT_TRUE(host->moves.empty());
    EXPECT_EQ(host->disconnects, 2);
    const TabletDisplayChoices choices = stored();
    EXPECT_EQ(choices.rotation, WireRotation::rotated90);
    EXPECT_EQ(choices.textSize, TextSizeChoice{ScaledTextSize{150}});
    EXPECT_EQ(choices.position, rightOfSide(30));
}

TEST_F(ControllerTest, AnotherTabletsEditReplacesThePendingOne) {
    controller->apply(PositionChange{rightOfSide(10)});
    host->tablet = tabletOn(2, "tab-2");
    controller->reload();
    // The position for tab-1 was stored but its move had not run. Replacing it keeps that move
    // from being carried out on tab-2, while the stored choices of both tablets remain.
    controller->apply(PositionChange{rightOfSide(40)});
    runtime.runUntilIdle();
    EXPECT_EQ(host->moves, std::vector<TabletPosition>{rightOfSide(40)});
    EXPECT_EQ(stored("tab-1").position, rightOfSide(10));
    EXPECT_EQ(stored("tab-2").position, rightOfSide(40));
}

TEST_F(ControllerTest, ReshapeWaitsForTheReadmissionThroughTheHook) {
    controller->apply(RotationChange{WireRotation::rotated90});
    runtime.runUntilIdle();
    EXPECT_EQ(host->disconnects, 1);
    // This is the ticket of the connection that was given up, not of the one to come; a different
    // ticket ends the wait.
    EXPECT_EQ(controller->awaitedTicket(), AdmissionTicket{1});
    EXPECT_TRUE(controller->arrangementSituation().isBusy);
    // While it waits the window keeps showing the tablet.
    controller->reload();
    EXPECT_EQ(shown().name, "Tab S9");
    EXPECT_TRUE(controller->tablet.get().has_value());

    runtime.advance(3s);
    // Serial 2 makes this a new connection, and the rotation matches what was asked. The fakes
    // must be set before the hook, which makes the waiter check them.
    host->tablet = tabletOn(2, "tab-1", WireRotation::rotated90);
    reader->states[tabletDisplay].rotationDegrees = 90;
    controller->connectedDisplayChanged();
    runtime.runUntilIdle();
    EXPECT_FALSE(controller->isDraining());
    EXPECT_EQ(controller->awaitedTicket(), std::nullopt);
    EXPECT_EQ(shown().applied.rotation, WireRotation::rotated90);
    EXPECT_EQ(controller->arrangementSituation().ticket, AdmissionTicket{2});
    // The time-out was cancelled: nothing is left waiting.
    EXPECT_EQ(runtime.pendingCount(), 0u);
}

TEST_F(ControllerTest, ATabletThatNeverReturnsEndsTheWaitAfterTenSeconds) {
    controller->apply(RotationChange{WireRotation::rotated180});
    controller->apply(PositionChange{rightOfSide(5)});
    runtime.advance(9s);
    EXPECT_TRUE(controller->isDraining());
    // The hook without a re-admission does not end the wait.
    controller->connectedDisplayChanged();
    runtime.runUntilIdle();
    EXPECT_TRUE(controller->isDraining());
    // The hook did not restart the clock: nine seconds plus one reach the limit.
    runtime.advance(1s);
    EXPECT_FALSE(controller->isDraining());
    EXPECT_EQ(controller->connection.get(), PanelConnection{PanelNoTablet{}});
    EXPECT_EQ(host->disconnects, 1);
}

TEST_F(ControllerTest, IsReadmittedOnlyOnAnotherConnection) {
    EXPECT_FALSE(controller->isReadmitted(AdmissionTicket{1}));
    EXPECT_TRUE(controller->isReadmitted(AdmissionTicket{0}));
    host->tablet.reset();
    EXPECT_FALSE(controller->isReadmitted(AdmissionTicket{1}));
    host->display.reset();
    // Without a shared display no tablet can come back, so the answer is true and a wait can end
    // instead of running to the time-out.
    EXPECT_TRUE(controller->isReadmitted(AdmissionTicket{1}));
    // Resuming twice is harmless.
    controller->resumeReadmissionWaiter();
    controller->resumeReadmissionWaiter();
}

TEST_F(ControllerTest, ARefusedMoveRollsTheStoredPositionBack) {
    controller->apply(PositionChange{rightOfSide(10)});
    runtime.runUntilIdle();
    EXPECT_FALSE(shown().moveFailed);

    // An empty result means the host refused. The new position is stored before the host is asked,
    // so the refusal has to undo it.
    host->moveResult = [](const TabletPosition&) { return std::optional<TabletPosition>(); };
    controller->apply(PositionChange{rightOfSide(90)});
    EXPECT_EQ(stored().position, rightOfSide(90));
    runtime.runUntilIdle();
    EXPECT_EQ(stored().position, rightOfSide(10));
    EXPECT_TRUE(shown().moveFailed);
    EXPECT_TRUE(shown().choices.position == rightOfSide(10));
}

TEST_F(ControllerTest, ARefusedMoveKeepsALaterDrag) {
    // With hold set, the host keeps moves open until release is called with their index, so a
    // second drag can arrive while the first move is still running.
    host->hold = true;
    host->moveResult = [](const TabletPosition& position) {
        return position == rightOfSide(10) ? std::nullopt : std::optional<TabletPosition>(position);
    };
    controller->apply(PositionChange{rightOfSide(10)});
    runtime.runUntilIdle();
    controller->apply(PositionChange{rightOfSide(20)});
    host->release(0);
    runtime.runUntilIdle();
    // Rolling back to the position before the refused move would lose the drag to 20, so the
    // refusal leaves the newer position alone.
    EXPECT_EQ(stored().position, rightOfSide(20));
    EXPECT_TRUE(shown().moveFailed);
    host->release(1);
    runtime.runUntilIdle();
    EXPECT_FALSE(shown().moveFailed);
    EXPECT_EQ(host->moves, (std::vector<TabletPosition>{rightOfSide(10), rightOfSide(20)}));
}

TEST_F(ControllerTest, SliderStopsCommitAsTextScales) {
    EXPECT_EQ(controller->commitSliderStop(), std::nullopt);
    EXPECT_EQ(file.store->choices("tab-1"), std::nullopt);
    // Stop 3 stands for 133 percent. Committing hands the value to the stored choices and empties
    // sliderStop, so a repeated commit would find nothing.
    controller->sliderStop.set(3);
    ASSERT_TRUE(controller->commitSliderStop());
    EXPECT_EQ(controller->sliderStop.get(), std::nullopt);
    EXPECT_EQ(stored().textSize, TextSizeChoice{ScaledTextSize{133}});
    EXPECT_EQ(shown().choices.textSize, TextSizeChoice{ScaledTextSize{133}});
    // A resolution edit writes its text size too.
    controller->apply(ResolutionChange{LadderResolution{2}, AutomaticTextSize{}});
    EXPECT_EQ(stored().resolution, ResolutionChoice{LadderResolution{2}});
    EXPECT_EQ(stored().textSize, TextSizeChoice{AutomaticTextSize{}});
    runtime.advance(11s);
    EXPECT_EQ(host->disconnects, 1);
}

TEST_F(ControllerTest, DraggingAndNudgingTheTablet) {
    // Dropped near the side screen's right edge: snapped flush against it.
    ASSERT_TRUE(controller->dropTablet(Point{3440, 100}, 0));
    // x 3440 is 8 points off the edge at 1512 + 1920 = 3432 and is pulled to it; y stays 100.
    EXPECT_EQ(controller->tablet.get()->bounds, (Rect{3432, 100, 1280, 800}));
    EXPECT_EQ(stored().position, rightOfSide(100));
    runtime.runUntilIdle();
    EXPECT_EQ(host->moves, std::vector<TabletPosition>{rightOfSide(100)});

    // The live display now stands where it was dropped, so the current position comes from its
    // bounds and the nudge gives 100 - 30 = 70.
    reader->states[tabletDisplay].origin = Point{3432, 100};
    controller->reload();
    EXPECT_EQ(controller->currentPosition(), rightOfSide(100));
    controller->nudge(-30);
    EXPECT_EQ(controller->nudged(), rightOfSide(70));
    EXPECT_EQ(controller->tablet.get()->bounds, (Rect{3432, 70, 1280, 800}));
    // A reload keeps showing the nudge.
    controller->reload();
    EXPECT_EQ(controller->tablet.get()->bounds, (Rect{3432, 70, 1280, 800}));
}

// Along the side screen's right edge (1080 high) the tablet (800 high) must keep 400 in contact:
// offsets from -400 to 680. A nudge stops there; one from a place arranged outside the
// application past that goes only inwards.
TEST_F(ControllerTest, NudgesStopWhereTheContactWouldFallBelowTheMinimum) {
    struct Row {
        std::string name;
        double y;
        std::int64_t delta;
        std::int64_t offset;
    };
    // Steps over a limit are cut: 670 + 30 = 700 becomes 680, and -390 - 30 = -420 becomes -400.
    // From 1000 a step outwards is ignored, and a step inwards gives 990 without jumping to 680.
    const Row rows[] = {
        {"inside", 600, 30, 630},
        {"down to the end", 670, 30, 680},
        {"at the end", 680, 10, 680},
        {"up to the other end", -390, -30, -400},
        {"past the end, further out", 1000, 10, 1000},
        {"past the end, inwards", 1000, -10, 990},
    };
    for (const auto& row : rows) {
        // reload keeps a pending nudge, so the one from the row before has to go first.
        controller->clearNudged();
        reader->states[tabletDisplay].origin = Point{3432, row.y};
        controller->reload();
        ASSERT_EQ(controller->currentPosition(), rightOfSide(static_cast<std::int64_t>(row.y)))
            << row.name;
        controller->nudge(row.delta);
        EXPECT_EQ(controller->nudged(), rightOfSide(row.offset)) << row.name;
    }
}

TEST_F(ControllerTest, AFixedTabletIsAnObstacleAndDoesNotMove) {
    reader->all[2].fixedReason = ScreenFixedReason::mirrored;
    reader->all[2].mirrorGroup = 1;
    controller->reload();
    EXPECT_EQ(controller->tabletFixedReason.get(), ScreenFixedReason::mirrored);
    EXPECT_EQ(controller->dropTablet(Point{3440, 100}, 0), std::nullopt);
    controller->nudge(10);
    EXPECT_EQ(controller->nudged(), std::nullopt);
    // The screens' arrangement still gets the tablet, as something to keep clear of rather than a
    // piece that moves.
    EXPECT_TRUE(std::holds_alternative<ObstacleTablet>(*controller->arrangementSituation().tablet));
}

TEST_F(ControllerTest, ScreenNudgesAndTheirCommitGoThroughThePanel) {
    host->screenResult = ArrangementResult::moved(ArrangementUndo{});
    // The side screen sits on the main screen's right edge: only up and down move it.
    controller->nudgeScreen(2, NudgeDirection::left, 10);
    EXPECT_EQ(controller->arrangement().preview.get(), std::nullopt);
    controller->nudgeScreen(2, NudgeDirection::down, 10);
    ASSERT_TRUE(controller->arrangement().preview.get());
    EXPECT_EQ(controller->drawnScreens()[1].bounds, (Rect{1512, 10, 1920, 1080}));
    ASSERT_TRUE(controller->commitScreenNudge());
    runtime.runUntilIdle();
    ASSERT_EQ(host->screenMoves.size(), 1u);
    EXPECT_EQ(host->screenMoves[0], (ScreenDrop{sideKey, Point{1512, 10}, 0}));
    EXPECT_EQ(host->tickets[0], AdmissionTicket{1});
    // The first commit used up the nudge, so a second finds nothing to send.
    EXPECT_EQ(controller->commitScreenNudge(), std::nullopt);
}

TEST(ContactLine, TheSideFacingTheAnchor) {
    // The edge names the anchor's side on which the rectangle lies, so the line is the rectangle's
    // opposite side. On top of the anchor that is its lower side, y 20 + 50 = 70, from x 10 to
    // 110.
    const Rect r{10, 20, 100, 50};
    using P = std::pair<Point, Point>;
    EXPECT_EQ(DisplaySettingsController::contactLine(ScreenEdge::top, r), (P{{10, 70}, {110, 70}}));
    EXPECT_EQ(DisplaySettingsController::contactLine(ScreenEdge::right, r),
              (P{{10, 20}, {10, 70}}));
    EXPECT_EQ(DisplaySettingsController::contactLine(ScreenEdge::bottom, r),
              (P{{10, 20}, {110, 20}}));
    EXPECT_EQ(DisplaySettingsController::contactLine(ScreenEdge::left, r),
              (P{{110, 20}, {110, 70}}));
}

} // namespace
} // namespace orvane
