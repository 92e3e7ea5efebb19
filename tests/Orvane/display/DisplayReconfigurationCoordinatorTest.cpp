/*
 * Exercises the supervision of a streamed tablet display on a simulated display server and a
 * virtual clock: a test changes the display, advances time, then checks which restarts, stops,
 * recorded edits and log lines followed. The server's notices reach the coordinator, which calls
 * back into the fixture; those callbacks note what happened and take simulated time of their own.
 * Simulated time passes when a test advances it, so two resizes made back to back end in one
 * restart. Derived fixtures add a slow switch-back from mirroring and the display operation
 * runner, while the comparison of two display states is checked from a table without a fixture.
 */
#include "Orvane/display/DisplayReconfigurationCoordinator.hpp"

#include "Orvane/display/DisplayConfigurator.hpp"
#include "Orvane/display/DisplayOperationRunner.hpp"
#include "Orvane/display/NoInputPausing.hpp"
#include "Platform/displays/SimulatedDisplayServer.hpp"
#include "TaskSupport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using platform::Clock;
using platform::SimulatedDisplayServer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using transport::WireRotation;

// Key under which the built-in screen is offered as an anchor. The recorded positions are compared
// with it, so it has to match the key that the configurator's anchor screens give for the
// simulated built-in display.
const std::string builtinKey = "37D8832A-2D66-02CA-B9F7-8F30A301B230";
// Points first, then pixels. The three constants repeat the modes of tabletSpec(), so a change
// there has to be made here too.
const RealMode large{{1280, 800}, {2560, 1600}};
const RealMode medium{{960, 600}, {1920, 1200}};
const RealMode larger{{1440, 900}, {2880, 1800}};

platform::SimulatedDisplaySpec tabletSpec() {
    platform::SimulatedDisplaySpec spec;
    spec.uuid = "5E1F0000-0000-4000-8000-00000000AB1E";
    spec.name = "Orvane";
    spec.modes = {{1280, 800, 2560, 1600, 60, true, false},
                  {960, 600, 1920, 1200, 60, true, false},
                  {1440, 900, 2880, 1800, 60, true, false}};
    // Index into the modes above, so the tablet starts at 1280×800 points and 2560×1600 pixels. A
    // resize back to that size must not count as a change.
    spec.currentMode = 0;
    // Puts the tablet flush against the right edge of the built-in screen, which the edit tests
    // rely on: a later move to (1512, 100) reads as right edge, offset 100.
    spec.x = 1512;
    return spec;
}

// The tablets' choices in memory, with the store's answers.
class MemoryChoices final : public TabletChoicesUpdating {
public:
    nlohmann::json loadRoot() const override { return nlohmann::json::object(); }
    std::optional<TabletDisplayChoices> choices(const std::string& deviceID) const override {
        auto found = records.find(deviceID);
        return found == records.end() ? std::nullopt : std::optional(found->second);
    }
    // Applies the change to a copy and compares, so a change without effect on an existing record
    // reports false. For a tablet without a record, an empty optional never equals a value, so
    // even a change that does nothing stores a default record and reports true. The root document
    // is ignored; the records live in the map.
    bool update(nlohmann::json&, const std::string& deviceID, const Change& change) const override {
        auto before = choices(deviceID);
        auto after = before.value_or(TabletDisplayChoices{});
        change(after);
        if (before == after) {
            return false;
        }
        records[deviceID] = after;
        return true;
    }
    // Counts the writes, so that a test can tell one write per edit from repeated ones.
    bool persist(const nlohmann::json&) const override {
        ++persists;
        return true;
    }
    // Mutable because the interface declares its writing methods const.
    mutable std::map<std::string, TabletDisplayChoices> records;
    mutable int persists = 0;
};

// The system's switch-back, after which the display shows no mode until `usableAfter` has passed
// (never, when absent).
class SlowMirroring final : public DisplayMirroring {
public:
    SlowMirroring(platform::VirtualRuntime& runtime, SimulatedDisplayServer& server)
        : runtime_(runtime)
        , server_(server)
        , system_(server) {}
    std::uint32_t mirroredDisplay(std::uint32_t id) const override {
        return system_.mirroredDisplay(id);
    }
    bool switchToExtended(std::uint32_t id) override {
        // Counted before the attempt, so a refused switch counts as well.
        ++switches;
        if (!system_.switchToExtended(id)) {
            return false;
        }
        // A notice count of zero makes the change silently: the mode vanishes without waking the
        // coordinator, which has to find out for itself that the display is not usable yet.
        server_.clearMode(id, {.count = 0});
        if (usableAfter) {
            // Brings the mode back later on the virtual clock. The task uses this object and the
            // server, so both have to outlive it; it runs on even when the coordinator has stopped
            // or is gone.
            runtime_.startTask([this, id](platform::CancellationToken) -> QCoro::Task<void> {
                co_await runtime_.sleep(*usableAfter, Clock::continuous);
                server_.setMode(id, 1280, 800, 2560, 1600);
            });
        }
        return true;
    }
    std::optional<platform::Duration> usableAfter = 300ms;
    int switches = 0;

private:
    platform::VirtualRuntime& runtime_;
    SimulatedDisplayServer& server_;
    // The real switching code, run against the simulated server; this class adds just the delay
    // and the count.
    SystemDisplayMirroring system_;
};

class DisplayReconfigurationCoordinatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        coordinator->setRestartPipeline([this]() -> QCoro::Task<bool> {
            const auto mode = server.currentMode(tablet);
            // The size is noted when the restart begins, before the sleep, so restartSizes also
            // counts restarts that are still running or will fail. An empty size stands for a
            // display without a mode.
            restartSizes.push_back(mode ? PixelSize{mode->pixelWidth, mode->pixelHeight}
                                        : PixelSize{});
            co_await runtime.sleep(restartTakes, Clock::continuous);
            co_return restartResult;
        });
        coordinator->setStopPipeline([this]() -> QCoro::Task<void> {
            ++stops;
            co_await runtime.sleep(stopTakes, Clock::continuous);
        });
        coordinator->setOnOutsideEdit([this](const std::string& id) { edited.push_back(id); });
    }

    // Kept out of SetUp so that the plain supervision tests run without recording. The callbacks
    // read `connected` and `current` when they are called, so a test can change the served tablet
    // or make a ticket stale halfway through.
    void recordEdits() {
        coordinator->setOutsideEdits(OutsideEditRecording{
            store, [this] { return connected; },
            [this](std::uint32_t id) { return configurator.anchorScreens(id); },
            [this](AdmissionTicket) { return current; }});
    }
    std::vector<std::string> log() const { return capture.messages("DisplayReconfiguration"); }
    std::vector<platform::LogLevel> levels() const {
        std::vector<platform::LogLevel> out;
        for (const auto& entry : capture.entries()) {
            if (entry.category == "DisplayReconfiguration") {
                out.push_back(entry.level);
            }
        }
        return out;
    }

    // Members are built in this order and later ones use earlier ones: the server needs the
    // runtime, and the coordinator needs both. The order also decides destruction, which runs in
    // reverse.
    platform::VirtualRuntime runtime;
    SimulatedDisplayServer server{runtime, {SimulatedDisplayServer::defaultBuiltinScreen()}};
    // Plugged in silently, so no notice from the setup itself is waiting when a test starts
    // supervising.
    const std::uint32_t tablet = server.plugIn(tabletSpec(), {.count = 0});
    DisplayConfigurator configurator{server};
    std::shared_ptr<DisplayReconfigurationCoordinator> coordinator =
        DisplayReconfigurationCoordinator::make(
            runtime, server, DisplayReconfigurationCoordinator::systemReadDisplay(server),
            DisplayReconfigurationCoordinator::systemIsActive(server));
    std::shared_ptr<MemoryChoices> store = std::make_shared<MemoryChoices>();
    std::optional<std::string> connected = "tablet-A";
    bool current = true;
    std::vector<PixelSize> restartSizes;
    platform::Duration restartTakes = 100ms;
    bool restartResult = true;
    int stops = 0;
    platform::Duration stopTakes{};
    std::vector<std::string> edited;
    platform::LogCapture capture;
};

// Before start() there is no observer, so the first resize goes unseen. During an arrangement
// three notices are held back, and its end leads to a single evaluation and one restart. Ending
// again finds 2880×1800 already known and restarts nothing.
TEST_F(DisplayReconfigurationCoordinatorTest, NoticesWaitForSupervisionAndForTheArrangement) {
    server.setMode(tablet, 960, 600, 1920, 1200);
    runtime.advance(1s);
    EXPECT_THAT(restartSizes, IsEmpty());
    EXPECT_EQ(server.observerCount(), 0U);

    coordinator->start(tablet);
    coordinator->arrangementWillBegin();
    server.setMode(tablet, 1440, 900, 2880, 1800, {.count = 3});
    runtime.advance(1s);
    EXPECT_THAT(restartSizes, IsEmpty());

    coordinator->arrangementDidEnd(std::nullopt);
    runtime.advance(1s);
    EXPECT_THAT(restartSizes, ElementsAre(PixelSize{2880, 1800}));
    EXPECT_THAT(log(), ElementsAre("display resized to 2880×1800 — restarting pipeline"));
    coordinator->arrangementDidEnd(std::nullopt);
    runtime.advance(1s);
    EXPECT_EQ(restartSizes.size(), 1U);
}

// A placeholder must not replace the known size. Because 2560×1600 is kept through it, the return
// of the same mode is no resize, whereas 1920×1200 restarts once and the two repeated notices
// after it do nothing.
TEST_F(DisplayReconfigurationCoordinatorTest, AResizeRestartsOnceAndAPlaceholderIsWaitedOut) {
    coordinator->start(tablet);
    EXPECT_EQ(coordinator->lastPixelSize(), (PixelSize{2560, 1600}));

    server.showPlaceholder(tablet);
    runtime.advance(1s);
    EXPECT_THAT(restartSizes, IsEmpty());
    EXPECT_EQ(coordinator->lastPixelSize(), (PixelSize{2560, 1600}));
    server.setMode(tablet, 1280, 800, 2560, 1600);
    runtime.advance(1s);
    EXPECT_THAT(restartSizes, IsEmpty());

    server.setMode(tablet, 960, 600, 1920, 1200);
    runtime.advance(1s);
    server.postNotices({.count = 2});
    runtime.advance(1s);
    EXPECT_THAT(restartSizes, ElementsAre(PixelSize{1920, 1200}));
    EXPECT_EQ(coordinator->lastPixelSize(), (PixelSize{1920, 1200}));
    EXPECT_THAT(log(),
                ElementsAre("display reports a placeholder 1×1 mode — waiting for its real mode",
                            "display resized to 1920×1200 — restarting pipeline"));
    EXPECT_THAT(levels(), ElementsAre(platform::LogLevel::info, platform::LogLevel::info));
}

// No time passes between the two resizes, so the evaluation reads the display once both are done
// and the middle size never reaches the pipeline.
TEST_F(DisplayReconfigurationCoordinatorTest, TwoQuickResizesGiveOneRestartForTheLastSize) {
    coordinator->start(tablet);
    server.setMode(tablet, 960, 600, 1920, 1200);
    server.setMode(tablet, 1440, 900, 2880, 1800);
    runtime.advance(1s);
    EXPECT_THAT(restartSizes, ElementsAre(PixelSize{2880, 1800}));
    EXPECT_THAT(log(), ElementsAre("display resized to 2880×1800 — restarting pipeline"));
}

TEST_F(DisplayReconfigurationCoordinatorTest, NoticesDuringARestartAreEvaluatedOnceAfterIt) {
    restartTakes = 1s;
    coordinator->start(tablet);
    server.setMode(tablet, 960, 600, 1920, 1200);
    runtime.advance(200ms);
    // The restart takes 1 s and only 200 ms have passed, so the next resize falls inside it. Its
    // three notices must neither start a second restart alongside nor be lost; they add up to one
    // evaluation afterwards.
    ASSERT_TRUE(coordinator->isRestarting());
    server.setMode(tablet, 1440, 900, 2880, 1800, {.count = 3});
    runtime.advance(200ms);
    EXPECT_EQ(restartSizes.size(), 1U);

    runtime.advance(5s);
    EXPECT_THAT(restartSizes, ElementsAre(PixelSize{1920, 1200}, PixelSize{2880, 1800}));
    EXPECT_FALSE(coordinator->isRestarting());
}

TEST_F(DisplayReconfigurationCoordinatorTest, AFailedRestartIsLoggedAndTheNextNoticeTriesAgain) {
    restartResult = false;
    coordinator->start(tablet);
    server.setMode(tablet, 960, 600, 1920, 1200);
    runtime.advance(1s);
    // A failure clears the known size. Otherwise the next notice would find 1920×1200 unchanged
    // and the pipeline would stay down; with no known size, the same mode counts as a resize and
    // is tried again.
    EXPECT_EQ(coordinator->lastPixelSize(), std::nullopt);
    EXPECT_THAT(log(), ElementsAre("display resized to 1920×1200 — restarting pipeline",
                                   "failed to restart encode after a resolution change"));
    EXPECT_EQ(levels().back(), platform::LogLevel::error);

    restartResult = true;
    server.postNotices({});
    runtime.advance(1s);
    EXPECT_EQ(restartSizes.size(), 2U);
    EXPECT_EQ(coordinator->lastPixelSize(), (PixelSize{1920, 1200}));
}

// Deactivating and unplugging must end alike. The coordinator ends its own supervision and removes
// its observer, which lets the second round start the same coordinator on a freshly plugged
// display.
TEST_F(DisplayReconfigurationCoordinatorTest, AGoneDisplayStopsTheStream) {
    for (const bool unplug : {false, true}) {
        capture.clear();
        stops = 0;
        const auto display = unplug ? server.plugIn(tabletSpec(), {.count = 0}) : tablet;
        coordinator->start(display);
        if (unplug) {
            server.unplug(display);
        } else {
            server.setActive(display, false);
        }
        runtime.advance(1s);
        EXPECT_EQ(stops, 1) << unplug;
        EXPECT_THAT(log(), ElementsAre("streamed display is gone — stopping the stream"));
        EXPECT_EQ(coordinator->supervisedDisplay(), std::nullopt);
        EXPECT_EQ(server.observerCount(), 0U);
        EXPECT_FALSE(coordinator->isRestarting());
    }
}

// The stop callback takes 1 s, so it is still running when the next supervision begins. When it
// finishes, it must not clear that supervision or its observer; the resize at the end shows that
// notices still get through.
TEST_F(DisplayReconfigurationCoordinatorTest, AStopLeavesASupervisionStartedMeanwhileAlone) {
    stopTakes = 1s;
    coordinator->start(tablet);
    server.setActive(tablet, false);
    runtime.advance(100ms);
    ASSERT_EQ(stops, 1);

    // The host stops and starts streaming again while the pipeline is still stopping.
    coordinator->stop();
    // Silent, so the new supervision starts on an active display with no leftover notice.
    server.setActive(tablet, true, {.count = 0});
    coordinator->start(tablet);
    runtime.advance(2s);
    EXPECT_EQ(coordinator->supervisedDisplay(), tablet);
    EXPECT_EQ(server.observerCount(), 1U);
    server.setMode(tablet, 960, 600, 1920, 1200);
    runtime.advance(1s);
    EXPECT_THAT(restartSizes, ElementsAre(PixelSize{1920, 1200}));
}

TEST_F(DisplayReconfigurationCoordinatorTest,
       ARestartThatOutlivesItsSupervisionLeavesTheNextAlone) {
    restartTakes = 1s;
    restartResult = false;
    coordinator->start(tablet);
    server.setMode(tablet, 960, 600, 1920, 1200);
    runtime.advance(100ms);
    ASSERT_TRUE(coordinator->isRestarting());

    // The host stops and starts streaming again while that restart still runs, and the new
    // supervision restarts for a resize of its own.
    coordinator->stop();
    coordinator->start(tablet);
    server.setMode(tablet, 1440, 900, 2880, 1800);
    runtime.advance(100ms);
    ASSERT_EQ(restartSizes.size(), 2U);

    // The first restart fails now: the new supervision keeps its size and its guard.
    runtime.advance(850ms);
    EXPECT_EQ(coordinator->lastPixelSize(), (PixelSize{2880, 1800}));
    EXPECT_TRUE(coordinator->isRestarting());
    EXPECT_THAT(log(), ElementsAre("display resized to 1920×1200 — restarting pipeline",
                                   "display resized to 2880×1800 — restarting pipeline"));
    // Lets the second restart run out while the fixture its callbacks use still exists.
    runtime.advance(1s);
}

class MirrorTest : public DisplayReconfigurationCoordinatorTest {
protected:
    void SetUp() override {
        DisplayReconfigurationCoordinatorTest::SetUp();
        // Set before start(), so that supervision has the switch-back available from its first
        // notice.
        coordinator->setMirroring(mirroring);
        coordinator->start(tablet);
    }
    std::string switchedBack() const {
        return "streamed display " + std::to_string(tablet) +
               " was mirrored — switched it back to extended";
    }

    std::shared_ptr<SlowMirroring> mirroring = std::make_shared<SlowMirroring>(runtime, server);
    const std::uint32_t builtin = server.mainDisplay();
};

// At 250 ms the display has been switched back but shows no mode until 300 ms, so no restart may
// have begun. The restart that follows happens although the size is still 2560×1600, because it
// follows the switch-back and not a resize. A second mirroring soon afterwards stops the stream
// without another switch, so the two sides cannot undo each other endlessly.
TEST_F(MirrorTest, AMirrorIsSwitchedBackAndAQuickRemirrorStopsTheStream) {
    server.mirror(tablet, builtin);
    runtime.advance(250ms);
    EXPECT_THAT(restartSizes, IsEmpty());
    runtime.advance(1750ms);
    EXPECT_EQ(server.mirrorsDisplay(tablet), 0U);
    EXPECT_THAT(restartSizes, ElementsAre(PixelSize{2560, 1600}));
    EXPECT_THAT(log(), ElementsAre(switchedBack()));

    // 2 s after the display came back (0.3 s after the switch).
    runtime.advance(300ms);
    server.mirror(tablet, builtin);
    runtime.advance(1s);
    EXPECT_EQ(mirroring->switches, 1);
    EXPECT_EQ(stops, 1);
    EXPECT_THAT(log(), ElementsAre(switchedBack(),
                                   "streamed display was mirrored again right after switching "
                                   "it back — stopping the stream"));
    EXPECT_EQ(coordinator->supervisedDisplay(), std::nullopt);
}

// The counterpart of the quick remirror: here the first switch-back has fully settled and another
// 3.5 s have passed, so the mirroring is treated as a new one and switched back again.
TEST_F(MirrorTest, AMirrorLongAfterTheLastSwitchBackIsSwitchedBackAgain) {
    server.mirror(tablet, builtin);
    runtime.advance(300ms);
    runtime.runUntilIdle();
    runtime.advance(3500ms);
    server.mirror(tablet, builtin);
    runtime.advance(2s);
    EXPECT_EQ(mirroring->switches, 2);
    EXPECT_EQ(stops, 0);
    EXPECT_EQ(restartSizes.size(), 2U);
    EXPECT_THAT(log(), ElementsAre(switchedBack(), switchedBack()));
}

TEST_F(MirrorTest, AMirrorThatCannotBeKeptExtendedStopsTheStream) {
    const std::string id = std::to_string(tablet);
    struct Row {
        const char* what;
        bool refuse;
        std::vector<std::string> log;
    };
    const Row rows[] = {
        {"refused",
         true,
         {"streamed display " + id +
          " is mirrored and could not be switched back to extended — stopping the stream"}},
        {"never usable",
         false,
         {switchedBack(),
          "streamed display " + id + " did not come back extended — stopping the stream"}},
    };
    for (const auto& row : rows) {
        capture.clear();
        stops = 0;
        // A round that ends in a stop also ends supervision, so each round has to start it anew.
        coordinator->start(tablet);
        // Undone silently, as is the mode below, so that the previous round's leftovers do not
        // cause an evaluation of their own.
        server.unmirror(tablet, {.count = 0});
        server.setMode(tablet, 1280, 800, 2560, 1600, {.count = 0});
        // Without a delay no task brings the mode back. The unrefused row therefore has to run
        // into the coordinator's own time limit.
        mirroring->usableAfter.reset();
        if (row.refuse) {
            server.failNext(SimulatedDisplayServer::Step::complete,
                            platform::DisplayError::cannotComplete);
        }
        server.mirror(tablet, builtin);
        // Separates the two failures: a refused switch stops the stream at once, while a display
        // that stays without a mode is still being waited for at 1.9 s and given up by 2.9 s.
        runtime.advance(1900ms);
        EXPECT_EQ(stops, row.refuse ? 1 : 0) << row.what;
        runtime.advance(1s);
        EXPECT_EQ(stops, 1) << row.what;
        EXPECT_EQ(log(), row.log) << row.what;
        EXPECT_EQ(levels().back(), platform::LogLevel::error) << row.what;
        EXPECT_THAT(restartSizes, IsEmpty()) << row.what;
        EXPECT_EQ(coordinator->supervisedDisplay(), std::nullopt) << row.what;
    }
}

// Both halves interrupt the wait for the display's return after 100 ms. The mode still comes back
// at 300 ms, but nothing may restart or stop for a supervision that has ended or a coordinator
// that is gone.
TEST_F(MirrorTest, ASwitchBackThatOutlivesItsSupervisionOrItsCoordinatorDoesNothing) {
    server.mirror(tablet, builtin);
    runtime.advance(100ms);
    coordinator->stop();
    runtime.advance(3s);
    EXPECT_THAT(restartSizes, IsEmpty());
    EXPECT_EQ(stops, 0);
    EXPECT_EQ(mirroring->switches, 1);

    coordinator->start(tablet);
    server.mirror(tablet, builtin);
    runtime.advance(100ms);
    ASSERT_EQ(mirroring->switches, 2);
    coordinator.reset();
    // Checked before time moves on: the pending wait must not keep the coordinator observing after
    // its owner let go of it.
    EXPECT_EQ(server.observerCount(), 0U);
    runtime.advance(3s);
    EXPECT_THAT(restartSizes, IsEmpty());
    EXPECT_EQ(stops, 0);
}

TEST(OutsideEditTest, TheEditBetweenTwoStates) {
    // One anchor screen, 1512 by 982 points at the origin. Each row changes the start state, and
    // an empty edit means that nothing is to be recorded.
    const std::vector<AnchorScreen> screens{{"K", {0, 0, 1512, 982}, std::nullopt}};
    const DisplayState start{large, {1512, 0}, 0};
    struct Row {
        const char* what;
        DisplayState after;
        std::optional<std::string> anchor;
        OutsideEdit edit;
    };
    const Row rows[] = {
        {"unchanged", start, "K", {}},
        {"rotated", {large, {1512, 0}, 90}, "K", {.rotation = WireRotation::rotated90}},
        {"not a quarter turn", {large, {1512, 0}, 45}, "K", {}},
        {"moved down the right edge",
         {large, {1512, 100}, 0},
         "K",
         {.position = AnchoredPosition{"K", ScreenEdge::right, 100}}},
        {"moved without a stored anchor",
         {large, {1512, 100}, 0},
         std::nullopt,
         {.position = AnchoredPosition{"K", ScreenEdge::right, 100}}},
        {"moved away from every screen", {large, {1600, 0}, 0}, "K", {}},
        {"stored anchor not connected", {large, {1512, 100}, 0}, "L", {}},
        {"portrait sides flush at a quarter turn",
         {large, {-800, 0}, 270},
         "K",
         {.position = AnchoredPosition{"K", ScreenEdge::left, 0},
          .rotation = WireRotation::rotated270}},
        {"another resolution", {medium, {1512, 0}, 0}, "K", {.textSize = PinnedTextSize{medium}}},
        {"a portrait mode is pinned in landscape form",
         {{{800, 1280}, {1600, 2560}}, {1512, 0}, 0},
         "K",
         {.textSize = PinnedTextSize{large}}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(OutsideEdit::between(start, row.after, row.anchor, screens), row.edit)
            << row.what;
    }
}

TEST_F(DisplayReconfigurationCoordinatorTest, EditsInTheSystemSettingsAreRecordedForTheTablet) {
    // The stored anchor has to be a connected screen, as a move against an absent one records
    // nothing.
    store->records["tablet-A"].position = AnchoredPosition{builtinKey, ScreenEdge::right, 0};
    recordEdits();
    coordinator->start(tablet);

    server.rotate(tablet, 90);
    runtime.advance(1s);
    EXPECT_EQ(store->records["tablet-A"].rotation, WireRotation::rotated90);
    EXPECT_THAT(edited, ElementsAre("tablet-A"));

    server.move(tablet, 1512, 100);
    runtime.advance(1s);
    EXPECT_EQ(store->records["tablet-A"].position,
              (TabletPosition{AnchoredPosition{builtinKey, ScreenEdge::right, 100}}));

    server.setMode(tablet, 960, 600, 1920, 1200);
    runtime.advance(1s);
    EXPECT_EQ(store->records["tablet-A"].textSize, (TextSizeChoice{PinnedTextSize{medium}}));
    // Of the three edits just the resize restarts the pipeline; rotating and moving leave the
    // pixel size alone.
    EXPECT_THAT(restartSizes, ElementsAre(PixelSize{1920, 1200}));
    EXPECT_EQ(store->persists, 3);
    EXPECT_EQ(edited.size(), 3U);

    // Nothing recorded without a served tablet, but the state is taken as known.
    connected.reset();
    server.move(tablet, 1512, 200);
    runtime.advance(1s);
    connected = "tablet-A";
    // Had the unserved move not become the known state, this notice would find y going from 100 to
    // 200 and record it for the tablet that has just returned.
    server.postNotices({});
    runtime.advance(1s);
    EXPECT_EQ(store->records["tablet-A"].position,
              (TabletPosition{AnchoredPosition{builtinKey, ScreenEdge::right, 100}}));
    EXPECT_EQ(store->persists, 3);
}

// The real display-operation runner on the simulated display server, with the coordinator as
// its watcher: the operation's own notices interleave with its read-back.
class OperationTest : public DisplayReconfigurationCoordinatorTest {
protected:
    void SetUp() override {
        DisplayReconfigurationCoordinatorTest::SetUp();
        recordEdits();
        coordinator->start(tablet);
    }
    DisplayOperation operation(DisplayChange change, RealMode mode, std::optional<Point> origin) {
        DisplayOperation op;
        op.displayID = tablet;
        op.ticket = AdmissionTicket{7};
        op.expected = {mode, origin};
        // Read when the operation is built, so build it before disturbing the display. This is the
        // state a missed target is put back to, and the display must have a readable state here.
        op.previous = {*configurator.readState(tablet)};
        op.change = change;
        return op;
    }
    DisplayOperationOutcome run(DisplayOperation op) {
        auto outcome = testing::startOutcome<DisplayOperationOutcome>(
            runtime, [this, op](platform::CancellationToken) { return runner.run(op); });
        // Ample virtual time for every read-back and for putting the display back. The fallback
        // value below matters just when the operation did not finish, which the check before it
        // reports.
        runtime.advance(10s);
        EXPECT_TRUE(outcome->done);
        return outcome->value.value_or(display_outcome::Stale{});
    }
    // Every origin the platform is asked for lands 37 points lower.
    void perturbOrigins() {
        // Hits the way back as well as the way there: a request for y 100 lands at 137, and
        // putting back y 0 lands at 37.
        server.setOriginPerturbation(
            [this](std::uint32_t id, std::int32_t x, std::int32_t y) -> std::pair<int, int> {
                return {x, id == tablet ? y + 37 : y};
            });
    }

    NoInputPausing input;
    DisplayOperationRunner runner{
        coordinator,
        configurator,
        input,
        [this](AdmissionTicket) { return current; },
        [this](platform::Duration d) { return runtime.sleep(d, Clock::continuous); },
        [this] { return runtime.now(Clock::continuous); },
        nullptr};
};

TEST_F(OperationTest, AnOperationReadBackAsItsTargetIsNoOutsideEdit) {
    // The operation's own notices arrive late and twice, so they overlap its read-back. The
    // coordinator must take the new size as known without restarting for it or recording it as an
    // edit.
    server.setTransactionNotices({.count = 2, .delay = 30ms});
    const auto outcome = run(operation(DisplayChange::textSize, larger, std::nullopt));
    ASSERT_TRUE(std::holds_alternative<display_outcome::Confirmed>(outcome));
    EXPECT_TRUE(store->records.empty());
    EXPECT_THAT(edited, IsEmpty());
    EXPECT_THAT(restartSizes, IsEmpty());
    EXPECT_EQ(coordinator->lastPixelSize(), (PixelSize{2880, 1800}));
    EXPECT_EQ(coordinator->lastKnownState(), configurator.readState(tablet));
}

TEST_F(OperationTest, AnUnrestoredOperationRecordsWhereTheDisplayEndedAsAnOutsideEdit) {
    perturbOrigins();
    const auto outcome = run(operation(DisplayChange::position, large, Point{1512, 100}));
    EXPECT_EQ(outcome, (DisplayOperationOutcome{display_outcome::Unrestored{
                           DisplayOperationFailure::readBackNeverMatched}}));
    // Neither y 100 nor the earlier y 0 was reached, so the display rests where nobody asked for
    // it. That spot is recorded, since the stored choice would otherwise disagree with the screen.
    ASSERT_EQ(configurator.readState(tablet)->origin, (Point{1512, 37}));
    EXPECT_EQ(store->records["tablet-A"].position,
              (TabletPosition{AnchoredPosition{builtinKey, ScreenEdge::right, 37}}));
    EXPECT_THAT(edited, ElementsAre("tablet-A"));
    EXPECT_THAT(restartSizes, IsEmpty());
}

TEST_F(OperationTest, AStaleOperationNeverWritesIntoAnotherTabletsRecord) {
    for (const bool confirmed : {false, true}) {
        store->records.clear();
        server.setOriginPerturbation({});
        if (!confirmed) {
            perturbOrigins();
        }
        // The ticket is out of date and another tablet is served by now. Whether the target is
        // reached or missed, the result is stale and must not be written to tablet-B.
        current = false;
        connected = "tablet-B";
        const auto target = confirmed ? Point{1512, 300} : Point{1512, 100};
        const auto outcome = run(operation(DisplayChange::position, large, target));
        EXPECT_EQ(outcome, (DisplayOperationOutcome{display_outcome::Stale{}})) << confirmed;
        // A further notice would expose a state that was not taken as known, because the
        // difference would then be recorded for the served tablet.
        server.postNotices({});
        runtime.advance(1s);
        EXPECT_TRUE(store->records.empty()) << confirmed;
        EXPECT_THAT(edited, IsEmpty()) << confirmed;
        EXPECT_EQ(coordinator->lastKnownState(), configurator.readState(tablet)) << confirmed;
    }
}

TEST_F(OperationTest, AMoveThatIsPutBackLeavesNoOutsideEdit) {
    // Only the requested spot is missed; the previous one is put back exactly.
    server.setOriginPerturbation(
        [](std::uint32_t, std::int32_t x, std::int32_t y) -> std::pair<int, int> {
            // A request for y 100 lands at 137 and never matches, but y 0 passes through
            // unchanged, so the display returns exactly and the known state equals the one before.
            return {x, y == 100 ? y + 37 : y};
        });
    const auto before = configurator.readState(tablet);
    const auto outcome = run(operation(DisplayChange::position, large, Point{1512, 100}));
    EXPECT_EQ(outcome, (DisplayOperationOutcome{display_outcome::Restored{
                           DisplayOperationFailure::readBackNeverMatched}}));
    EXPECT_EQ(coordinator->lastKnownState(), before);
    EXPECT_TRUE(store->records.empty());
    EXPECT_THAT(edited, IsEmpty());
}

} // namespace
} // namespace orvane
