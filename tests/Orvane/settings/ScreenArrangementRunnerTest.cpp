#include "Orvane/settings/ScreenArrangementRunner.hpp"

#include "Orvane/display/DisplayConfigurator.hpp"
#include "Orvane/settings/TabletDisplayChoicesStore.hpp"
#include "Platform/displays/SimulatedDisplayServer.hpp"
#include "Platform/runtime/CancellableSleeps.hpp"
#include "Platform/system/NumberText.hpp"
#include "tests/Orvane/display/TaskSupport.hpp"

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Clock;
using platform::DisplayError;
using platform::SimulatedDisplayServer;
using Case = ArrangementResult::Case;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class RecordingInput final : public InputPausing {
public:
    void pause() override { events.push_back("pause"); }
    void resume() override { events.push_back("resume"); }
    std::vector<std::string> events;
};

class RecordingWatcher final : public ArrangementWatching {
public:
    void arrangementWillBegin() override { events.push_back("begin"); }
    void arrangementDidEnd(std::optional<Point> origin) override {
        events.push_back(origin ? "end " + platform::pointText(origin->x, origin->y) : "end");
    }
    std::vector<std::string> events;
};

platform::SimulatedDisplaySpec screen(std::string uuid, std::int64_t w, std::int64_t h,
                                      std::int32_t x, std::int32_t y, bool main = false) {
    platform::SimulatedDisplaySpec spec;
    spec.uuid = std::move(uuid);
    spec.name = spec.uuid.value_or("");
    spec.modes = {{w, h, w, h, 60, true, false}};
    spec.currentMode = 0;
    spec.x = x;
    spec.y = y;
    spec.main = main;
    return spec;
}

// Screen keys are the displays' UUIDs.
const std::string keyM = "37D8832A-2D66-02CA-B9F7-8F30A301B230";
const std::string keyE = "9A1C5E3B-7F42-4D8E-A6B1-2C3D4E5F6071";
const std::string keyT = "5B2E8F14-93AC-4E6D-8B7A-0F1E2D3C4B5A";

const AnchoredPosition belowE{keyE, ScreenEdge::bottom, 0};

// The main display M, a screen E right of it, and the tablet's display T below E, stored as
// anchored to E's bottom edge: it follows E.
class ScreenArrangementRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/orvane-arrangement-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home = pattern;
        storePosition(belowE);
        server.movePointer({1600, 100}); // on E
    }
    void TearDown() override { fs::remove_all(home); }

    void storePosition(const TabletPosition& position) {
        auto root = store.loadRoot();
        const TabletChoicesUpdating::Change change = [&](TabletDisplayChoices& choices) {
            choices.position = position;
        };
        store.update(root, "tab", change);
        ASSERT_TRUE(store.persist(root));
    }
    TabletPosition storedPosition() const {
        return store.choices("tab").value_or(TabletDisplayChoices{}).position;
    }

    std::shared_ptr<testing::TaskOutcome<ArrangementResult>>
    startMove(ScreenDrop drop, std::optional<ArrangementTablet> withTablet) {
        start = runtime.now(Clock::continuous);
        return testing::startOutcome<ArrangementResult>(
            runtime, [this, drop, withTablet](platform::CancellationToken) {
                return runner.move(drop, tablet, withTablet);
            });
    }
    ArrangementResult move(ScreenDrop drop,
                           std::optional<ArrangementTablet> withTablet = connected) {
        auto outcome = startMove(std::move(drop), std::move(withTablet));
        runtime.advance(10s);
        EXPECT_TRUE(outcome->done);
        took = outcome->endedAt - start;
        return outcome->value.value_or(ArrangementResult::of(Case::busy));
    }
    bool undo(ArrangementUndo record, std::optional<ArrangementTablet> withTablet = connected) {
        auto outcome = testing::startOutcome<bool>(
            runtime, [this, record, withTablet](platform::CancellationToken) {
                return runner.undo(record, tablet, withTablet);
            });
        runtime.advance(10s);
        EXPECT_TRUE(outcome->done);
        return outcome->value.value_or(false);
    }
    std::optional<std::vector<ArrangedScreen>> perform(Transaction transaction) {
        start = runtime.now(Clock::continuous);
        auto outcome = testing::startOutcome<std::optional<std::vector<ArrangedScreen>>>(
            runtime, [this, transaction](platform::CancellationToken) {
                return runner.perform(transaction);
            });
        runtime.advance(10s);
        EXPECT_TRUE(outcome->done);
        took = outcome->endedAt - start;
        return outcome->value.value_or(std::nullopt);
    }
    ScreenLayout layout() const {
        return ScreenArrangementTransaction::layoutOf(configurator.arrangedScreens());
    }
    Rect boundsOf(std::uint32_t id) const {
        const auto b = server.bounds(id);
        return {b.x, b.y, b.width, b.height};
    }
    std::vector<std::string> originsSet() const {
        std::vector<std::string> found;
        for (const auto& line : server.journal()) {
            if (line.starts_with("configureOrigin")) {
                found.push_back(line.substr(line.find(" display ") + 1));
            }
        }
        return found;
    }
    std::vector<std::string> log() const { return capture.messages("ScreenArrangement"); }
    // A change shown only after the runner's k-th read.
    void lateBy(int reads) {
        server.setTransactionDelay(ScreenArrangementRunner::readBackInterval * reads - 25ms);
    }
    void expectRefusedWithoutRollBack(const std::function<void()>& midway);
    void nudge(std::uint32_t id, std::int32_t dx, std::int32_t dy) {
        server.setOriginPerturbation(
            [id, dx, dy](platform::DisplayID display, std::int32_t x, std::int32_t y) {
                return display == id ? std::pair{x + dx, y + dy} : std::pair{x, y};
            });
    }

    fs::path home;
    platform::VirtualRuntime runtime;
    SimulatedDisplayServer server{runtime,
                                  {screen(keyM, 1512, 982, 0, 0, true),
                                   screen(keyE, 1920, 1080, 1512, 0),
                                   screen(keyT, 1280, 800, 1512, 1080)}};
    const std::uint32_t m = 1, e = 2, tablet = 3;
    DisplayConfigurator configurator{server};
    TabletDisplayChoicesStore store{[this] { return home / "tablet-display-choices.json"; }};
    RecordingInput input;
    std::shared_ptr<RecordingWatcher> watcher = std::make_shared<RecordingWatcher>();
    SystemPointer systemPointer{server};
    PointerKeeper pointer{systemPointer};
    bool current = true;
    // As the application gives it: a stop or a quit cancels the sleeps under way.
    platform::CancellableSleeps sleeps{runtime, Clock::continuous};
    ScreenArrangementRunner runner{
        watcher,
        configurator,
        input,
        store,
        [this](AdmissionTicket ticket) { return current && ticket.connectionSerial == 7; },
        pointer,
        [this](platform::Duration d) { return sleeps.sleep(d); },
        [this] { return runtime.now(Clock::continuous); }};
    static inline const std::optional<ArrangementTablet> connected =
        ArrangementTablet{"tab", AdmissionTicket{7}};
    platform::LogCapture capture;
    platform::ClockTime start{};
    platform::Duration took{};
};

// E dropped below the main display; T follows to below E.
const ScreenDrop belowMain{keyE, {0, 982}, 0};

TEST_F(ScreenArrangementRunnerTest, AMoveConfirmedAtOnceCarriesTheUndoRecordAndPutsThePointerBack) {
    const auto before = layout();
    const auto result = move(belowMain);
    ASSERT_EQ(result.result, Case::moved);
    EXPECT_EQ(took, 0s); // the first read confirmed it: no sleep
    EXPECT_EQ(boundsOf(e), (Rect{0, 982, 1920, 1080}));
    EXPECT_EQ(boundsOf(tablet), (Rect{0, 2062, 1280, 800}));
    EXPECT_EQ(*result.undo,
              (ArrangementUndo{keyE, keyT, before, layout(), std::nullopt, {}, false}));
    EXPECT_THAT(originsSet(), ElementsAre("display 2 (0, 982)", "display 3 (0, 2062)"));
    EXPECT_EQ(storedPosition(), TabletPosition{belowE}); // still below E at offset 0
    EXPECT_THAT(input.events, ElementsAre("pause", "resume"));
    EXPECT_THAT(watcher->events, ElementsAre("begin", "end (0.0, 2062.0)"));
    // Parked on the main display meanwhile, then back at its place on E.
    EXPECT_THAT(server.journal(), ::testing::Contains("warp (756.0, 491.0)"));
    EXPECT_EQ(server.pointerLocation(), (platform::DisplayPoint{88, 1082}));
    EXPECT_THAT(log(), ElementsAre("screen move: moved"));
}

TEST_F(ScreenArrangementRunnerTest, AMoveShownLateIsConfirmedAtTheReadThatShowsIt) {
    lateBy(3);
    const auto result = move(belowMain);
    EXPECT_EQ(result.result, Case::moved);
    EXPECT_EQ(took, 150ms);
}

// The system placing the screen elsewhere: nudged along the edge it was dropped on, or pushed
// off the main display it would have overlapped and normalised flush somewhere else. Either is a
// sound layout, taken after the 2 seconds without roll back; the undo record holds it.
TEST_F(ScreenArrangementRunnerTest, ASingleScreenNudgedAlongItsEdgeIsTakenAsPlaced) {
    nudge(e, 40, 0);
    const auto result = move(belowMain);
    ASSERT_EQ(result.result, Case::moved);
    EXPECT_EQ(took, 2s);
    EXPECT_EQ(boundsOf(e), (Rect{40, 982, 1920, 1080}));
    EXPECT_EQ(result.undo->after, layout());
    EXPECT_EQ(originsSet().size(), 2u);
}

TEST_F(ScreenArrangementRunnerTest, ASingleScreenNormalisedElsewhereIsTakenAsPlaced) {
    nudge(e, -1000, -482);
    const auto result = move(belowMain);
    ASSERT_EQ(result.result, Case::moved);
    EXPECT_EQ(took, 2s);
    EXPECT_EQ(boundsOf(e), (Rect{-1000, 982, 1920, 1080}));
    EXPECT_EQ(result.undo->after, layout());
    EXPECT_EQ(originsSet().size(), 2u);
}

TEST_F(ScreenArrangementRunnerTest, ANudgedScreenRewritesTheStoredPositionAndUndoSetsItBack) {
    const auto before = layout();
    nudge(e, 40, 0);
    const auto result = move(belowMain);
    ASSERT_EQ(result.result, Case::moved);
    const AnchoredPosition written{keyE, ScreenEdge::bottom, -40};
    EXPECT_EQ(result.undo->record, (TabletRecordChange{"tab", belowE, written}));
    EXPECT_EQ(storedPosition(), TabletPosition{written});

    server.setOriginPerturbation({});
    server.clearJournal();
    EXPECT_TRUE(undo(*result.undo));
    EXPECT_EQ(layout(), before);
    EXPECT_THAT(originsSet(), ElementsAre("display 2 (1512, 0)", "display 3 (1512, 1080)"));
    EXPECT_EQ(storedPosition(), TabletPosition{belowE});
    EXPECT_THAT(log(), ElementsAre("screen move: moved", "screen move undo: restored"));
}

TEST_F(ScreenArrangementRunnerTest, ATabletLeftBehindGivesNoUndoButKeepsItsNewPosition) {
    nudge(tablet, 40, 0);
    const auto result = move(belowMain);
    EXPECT_EQ(result, ArrangementResult::of(Case::tabletDidNotFollow));
    EXPECT_EQ(took, 0s); // E itself was confirmed at once
    EXPECT_EQ(storedPosition(), (TabletPosition{AnchoredPosition{keyE, ScreenEdge::bottom, 40}}));
    EXPECT_THAT(log(), ElementsAre("screen move: tablet did not follow"));
}

// Not confirmed and not in a sound layout of its own: refused, and a screen move is never rolled
// back. `midway` runs after the first read.
void ScreenArrangementRunnerTest::expectRefusedWithoutRollBack(
    const std::function<void()>& midway) {
    const auto before = layout();
    auto running = startMove(belowMain, connected);
    runtime.advance(60ms);
    midway();
    runtime.advance(10s);
    ASSERT_TRUE(running->done);
    EXPECT_EQ(running->value, ArrangementResult::of(Case::refused));
    EXPECT_EQ(running->endedAt - start, 2s);
    EXPECT_EQ(originsSet().size(), 2u);
    EXPECT_EQ(storedPosition(), TabletPosition{belowE});
    EXPECT_THAT(watcher->events, ElementsAre("begin", "end"));
    EXPECT_THAT(input.events, ElementsAre("pause", "resume"));
}

TEST_F(ScreenArrangementRunnerTest, ASingleScreenMoveTheSystemIgnoredIsRefused) {
    server.setOriginPerturbation([this](platform::DisplayID id, std::int32_t, std::int32_t) {
        const auto now = server.bounds(id);
        return std::pair{static_cast<std::int32_t>(now.x), static_cast<std::int32_t>(now.y)};
    });
    expectRefusedWithoutRollBack([] {});
}

TEST_F(ScreenArrangementRunnerTest, ASingleScreenMoveIntoAnUnsoundLayoutIsRefused) {
    server.setNormalisesTransactions(false);
    nudge(e, 0, -500); // onto the main display
    expectRefusedWithoutRollBack([] {});
    EXPECT_EQ(boundsOf(e), (Rect{0, 482, 1920, 1080})) << "left as the system has it";
}

TEST_F(ScreenArrangementRunnerTest, ASingleScreenMoveWhileAScreenAppearsIsRefused) {
    lateBy(2);
    expectRefusedWithoutRollBack([this] {
        server.plugIn(screen("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", 800, 600, -800, 0));
    });
}

TEST_F(ScreenArrangementRunnerTest, RefusedOriginsEndAtOnceAndStillRestoreEverything) {
    server.failNext(SimulatedDisplayServer::Step::complete, DisplayError::cannotComplete);
    const auto before = layout();
    EXPECT_EQ(move(belowMain), ArrangementResult::of(Case::refused));
    EXPECT_EQ(took, 0s);
    EXPECT_EQ(layout(), before);
    EXPECT_THAT(input.events, ElementsAre("pause", "resume"));
    EXPECT_THAT(watcher->events, ElementsAre("begin", "end"));
    EXPECT_EQ(server.pointerLocation(), (platform::DisplayPoint{1600, 100}));
    EXPECT_THAT(log(), ElementsAre("screen move: refused"));
}

TEST_F(ScreenArrangementRunnerTest, DropsThatMoveNothingOrCannotMove) {
    EXPECT_EQ(move({keyE, {1512, 0}, 0}), ArrangementResult::of(Case::unchanged));
    EXPECT_EQ(move({"X", {0, 982}, 0}), ArrangementResult::of(Case::refused));
    EXPECT_EQ(move({keyT, {0, 982}, 0}), ArrangementResult::of(Case::refused));
    EXPECT_THAT(server.journal(), IsEmpty()); // nothing set, the pointer not parked
    EXPECT_THAT(input.events, IsEmpty());
    EXPECT_THAT(log(), ElementsAre("screen move: unchanged", "screen move: refused",
                                   "screen move: refused"));
    // A screen mirroring another may not be dragged.
    ASSERT_TRUE(server.mirror(e, m));
    EXPECT_EQ(move({keyE, {0, 982}, 0}), ArrangementResult::of(Case::refused));
}

TEST_F(ScreenArrangementRunnerTest, WithoutATabletTheDisplayFollowsButNoPositionIsWritten) {
    const auto result = move(belowMain, std::nullopt);
    ASSERT_EQ(result.result, Case::moved);
    EXPECT_EQ(result.undo->record, std::nullopt);
    EXPECT_EQ(storedPosition(), TabletPosition{belowE});
    EXPECT_THAT(input.events, IsEmpty());
}

TEST_F(ScreenArrangementRunnerTest, ATabletThatReconnectedMeanwhileKeepsItsPositionAndInputPaused) {
    nudge(e, 40, 0);
    auto running = startMove(belowMain, connected);
    runtime.advance(100ms);
    current = false;
    runtime.advance(10s);
    ASSERT_TRUE(running->done);
    EXPECT_EQ(running->value->result, Case::moved);
    EXPECT_EQ(running->value->undo->record, std::nullopt);
    EXPECT_EQ(storedPosition(), TabletPosition{belowE});
    EXPECT_THAT(input.events, ElementsAre("pause"));
}

// ---- Main-screen moves ------------------------------------------------------------------------

// The main display dropped right of E: every other screen moves instead.
const ScreenDrop mainRightOfE{keyM, {3432, 0}, 0};

TEST_F(ScreenArrangementRunnerTest, AMainScreenMoveMovesTheOthersAndUndoesAsAWhole) {
    const auto before = layout();
    const auto result = move(mainRightOfE);
    ASSERT_EQ(result.result, Case::moved);
    EXPECT_TRUE(result.undo->isMainScreenMove);
    EXPECT_EQ(boundsOf(m), (Rect{0, 0, 1512, 982}));
    EXPECT_EQ(boundsOf(e), (Rect{-1920, 0, 1920, 1080}));
    EXPECT_EQ(result.undo->after, layout());
    EXPECT_EQ(move({keyM, {0, 0}, 0}), ArrangementResult::of(Case::unchanged));

    EXPECT_TRUE(undo(*result.undo));
    EXPECT_EQ(layout(), before);
}

TEST_F(ScreenArrangementRunnerTest, AMainScreenMoveNotConfirmedIsRolledBackExactly) {
    const auto before = layout();
    // The move is nudged, the roll back is not.
    int completes = 0;
    server.setOriginPerturbation([&](platform::DisplayID display, std::int32_t x, std::int32_t y) {
        const bool first = display == e && completes++ == 0;
        return first ? std::pair{x, y + 40} : std::pair{x, y};
    });
    EXPECT_EQ(move(mainRightOfE), ArrangementResult::of(Case::refused));
    EXPECT_EQ(took, 2s);
    EXPECT_EQ(layout(), before);
    const auto set = originsSet();
    ASSERT_EQ(set.size(), 4u);
    EXPECT_THAT(std::vector(set.begin() + 2, set.end()),
                ElementsAre("display 2 (1512, 0)", "display 3 (1512, 1080)"));
    EXPECT_THAT(log(), ElementsAre("screen move: refused"));
}

TEST_F(ScreenArrangementRunnerTest, ARollBackThatFailsLeavesTheScreensAndLogsWhy) {
    nudge(e, 0, 40); // the roll back is nudged too
    EXPECT_EQ(move(mainRightOfE), ArrangementResult::of(Case::refused));
    EXPECT_EQ(took, 4s);
    EXPECT_THAT(log(),
                ElementsAre("screen move: not confirmed, and the screens could not be put back",
                            "screen move: refused"));
    EXPECT_THAT(watcher->events, ElementsAre("begin", "end"));
    EXPECT_THAT(input.events, ElementsAre("pause", "resume"));
}

TEST_F(ScreenArrangementRunnerTest, ADisplayGoneMidTransactionIsNeitherConfirmedNorPutBack) {
    lateBy(3);
    auto running = startMove(mainRightOfE, connected);
    runtime.advance(60ms);
    server.unplug(tablet);
    runtime.advance(10s);
    ASSERT_TRUE(running->done);
    EXPECT_EQ(running->value, ArrangementResult::of(Case::refused));
    EXPECT_THAT(log(), ElementsAre(HasSubstr("could not be put back"), "screen move: refused"));
}

// ---- Undo -------------------------------------------------------------------------------------

TEST_F(ScreenArrangementRunnerTest, UndoIsRefusedOnceTheWorldChanged) {
    nudge(e, 40, 0);
    const auto moved = move(belowMain);
    ASSERT_EQ(moved.result, Case::moved);
    server.setOriginPerturbation({});
    const ArrangementUndo record = *moved.undo;
    const auto after = layout();

    EXPECT_FALSE(undo(record, std::nullopt)) << "the move wrote a position: needs the tablet";
    EXPECT_FALSE(undo(record, ArrangementTablet{"other", AdmissionTicket{7}}));
    storePosition(AnchoredPosition{keyE, ScreenEdge::bottom, 100});
    EXPECT_FALSE(undo(record)) << "the stored position changed since";
    storePosition(record.record->written);

    server.move(tablet, 1960, 982); // rearranged in the system's settings
    EXPECT_FALSE(undo(record));
    server.move(tablet, 0, 2062);
    ASSERT_EQ(layout(), after);
    ASSERT_TRUE(server.mirror(tablet, e)); // mirroring changed
    EXPECT_FALSE(undo(record));
    ASSERT_TRUE(server.unmirror(tablet));
    server.move(tablet, 0, 2062);
    ASSERT_EQ(layout(), after);
    EXPECT_THAT(originsSet().size(), 2u) << "nothing was set back";

    EXPECT_TRUE(undo(record));
    EXPECT_THAT(log(), ElementsAre("screen move: moved", "screen move undo: refused",
                                   "screen move undo: refused", "screen move undo: refused",
                                   "screen move undo: refused", "screen move undo: refused",
                                   "screen move undo: restored"));
}

TEST_F(ScreenArrangementRunnerTest, UndoWithoutATabletRecordNeedsNoTablet) {
    const auto before = layout();
    const auto moved = move(belowMain);
    ASSERT_EQ(moved.result, Case::moved);
    ASSERT_EQ(moved.undo->record, std::nullopt);
    EXPECT_TRUE(undo(*moved.undo, std::nullopt));
    EXPECT_EQ(layout(), before);
    EXPECT_THAT(input.events, ElementsAre("pause", "resume")); // the move's; undo had no tablet
}

TEST_F(ScreenArrangementRunnerTest, AnUndoTheSystemPlacesElsewhereIsRefused) {
    const auto moved = move(belowMain);
    ASSERT_EQ(moved.result, Case::moved);
    nudge(e, 0, 40);
    EXPECT_FALSE(undo(*moved.undo));
}

// ---- The transaction alone ----------------------------------------------------------------------

TEST_F(ScreenArrangementRunnerTest, ATransactionWithoutTabletOrWatcherTouchesNeither) {
    watcher.reset();
    Transaction transaction{{{e, {0, 982}}},
                            confirmation::Screen{e},
                            configurator.arrangedScreens(),
                            std::nullopt,
                            std::nullopt};
    const auto confirmed = perform(transaction);
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(ScreenArrangementTransaction::layoutOf(*confirmed), layout());
    EXPECT_THAT(input.events, IsEmpty());
}

TEST_F(ScreenArrangementRunnerTest, ThePointerStaysWhereItIsWhenItCannotOrNeedNotBeParked) {
    struct Setup {
        const char* name;
        platform::DisplayPoint at;
        std::uint32_t buttons;
        std::map<std::uint32_t, Point> origins;
    };
    const Setup setups[] = {
        {"a button held", {1600, 100}, 1, {{e, {0, 982}}}},
        {"on a screen that stays", {100, 100}, 0, {{e, {0, 982}}}},
        {"every screen but the tablet's moves", {1600, 100}, 0, {{m, {0, 0}}, {e, {0, 982}}}},
    };
    for (const auto& setup : setups) {
        SCOPED_TRACE(setup.name);
        server.move(e, 1512, 0);
        server.clearJournal();
        server.movePointer(setup.at);
        server.releaseButtons(~0u);
        server.pressButtons(setup.buttons);
        perform({setup.origins, confirmation::Screen{e}, configurator.arrangedScreens(),
                 std::nullopt, tablet});
        for (const auto& line : server.journal()) {
            EXPECT_FALSE(line.starts_with("warp")) << line;
        }
    }
}

TEST_F(ScreenArrangementRunnerTest, CancellationDuringTheWaitCountsAsNotConfirmed) {
    lateBy(3);
    auto running = startMove(belowMain, connected);
    runtime.advance(60ms);
    sleeps.cancelAll();
    runtime.advance(10s);
    ASSERT_TRUE(running->done);
    EXPECT_EQ(running->value, ArrangementResult::of(Case::refused));
    EXPECT_THAT(watcher->events, ElementsAre("begin", "end"));
}

// A stop during a main-screen move: the screens are set back, but the roll back waits no more
// than the cancelled move did, even though later sleeps would wait again.
TEST_F(ScreenArrangementRunnerTest, ACancelledMainScreenMoveIsPutBackWithoutWaitingAgain) {
    const auto before = layout();
    nudge(e, 0, 40); // neither the move nor the roll back ever reads as set
    auto running = startMove(mainRightOfE, connected);
    runtime.advance(60ms);
    sleeps.cancelAll();
    runtime.runUntilIdle();
    ASSERT_TRUE(running->done);
    EXPECT_EQ(running->endedAt - start, 60ms);
    EXPECT_EQ(running->value, ArrangementResult::of(Case::refused));
    const auto set = originsSet();
    ASSERT_EQ(set.size(), 4u); // the move's two origins, then the roll back's two
    EXPECT_THAT(std::vector(set.begin() + 2, set.end()),
                ElementsAre("display 2 (1512, 0)", "display 3 (1512, 1080)"));
    EXPECT_NE(layout(), before); // the nudge kept it from reading back
    EXPECT_THAT(input.events, ElementsAre("pause", "resume"));

    // The next move waits as usual.
    server.setOriginPerturbation({});
    server.move(e, 1512, 0);
    ASSERT_EQ(layout(), before);
    lateBy(3);
    EXPECT_EQ(move(belowMain).result, Case::moved);
    EXPECT_EQ(took, 150ms);
}

} // namespace
} // namespace orvane
