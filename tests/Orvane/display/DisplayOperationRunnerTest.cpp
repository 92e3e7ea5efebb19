/*
 * Puts display changes through a DisplayOperationRunner on a virtual clock and checks the outcome,
 * the state input is left in, what the watcher was told and how long it took. A run pauses input,
 * applies the change and reads the display back every 50 ms until it is confirmed or two seconds
 * have passed. After a failure it restores the previous state, unless the operation's ticket is
 * stale. Time moves only when a test advances the runtime, so durations can be compared exactly.
 * The last tests check MoveAllowance, the rule for accepting a move that settles slightly off its
 * target.
 */
#include "Orvane/display/DisplayOperationRunner.hpp"

#include "Orvane/display/DisplayConfigurator.hpp"
#include "Platform/displays/SimulatedDisplayServer.hpp"
#include "Platform/runtime/CancellableSleeps.hpp"
#include "Platform/system/NumberText.hpp"
#include "TaskSupport.hpp"

#include <deque>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using platform::Clock;
using platform::DisplayError;
using platform::SimulatedDisplayServer;
using Step = SimulatedDisplayServer::Step;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Keeps the last state as well as the sequence of calls: the flag tells how a run left input, the
// list whether it was paused or resumed more than once.
class RecordingInput final : public InputPausing {
public:
    void pause() override {
        paused = true;
        events.push_back("pause");
    }
    void resume() override {
        paused = false;
        events.push_back("resume");
    }
    bool paused = false;
    std::vector<std::string> events;
};

// Writes the calls down in order. A bare "end" means that the runner passed no origin, as it does
// after a mode change, a failure or a stale run.
class RecordingWatcher final : public DisplayOperationWatching {
public:
    void operationWillBegin(const DisplayOperation&) override { events.push_back("begin"); }
    void operationDidEnd(const DisplayOperation&, std::optional<Point> origin) override {
        events.push_back(origin ? "end " + platform::pointText(origin->x, origin->y) : "end");
    }
    void willRestore(const DisplayState&) override { events.push_back("willRestore"); }
    std::vector<std::string> events;
};

class RecordingTiming final : public TimingRecording {
public:
    // The change is read only for the change event, so that event must come with one. A screen
    // change must come without one, or it is written as "other" and the comparison fails.
    void record(TimingEvent event, std::optional<DisplayChange> change) override {
        events.push_back(event == TimingEvent::change
                             ? "change " + std::string(displayChangeText(*change))
                         : event == TimingEvent::screenChange && !change ? "screen-change"
                                                                         : "other");
    }
    std::vector<std::string> events;
};

// This mode and the next have the same size in points and differ only in pixels, so a comparison
// by points alone would confuse them. The mode called unlisted is the one missing from the
// tablet's list below.
const RealMode hiDPI{{1280, 800}, {2560, 1600}};
const RealMode plain{{1280, 800}, {1280, 800}};
const RealMode larger{{1440, 900}, {2880, 1800}};
const RealMode unlisted{{1024, 640}, {2048, 1280}};

// The tablet starts in the hiDPI mode at (1512, 0). That is the right edge of the 1512×982
// rectangle used as the anchor in the move tests.
platform::SimulatedDisplaySpec tabletSpec() {
    platform::SimulatedDisplaySpec spec;
    spec.uuid = "TABLET";
    spec.name = "Orvane";
    spec.modes = {{1280, 800, 2560, 1600, 60, true, false},
                  {1280, 800, 1280, 800, 60, true, false},
                  {1440, 900, 2880, 1800, 60, true, false}};
    spec.currentMode = 0;
    spec.x = 1512;
    return spec;
}

// The runner keeps references to the configurator, the input and the timing, and its callbacks use
// the runtime and the sleeps. It therefore has to be declared after all of these.
class DisplayOperationRunnerTest : public ::testing::Test {
protected:
    // Reads the state to go back to at the moment of the call, so the tablet must be readable and
    // already in the state a failure should restore. The default ticket, 7, is the one the fixture
    // takes as current.
    DisplayOperation operation(DisplayChange change, RealMode mode, std::optional<Point> origin,
                               std::optional<AdmissionTicket> ticket = AdmissionTicket{7}) {
        DisplayOperation op;
        op.displayID = tablet;
        op.ticket = ticket;
        op.expected = {mode, origin};
        op.previous = {*configurator.readState(tablet)};
        op.change = change;
        return op;
    }
    // Only starts the run. The test must then move the runtime on, which lets it look at a run
    // that is still waiting.
    std::shared_ptr<testing::TaskOutcome<DisplayOperationOutcome>> run(DisplayOperation op) {
        return testing::startOutcome<DisplayOperationOutcome>(
            runtime, [this, op](platform::CancellationToken) { return runner.run(op); });
    }
    // Ten seconds are enough for a read-back of two seconds and a restore that waits as long
    // again. If the run still has no value, the expectation has failed already, and the fallback
    // merely avoids reading an empty optional.
    DisplayOperationOutcome runToEnd(DisplayOperation op) {
        auto outcome = run(std::move(op));
        runtime.advance(10s);
        EXPECT_TRUE(outcome->value);
        return outcome->value.value_or(display_outcome::Stale{});
    }

    platform::VirtualRuntime runtime;
    SimulatedDisplayServer server{runtime, {SimulatedDisplayServer::defaultBuiltinScreen()}};
    const std::uint32_t tablet = server.plugIn(tabletSpec(), {.count = 0});
    DisplayConfigurator configurator{server};
    RecordingInput input;
    std::shared_ptr<RecordingWatcher> watcher = std::make_shared<RecordingWatcher>();
    RecordingTiming timing;
    // Setting this to false makes every ticket stale.
    bool current = true;
    // The runner's waits go through this object so that a test can cancel those under way
    // together.
    platform::CancellableSleeps sleeps{runtime, Clock::continuous};
    DisplayOperationRunner runner{
        watcher,
        configurator,
        input,
        [this](AdmissionTicket ticket) { return current && ticket.connectionSerial == 7; },
        [this](platform::Duration d) { return sleeps.sleep(d); },
        [this] { return runtime.now(Clock::continuous); },
        &timing};
    platform::LogCapture capture;
    // Taken before any time has passed; the tests measure how long a run took from here.
    const platform::ClockTime start = runtime.now(Clock::continuous);
};

TEST_F(DisplayOperationRunnerTest, AModeChangeIsConfirmedByOneReadingAndLeavesInputPaused) {
    const auto outcome = runToEnd(operation(DisplayChange::textSize, larger, std::nullopt));
    // No origin was asked for, so (1512, 0) in the outcome comes from the reading. The flag after
    // the state is true here, where input stays paused, and false for the confirmed moves, where
    // it is resumed.
    EXPECT_EQ(outcome,
              (DisplayOperationOutcome{display_outcome::Confirmed{{larger, {1512, 0}, 0}, true}}));
    EXPECT_TRUE(input.paused);
    EXPECT_THAT(input.events, ElementsAre("pause"));
    EXPECT_THAT(watcher->events, ElementsAre("begin", "end"));
    EXPECT_THAT(timing.events, ElementsAre("change text-size", "screen-change"));
}

TEST_F(DisplayOperationRunnerTest, AFractionalPositionIsConfirmedAsThePlatformTruncatesIt) {
    // The expected origin has to be cut to (1512, 100) before it is compared. Held against 1512.7,
    // no reading would ever match.
    auto outcome = run(operation(DisplayChange::position, hiDPI, Point{1512.7, 100.2}));
    // The clock is not advanced: the first reading matches, so the run ends without a wait.
    runtime.runUntilIdle();
    ASSERT_TRUE(outcome->value);
    EXPECT_EQ(*outcome->value, (DisplayOperationOutcome{
                                   display_outcome::Confirmed{{hiDPI, {1512, 100}, 0}, false}}));
    EXPECT_FALSE(input.paused);
    EXPECT_THAT(watcher->events, ElementsAre("begin", "end (1512.0, 100.0)"));
}

// The mode is refused before anything is applied, so the display still shows its previous state.
// That counts as restored, but the watcher is not told of a restore that did not take place.
TEST_F(DisplayOperationRunnerTest, AnUnlistedModeChangesNothingAndIsRestoredAtOnce) {
    server.clearJournal();
    const auto outcome = runToEnd(operation(DisplayChange::resolution, unlisted, std::nullopt));
    EXPECT_EQ(outcome, (DisplayOperationOutcome{
                           display_outcome::Restored{DisplayOperationFailure::modeNotListed}}));
    EXPECT_THAT(server.journal(), IsEmpty());
    EXPECT_THAT(watcher->events, ElementsAre("begin", "end")); // no willRestore
    EXPECT_FALSE(input.paused);
}

TEST_F(DisplayOperationRunnerTest, ARefusedConfigurationIsRestored) {
    // Only the next begin fails. The tablet keeps its hiDPI mode, so the previous state holds and
    // the log has a single line.
    server.failNext(Step::begin, DisplayError::cannotComplete);
    const auto outcome = runToEnd(operation(DisplayChange::rotation, plain, std::nullopt));
    EXPECT_EQ(outcome, (DisplayOperationOutcome{display_outcome::Restored{
                           DisplayOperationFailure::configurationRefused}}));
    EXPECT_THAT(capture.messages("DisplayConfigurator"),
                ElementsAre("could not begin a display configuration"));
}

TEST_F(DisplayOperationRunnerTest, AMoveThatNeverMatchesIsLoggedAndPutBack) {
    // The platform places the display one point lower than asked, at y 300 only.
    server.setOriginPerturbation([](platform::DisplayID, std::int32_t x, std::int32_t y) {
        // Only y 300 is shifted. The move therefore never matches, while the restore to y 0 lands
        // exactly and is confirmed by its first reading.
        return std::pair{x, y == 300 ? 301 : y};
    });
    auto outcome = run(operation(DisplayChange::position, hiDPI, Point{1512, 300}));
    // One millisecond before the limit the run must still be reading; at 2000 ms it gives up. The
    // operation has no allowance, so being one point off is not accepted, however steady the
    // readings are.
    runtime.advance(1999ms);
    EXPECT_FALSE(outcome->done);
    runtime.advance(10s);
    ASSERT_TRUE(outcome->value);
    EXPECT_EQ(*outcome->value, (DisplayOperationOutcome{display_outcome::Restored{
                                   DisplayOperationFailure::readBackNeverMatched}}));
    EXPECT_EQ(outcome->endedAt - start, 2000ms); // the restore confirms at once
    EXPECT_THAT(capture.messages("DisplayOperation"),
                ElementsAre("move not confirmed: requested (1512.0, 300.0) read (1512.0, 301.0)"));
    EXPECT_THAT(watcher->events, ElementsAre("begin", "willRestore", "end"));
    EXPECT_EQ(server.bounds(tablet).y, 0);
    EXPECT_FALSE(input.paused);
}

// Every y is now shifted by one, so the restore to y 0 lands at 1 and fails as the move did. With
// the display in neither state, input must not be resumed.
TEST_F(DisplayOperationRunnerTest, AFailedRestoreLeavesInputPaused) {
    server.setOriginPerturbation([](platform::DisplayID, std::int32_t x, std::int32_t y) {
        return std::pair{x, y + 1};
    });
    const auto outcome = runToEnd(operation(DisplayChange::position, hiDPI, Point{1512, 300}));
    EXPECT_EQ(outcome, (DisplayOperationOutcome{display_outcome::Unrestored{
                           DisplayOperationFailure::readBackNeverMatched}}));
    EXPECT_TRUE(input.paused);
}

TEST_F(DisplayOperationRunnerTest, ASettledMoveWithinTheAllowanceIsConfirmed) {
    server.setOriginPerturbation([](platform::DisplayID, std::int32_t x, std::int32_t y) {
        return std::pair{x, y + 1};
    });
    auto op = operation(DisplayChange::position, hiDPI, Point{1512, 100});
    // Without this allowance the steady reading at y 101 would run into the two-second limit. It
    // is made from the requested place, the state before the move and the screens around, with A
    // as the anchor.
    op.allowance = MoveAllowance::make(AnchoredPosition{"A", ScreenEdge::right, 100}, {1512, 100},
                                       op.previous.state, {{"A", {0, 0, 1512, 982}, std::nullopt}});
    ASSERT_TRUE(op.allowance);
    auto outcome = run(op);
    runtime.advance(1s);
    ASSERT_TRUE(outcome->value);
    EXPECT_EQ(*outcome->value, (DisplayOperationOutcome{
                                   display_outcome::Confirmed{{hiDPI, {1512, 101}, 0}, false}}));
    // The readings fall at 0, 50 and 100 ms, and the third one completes the set.
    EXPECT_EQ(outcome->endedAt - start, 100ms); // three equal readings
    // The watcher gets the origin that was read, y 101, and not the requested 100.
    EXPECT_THAT(watcher->events, ElementsAre("begin", "end (1512.0, 101.0)"));
}

TEST_F(DisplayOperationRunnerTest, StaleOperations) {
    // The ticket is stale before the run starts, yet the change is still applied: the runner looks
    // at the ticket only once it has a result.
    current = false;
    server.clearJournal();
    // On success: the change is made and read back, then found stale; input stays paused.
    EXPECT_EQ(runToEnd(operation(DisplayChange::position, hiDPI, Point{1512, 50})),
              DisplayOperationOutcome{display_outcome::Stale{}});
    EXPECT_TRUE(input.paused);
    EXPECT_THAT(timing.events, ElementsAre("change position", "screen-change"));
    // The move was read back, but a stale run reports no origin to the watcher.
    EXPECT_THAT(watcher->events, ElementsAre("begin", "end"));
    // On failure: nothing is restored.
    server.clearJournal();
    EXPECT_EQ(runToEnd(operation(DisplayChange::resolution, unlisted, std::nullopt)),
              DisplayOperationOutcome{display_outcome::Stale{}});
    EXPECT_THAT(server.journal(), IsEmpty());
    // Without a ticket, never stale.
    EXPECT_TRUE(std::holds_alternative<display_outcome::Confirmed>(
        runToEnd(operation(DisplayChange::rotation, plain, std::nullopt, std::nullopt))));
}

// The display is read first. If it already shows the previous state, the answer is true without a
// transaction and without a word to the watcher.
TEST_F(DisplayOperationRunnerTest, RestorePreviousAppliesOnlyWhenTheDisplayDiffers) {
    const PreviousDisplay previous{*configurator.readState(tablet)};
    server.clearJournal();
    auto same = testing::startOutcome<bool>(runtime, [&](platform::CancellationToken) {
        return runner.restorePrevious(previous, tablet);
    });
    runtime.runUntilIdle();
    EXPECT_EQ(same->value, true);
    EXPECT_THAT(server.journal(), IsEmpty());
    EXPECT_THAT(watcher->events, IsEmpty());

    // Changes the mode on the server directly, behind the runner's back, so that there is
    // something to restore.
    server.setMode(tablet, 1440, 900, 2880, 1800);
    auto back = testing::startOutcome<bool>(runtime, [&](platform::CancellationToken) {
        return runner.restorePrevious(previous, tablet);
    });
    runtime.runUntilIdle();
    EXPECT_EQ(back->value, true);
    EXPECT_EQ(configurator.readState(tablet), previous.state);
    // A restore on its own is not an operation, so the watcher hears neither a begin nor an end.
    EXPECT_THAT(watcher->events, ElementsAre("willRestore"));
}

// A stop or the quit cancels the waits under way: the restore that follows reads the display
// once and waits no more, although sleeps begun after the cancel would wait again.
TEST_F(DisplayOperationRunnerTest, ACancelledSleepEndsTheReadBackUnconfirmed) {
    // Each y is off by one, so neither the move nor the restore can be confirmed.
    server.setOriginPerturbation([](platform::DisplayID, std::int32_t x, std::int32_t y) {
        return std::pair{x, y + 1};
    });
    auto outcome = run(operation(DisplayChange::position, hiDPI, Point{1512, 300}));
    // Brings the run into the middle of its read-back, where a sleep is pending that can be
    // cancelled.
    runtime.advance(100ms);
    // Drops the steps of the move, so that anything found in the journal later belongs to the
    // restore.
    server.clearJournal();
    sleeps.cancelAll();
    runtime.runUntilIdle();
    ASSERT_TRUE(outcome->value);
    EXPECT_EQ(*outcome->value, (DisplayOperationOutcome{display_outcome::Unrestored{
                                   DisplayOperationFailure::readBackNeverMatched}}));
    // No time passes after the cancel. A restore that waited for its own read-back would end at
    // 2100 ms.
    EXPECT_EQ(outcome->endedAt - start, 100ms);
    EXPECT_THAT(watcher->events, ElementsAre("begin", "willRestore", "end"));
    EXPECT_THAT(server.journal(), Not(IsEmpty())); // the previous state was set again
    EXPECT_TRUE(input.paused);

    // The next operation waits for its read-back as usual.
    server.setOriginPerturbation([](platform::DisplayID, std::int32_t x, std::int32_t y) {
        return std::pair{x, y == 300 ? 301 : y};
    });
    const platform::ClockTime next = runtime.now(Clock::continuous);
    // The failed restore left the tablet at y 1, and this operation records that as its previous
    // state. Only y 300 is shifted now, so going back to y 1 succeeds at once.
    auto again = run(operation(DisplayChange::position, hiDPI, Point{1512, 300}));
    runtime.advance(10s);
    ASSERT_TRUE(again->value);
    EXPECT_EQ(again->endedAt - next, 2000ms);
}

// A cancellation ends only the wait it was for: a restore that the reconciler asks for on its
// own after a cancelled operation waits for its read-back again.
TEST_F(DisplayOperationRunnerTest, ARestoreOfItsOwnAfterACancelledOperationWaitsAgain) {
    // Read before the display is disturbed, so this is the state with y 0 that the restore at the
    // end must reach.
    const PreviousDisplay previous{*configurator.readState(tablet)};
    server.setOriginPerturbation([](platform::DisplayID, std::int32_t x, std::int32_t y) {
        return std::pair{x, y + 1};
    });
    auto cancelled = run(operation(DisplayChange::position, hiDPI, Point{1512, 300}));
    runtime.advance(100ms);
    sleeps.cancelAll();
    runtime.runUntilIdle();
    ASSERT_TRUE(cancelled->value);

    // An empty function removes the shift, so the restore can land where it is asked to.
    server.setOriginPerturbation({});
    server.setMode(tablet, 1440, 900, 2880, 1800);
    // The display shows the restore 30 ms after it was applied: the second reading confirms it.
    server.setTransactionDelay(30ms);
    const platform::ClockTime restoring = runtime.now(Clock::continuous);
    auto restored = testing::startOutcome<bool>(runtime, [&](platform::CancellationToken) {
        return runner.restorePrevious(previous, tablet);
    });
    runtime.advance(10s);
    // If the earlier cancellation still counted, the restore would read once at 0 ms, find the old
    // state and give false.
    EXPECT_EQ(restored->value, true);
    EXPECT_EQ(restored->endedAt - restoring, 50ms);
    EXPECT_EQ(configurator.readState(tablet), previous.state);
}

// The check is an assertion: release builds do not make it.
#ifndef NDEBUG
TEST_F(DisplayOperationRunnerTest, ASecondRunWhileOneIsOpenIsAProgrammingError) {
    // In this style the child process starts the test binary anew and runs this test from its
    // beginning, rather than going on from a fork of the running process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Keeps the first run unconfirmed, so it is still reading at 100 ms when the second one
    // starts.
    server.setOriginPerturbation([](platform::DisplayID, std::int32_t x, std::int32_t y) {
        return std::pair{x, y + 1};
    });
    // The statement runs in the child process alone; the runner in this process never starts a
    // run.
    EXPECT_DEATH(
        {
            run(operation(DisplayChange::position, hiDPI, Point{1512, 300}));
            runtime.advance(100ms);
            run(operation(DisplayChange::position, hiDPI, Point{1512, 400}));
            runtime.advance(100ms);
        },
        "already running");
}
#endif

// A configurator that reads back a scripted list of states, one per reading.
class ScriptedConfigurator final : public DisplayConfiguring {
public:
    RealModes realModes(std::uint32_t) const override { return RealModes{{hiDPI}}; }
    // Each call uses up one reading, and when the list is empty the last one is repeated. The
    // method is const in the interface, so both fields have to be mutable.
    std::optional<DisplayState> readState(std::uint32_t) const override {
        if (readings.empty()) {
            return last;
        }
        last = readings.front();
        readings.pop_front();
        return last;
    }
    // Always succeeds and changes nothing: the scripted readings alone decide the outcome.
    bool apply(const RealMode&, std::optional<Point>, std::uint32_t) override { return true; }
    std::vector<AnchorScreen> anchorScreens(std::uint32_t) const override { return {}; }
    std::optional<double> measurePointsPerMillimetre(std::uint32_t) const override { return {}; }
    mutable std::deque<std::optional<DisplayState>> readings;
    mutable std::optional<DisplayState> last;
};

// An unreadable moment must not be skipped as if the readings around it followed each other. The
// equal readings needed for a settled move have to come in one unbroken row.
TEST_F(DisplayOperationRunnerTest, AnUnreadableDisplayStartsTheHistoryAgain) {
    ScriptedConfigurator scripted;
    DisplayOperationRunner local{
        watcher,
        scripted,
        input,
        [](AdmissionTicket) { return true; },
        [this](platform::Duration d) { return runtime.sleep(d, Clock::continuous); },
        [this] { return runtime.now(Clock::continuous); },
        nullptr};
    // Hides the fixture's start time, which is why the duration below is measured from
    // this->start.
    const DisplayState start{hiDPI, {1512, 0}, 0};
    const DisplayState moved{hiDPI, {1512, 101}, 0};
    // If the gap were ignored, the fourth reading would be the third equal one and confirm the
    // move at 150 ms. Since counting starts again after it, the sixth reading confirms, five waits
    // of 50 ms later.
    scripted.readings = {moved, moved, std::nullopt, moved, moved, moved};
    DisplayOperation op;
    op.displayID = 5;
    op.expected = {hiDPI, Point{1512, 100}};
    op.previous = {start};
    op.change = DisplayChange::position;
    // In order: the requested origin, the state before the move, the anchor's rectangle, the edge
    // to stay on, and the rectangles that must not be overlapped, the anchor among them.
    op.allowance = MoveAllowance{
        {1512, 100}, start, {0, 0, 1512, 982}, ScreenEdge::right, {{0, 0, 1512, 982}}};
    auto outcome = testing::startOutcome<DisplayOperationOutcome>(
        runtime, [&](platform::CancellationToken) { return local.run(op); });
    runtime.advance(1s);
    ASSERT_TRUE(outcome->value);
    EXPECT_TRUE(std::holds_alternative<display_outcome::Confirmed>(*outcome->value));
    EXPECT_EQ(outcome->endedAt - this->start, 250ms); // six readings
}

// A move settles when three equal readings lie within two points of the request along the anchor's
// edge, still touch that edge, differ from the starting place and overlap no screen.
TEST(MoveAllowance, TheSettledMoveRule) {
    const RealMode mode{{1280, 800}, {2560, 1600}};
    const DisplayState start{mode, {1512, 0}, 0};
    const Rect anchor{0, 0, 1512, 982};
    // Tests one reading as if it had been seen three times. The starting state takes over the
    // reading's rotation, so a turned display is not refused for having changed its angle.
    auto accepts = [&](ScreenEdge edge, Point requested, DisplayState reading,
                       std::vector<Rect> others = {}) {
        // The anchor is listed among the screens to keep clear of, as MoveAllowance::make does it.
        others.insert(others.begin(), anchor);
        DisplayState begin = start;
        begin.rotationDegrees = reading.rotationDegrees;
        const MoveAllowance allowance{requested, begin, anchor, edge, others};
        return allowance.accepts({reading, reading, reading});
    };
    EXPECT_TRUE(accepts(ScreenEdge::right, {1512, 100}, {mode, {1512, 101}, 0}));
    EXPECT_TRUE(accepts(ScreenEdge::right, {1512, 100}, {mode, {1512, 102}, 0}));
    EXPECT_FALSE(accepts(ScreenEdge::right, {1512, 100}, {mode, {1512, 103}, 0}));
    EXPECT_FALSE(accepts(ScreenEdge::right, {1512, 0}, {mode, {1512, 0}, 0})); // did not move
    // Off by one point as well, but away from the edge: x 1513 leaves a gap to the anchor's right
    // side at 1512.
    EXPECT_FALSE(accepts(ScreenEdge::right, {1512, 100}, {mode, {1513, 100}, 0}));
    // The reading is exactly what was requested, but y 982 is the anchor's bottom, so the two
    // share a corner and no length of edge.
    EXPECT_FALSE(accepts(ScreenEdge::right, {1512, 982}, {mode, {1512, 982}, 0})); // corner
    // Overlapping another screen by 1×1 is refused; touching it is fine.
    EXPECT_FALSE(
        accepts(ScreenEdge::right, {1512, 100}, {mode, {1512, 101}, 0}, {{2791, 900, 100, 100}}));
    // The moved display covers x 1512 to 2792 and y 101 to 901. A screen that begins at x 2792
    // touches it, while one at 2791 shares a single point of width.
    EXPECT_TRUE(
        accepts(ScreenEdge::right, {1512, 100}, {mode, {1512, 101}, 0}, {{2792, 900, 100, 100}}));
    // Below the anchor; at 90 degrees the points size turns.
    EXPECT_TRUE(accepts(ScreenEdge::bottom, {10, 982}, {mode, {12, 982}, 0}));
    // Turned by 90 degrees, 1280×800 becomes 800 wide and 1280 high, so a top at -1280 puts the
    // lower side at 0, on the anchor.
    EXPECT_TRUE(accepts(ScreenEdge::top, {10, -1280}, {mode, {11, -1280}, 90}));
    // With the turned height the lower side would be at -800 + 1280 = 480, well inside the anchor.
    // The unturned height of 800 would wrongly fit.
    EXPECT_FALSE(accepts(ScreenEdge::top, {10, -800}, {mode, {11, -800}, 90}));
    // Fewer than three equal readings.
    const MoveAllowance allowance{{1512, 100}, start, anchor, ScreenEdge::right, {anchor}};
    const DisplayState moved{mode, {1512, 101}, 0};
    EXPECT_FALSE(allowance.accepts({moved, moved}));
    // Three readings, but the first still shows the starting place, so only two of them are equal.
    EXPECT_FALSE(allowance.accepts({start, moved, moved}));
}

// Without an anchor there is no edge to measure along. A position that is not anchored, or one
// whose screen key is not in the list, gives no allowance.
TEST(MoveAllowance, MakeNeedsAnAnchoredPositionOnAKnownScreen) {
    const DisplayState start{{{1280, 800}, {2560, 1600}}, {1512, 0}, 0};
    const std::vector<AnchorScreen> screens = {{"A", {0, 0, 1512, 982}, std::nullopt},
                                               {"B", {-1920, 0, 1920, 1080}, std::nullopt}};
    EXPECT_FALSE(MoveAllowance::make(FreshPosition{}, {1512, 0}, start, screens));
    EXPECT_FALSE(
        MoveAllowance::make(AnchoredPosition{"Z", ScreenEdge::left, 0}, {0, 0}, start, screens));
    // B's left edge is at x -1920 and the display is 1280 wide, so it stands at -1920 - 1280 =
    // -3200.
    const auto allowance =
        MoveAllowance::make(AnchoredPosition{"B", ScreenEdge::left, 5}, {-3200, 5}, start, screens);
    ASSERT_TRUE(allowance);
    // The anchor's rectangle is taken from B, the screen named by the position. The list keeps
    // both screens in their given order, B included.
    EXPECT_EQ(*allowance, (MoveAllowance{{-3200, 5},
                                         start,
                                         {-1920, 0, 1920, 1080},
                                         ScreenEdge::left,
                                         {{0, 0, 1512, 982}, {-1920, 0, 1920, 1080}}}));
}

} // namespace
} // namespace orvane
