/*
 * Drives a ScreenArrangementPanel through drops, nudges, side moves and undos, with a fake host
 * giving scripted answers and a virtual clock that moves when a test advances it. A typical test
 * scripts the host's answer, calls the panel with the current situation, runs the runtime until
 * idle, then reads the panel's line, undo offer or preview. The host records the requests that
 * reach it, so tests can also tell a drop that was turned away from one passed on. Holding the
 * host's answers exposes the state between the start of a move and its end.
 */
#include "Orvane/ui-settings/ScreenArrangementPanel.hpp"

#include "SettingsFakes.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Kind = ArrangementLine::Kind;

const MacScreen mainScreen{1, "M", "Built-in", Rect{0, 0, 1512, 982}, true, ScreenFixedReason::main,
                           {}};
// The x of 1512 equals the main screen's width, so this screen touches the main screen's right
// edge with the tops level. The edge and nudge expectations rest on that contact.
const MacScreen sideScreen{2, "S", "Desk", Rect{1512, 0, 1920, 1080}, false, {}, {}};

// Describes a move of S from y 100 up to y 0 while M stays put. The `after` bounds equal those of
// the two constants above, so noting these screens counts as standing as moved.
ArrangementUndo undoRecord() {
    ArrangementUndo undo;
    undo.movedKey = "S";
    undo.before = {{"M", mainScreen.bounds}, {"S", Rect{1512, 100, 1920, 1080}}};
    undo.after = {{"M", mainScreen.bounds}, {"S", sideScreen.bounds}};
    return undo;
}

class PanelTest : public ::testing::Test {
protected:
    // Declared first and so destroyed last: the fake host keeps a reference to it and the panel's
    // sleep function calls it through the fixture.
    platform::VirtualRuntime runtime;
    std::shared_ptr<testing::FakeSettingsHost> host =
        std::make_shared<testing::FakeSettingsHost>(runtime);
    // The panel's waits go through the virtual runtime, so a line or an offer expires when a test
    // advances the clock, without real waiting.
    std::shared_ptr<ScreenArrangementPanel> panel = ScreenArrangementPanel::make(
        runtime, host, [this](platform::Duration duration, platform::CancellationToken token) {
            return runtime.sleep(duration, platform::Clock::continuous, token);
        });
    ArrangementSituation situation{{mainScreen, sideScreen}, std::nullopt, std::nullopt, false};
    int completions = 0;

    // The callback writes to the fixture, not to the panel, so it can still be counted after the
    // panel's pointer is reset.
    std::function<void()> counting() {
        return [this] { ++completions; };
    }
    // The outcome comes from the host's `screenResult`, not from the drop point, so one drop
    // serves for success and failure alike.
    void drop() { panel->dropScreen(ScreenDrop{"S", Point{1512, 0}, 0}, situation, counting()); }
    // Running until idle finishes the move but does not reach the ten-second expiry, so the moved
    // line and the undo offer are both up on return.
    void moveOnce() {
        host->screenResult = ArrangementResult::moved(undoRecord());
        drop();
        runtime.runUntilIdle();
    }
};

TEST_F(PanelTest, MovedLineAndUndoLastTenSeconds) {
    moveOnce();
    EXPECT_EQ(panel->line.get(), (ArrangementLine{Kind::moved, "Desk"}));
    EXPECT_EQ(panel->line.get()->text("en"), "Moved Desk.");
    EXPECT_TRUE(panel->offersUndo.get());
    EXPECT_EQ(completions, 1);
    runtime.advance(9s);
    EXPECT_TRUE(panel->offersUndo.get());
    // 9 s + 1 s reaches the ten-second limit, where the line, the offer and the stored undo record
    // all go together.
    runtime.advance(1s);
    EXPECT_EQ(panel->line.get(), std::nullopt);
    EXPECT_FALSE(panel->offersUndo.get());
    EXPECT_FALSE(panel->holdsUndo());
}

TEST_F(PanelTest, LineGenerationsAtZeroFourTenAndFourteenSeconds) {
    moveOnce();
    runtime.advance(4s);
    host->screenResult = ArrangementResult::of(ArrangementResult::Case::busy);
    host->hold = true;
    drop();
    // The second drop starts: the offer and the moved line go at once.
    EXPECT_FALSE(panel->offersUndo.get());
    EXPECT_EQ(panel->line.get(), std::nullopt);
    runtime.runUntilIdle();
    // Index 0 is the second drop: the first ran before `hold` was set and so never entered the
    // held list.
    host->release(0);
    runtime.runUntilIdle();
    EXPECT_EQ(panel->line.get(), (ArrangementLine{Kind::tryAgain, {}}));
    runtime.advance(6s); // 10 s: the first timer finds a newer line
    EXPECT_EQ(panel->line.get(), (ArrangementLine{Kind::tryAgain, {}}));
    // The second line appeared at 4 s, so its own ten seconds end at 14 s. Here the clock reads 4
    // + 6 + 3.9 = 13.9 s and the line must still stand.
    runtime.advance(3900ms);
    EXPECT_TRUE(panel->line.get().has_value());
    runtime.advance(100ms); // 14 s
    EXPECT_EQ(panel->line.get(), std::nullopt);
}

TEST_F(PanelTest, DropsTurnedAwayWhileBusyOrRunning) {
    moveOnce();
    // Busy with an undo on offer: nothing changes.
    situation.isBusy = true;
    drop();
    EXPECT_TRUE(panel->offersUndo.get());
    EXPECT_EQ(panel->line.get(), (ArrangementLine{Kind::moved, "Desk"}));
    // The one recorded move is that of moveOnce; the busy drop never reached the host.
    EXPECT_EQ(host->screenMoves.size(), 1u);

    // An undo while busy does nothing either.
    EXPECT_EQ(panel->undoLastMove(situation, counting()), std::nullopt);
    EXPECT_TRUE(panel->offersUndo.get());

    // A move in flight and no offer: try again.
    situation.isBusy = false;
    // The offer has to go first, because a drop turned away while an undo is on offer leaves the
    // line alone instead of showing tryAgain.
    panel->dropUndoOffer();
    host->hold = true;
    host->screenResult = ArrangementResult::of(ArrangementResult::Case::unchanged);
    drop();
    runtime.runUntilIdle();
    EXPECT_TRUE(panel->isRunning());
    // The first drop is still waiting in the host, so this one is turned away by the running move
    // and not by `isBusy`.
    drop();
    EXPECT_EQ(panel->line.get(), (ArrangementLine{Kind::tryAgain, {}}));
    host->release(0);
    runtime.runUntilIdle();
    EXPECT_FALSE(panel->isRunning());
    runtime.advance(10s);
    EXPECT_EQ(panel->line.get(), std::nullopt);
}

TEST_F(PanelTest, UndoGoesThroughTheHostAndAFailureSaysSo) {
    // Set before the move, so the move and the undo both carry it. The fake keeps tickets of both
    // kinds in one list, and the last entry is the undo's.
    situation.ticket = AdmissionTicket{7};
    moveOnce();
    host->undoResult = false;
    ASSERT_TRUE(panel->undoLastMove(situation, counting()));
    // Checked before the runtime runs: the offer is withdrawn as the undo starts, without waiting
    // for the host's answer.
    EXPECT_FALSE(panel->offersUndo.get());
    runtime.runUntilIdle();
    ASSERT_EQ(host->undos.size(), 1u);
    EXPECT_EQ(host->undos[0], undoRecord());
    EXPECT_EQ(host->tickets.back(), AdmissionTicket{7});
    EXPECT_EQ(panel->line.get(), (ArrangementLine{Kind::couldNotApply, {}}));
    // One completion for the move and one for the undo, which counts although it failed.
    EXPECT_EQ(completions, 2);
    // Dropping an offer leaves a could-not-apply line.
    panel->dropUndoOffer();
    EXPECT_EQ(panel->line.get(), (ArrangementLine{Kind::couldNotApply, {}}));
}

TEST_F(PanelTest, FailedMovesShowCouldNotApply) {
    // Both outcomes end in the same line, and neither leaves anything to undo.
    for (auto result :
         {ArrangementResult::Case::refused, ArrangementResult::Case::tabletDidNotFollow}) {
        host->screenResult = ArrangementResult::of(result);
        drop();
        runtime.runUntilIdle();
        EXPECT_EQ(panel->line.get(), (ArrangementLine{Kind::couldNotApply, {}}));
        EXPECT_FALSE(panel->offersUndo.get());
    }
}

TEST_F(PanelTest, UndoOfferKeptOnlyWhileTheScreensStandAsMoved) {
    panel->noteScreens(situation.screens, std::nullopt);
    moveOnce();
    panel->noteScreens(situation.screens, std::nullopt);
    EXPECT_TRUE(panel->offersUndo.get());

    // A tablet connected since a move without one.
    panel->noteScreens(situation.screens, Rect{-1280, 0, 1280, 800});
    EXPECT_FALSE(panel->offersUndo.get());

    // A screen that became mirrored since.
    moveOnce();
    // The bounds stay as the move left them, so the offer must fall because of the mirroring
    // alone.
    MacScreen mirrored = sideScreen;
    mirrored.fixedReason = ScreenFixedReason::mirrored;
    mirrored.mirrorGroup = 2;
    panel->noteScreens({mainScreen, mirrored}, std::nullopt);
    EXPECT_FALSE(panel->offersUndo.get());

    // The tablet that followed is gone.
    ArrangementUndo withTablet = undoRecord();
    withTablet.tabletScreenKey = "T";
    // 3432 is 1512 + 1920, the right edge of S, so the tablet's display stands directly beside the
    // screen that was moved.
    withTablet.after["T"] = Rect{3432, 0, 1280, 800};
    host->screenResult = ArrangementResult::moved(withTablet);
    drop();
    runtime.runUntilIdle();
    panel->noteScreens(situation.screens, Rect{3432, 0, 1280, 800});
    EXPECT_TRUE(panel->offersUndo.get());
    panel->noteScreens(situation.screens, std::nullopt);
    EXPECT_FALSE(panel->offersUndo.get());
}

TEST_F(PanelTest, UnknownOrFixedScreensAreIgnored) {
    EXPECT_EQ(panel->dropScreen(ScreenDrop{"X", Point{}, 0}, situation, counting()), std::nullopt);
    // Here the key is known, but M is the main screen and fixed. As with the unknown key, the call
    // returns nullopt, nothing reaches the host and the completion does not run.
    const ArrangementSituation alone{{mainScreen}, std::nullopt, std::nullopt, false};
    EXPECT_EQ(panel->dropScreen(ScreenDrop{"M", Point{}, 0}, alone, counting()), std::nullopt);
    runtime.runUntilIdle();
    EXPECT_TRUE(host->screenMoves.empty());
    EXPECT_EQ(completions, 0);
}

TEST_F(PanelTest, NudgePreviewsAlongTheEdgeAndMoveToSideCentres) {
    // A screen touching no other is not nudged.
    const MacScreen far{3, "F", "Far", Rect{9000, 0, 800, 600}, false, {}, {}};
    const ArrangementSituation apart{{mainScreen, far}, std::nullopt, std::nullopt, false};
    panel->nudgeScreen("F", 10, apart);
    EXPECT_EQ(panel->preview.get(), std::nullopt);

    // S begins at x 1512, where M ends, and both tops are at 0, hence the right edge with offset
    // 0.
    EXPECT_EQ(panel->screenPosition("S", situation),
              (TabletPosition{AnchoredPosition{"M", ScreenEdge::right, 0}}));
    panel->nudgeScreen("S", 10, situation);
    ASSERT_TRUE(panel->preview.get());
    EXPECT_EQ(panel->preview.get()->screenOrigin, (Point{1512, 10}));
    // The situation still has S at y 0; the offset of 10 comes from the preview, which takes
    // precedence over the noted bounds.
    EXPECT_EQ(panel->screenPosition("S", situation),
              (TabletPosition{AnchoredPosition{"M", ScreenEdge::right, 10}}));
    // New screens forget the nudge.
    panel->noteScreens(situation.screens, std::nullopt);
    panel->noteScreens({mainScreen}, std::nullopt);
    EXPECT_EQ(panel->preview.get(), std::nullopt);

    panel->moveScreenToSide("S", ScreenEdge::top, "M", situation, counting());
    runtime.runUntilIdle();
    ASSERT_EQ(host->screenMoves.size(), 1u);
    // Centring S over M: M's middle is 1512 / 2 = 756, less half of S's width, 960, gives x -204.
    // A y of -1080 puts the bottom of S on M's top edge.
    EXPECT_EQ(host->screenMoves[0].origin, (Point{std::round(756 - 960.0), -1080}));
    // A screen cannot be placed against itself, so the call is refused.
    EXPECT_EQ(panel->moveScreenToSide("S", ScreenEdge::top, "S", situation, counting()),
              std::nullopt);
}

TEST_F(PanelTest, CompletionRunsWhenThePanelIsGone) {
    host->hold = true;
    drop();
    runtime.runUntilIdle();
    // The move is still held in the host when the fixture lets go of the panel. The caller's
    // completion must run all the same, exactly once.
    panel.reset();
    host->release(0);
    runtime.runUntilIdle();
    EXPECT_EQ(completions, 1);
}

} // namespace
} // namespace orvane
