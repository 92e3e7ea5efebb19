/*
 * Runs the admission of a tablet's display from end to end against a simulated display server, a
 * virtual clock and a choices file in a temporary directory. An admission reads the display,
 * resolves the stored choices, changes mode and position through the operation runner and stores
 * the position it settled on. The tests plug in a display, store choices, admit or move, and then
 * compare the answer with the server's state, the file and the recorded changes. The last tests
 * cover the move-over snapshot, from which a tablet without a record gets its first choices.
 */
#include "Orvane/settings/DisplaySettingsAdmission.hpp"

#include "../display/TaskSupport.hpp"
#include "Orvane/display/DisplayConfigurator.hpp"
#include "Orvane/display/ModeCandidate.hpp"
#include "Platform/displays/SimulatedDisplayServer.hpp"
#include "Platform/system/AtomicFile.hpp"

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::Clock;
using platform::SimulatedDisplayServer;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using transport::WireRotation;

constexpr std::uint16_t everyPoint = 0xFFFF;
// Stored positions name their anchor screen by uuid, so this has to be the uuid of the very screen
// the fixture's server starts with.
const std::string mainKey = SimulatedDisplayServer::defaultBuiltinScreen().uuid.value();
// Belongs to no screen on the simulated server, which makes it an anchor that is absent.
const std::string awayKey = "11111111-2222-3333-4444-555555555555";
const RealMode hiDPI1280{{1280, 800}, {2560, 1600}};
const RealMode portrait800{{800, 1280}, {1600, 2560}};

TabletDecoders usualDecoders() {
    transport::DecoderComponentCapability hevc;
    hevc.index = 0;
    hevc.codec = 2;
    hevc.decoderClass = 1;
    hevc.profiles = {{16, 52, everyPoint}};
    TabletDecoders decoders;
    decoders.capabilities.components = {hevc};
    decoders.tallPointMasks = {everyPoint};
    return decoders;
}

// The virtual display as the host makes it: every candidate mode, right of the main screen.
platform::SimulatedDisplaySpec tabletSpec(const RealMode& start, std::int32_t x) {
    platform::SimulatedDisplaySpec spec;
    spec.uuid = "AAAAAAAA-0000-0000-0000-000000000001";
    spec.name = "Orvane";
    for (const RealMode& mode : ModeCandidate::fullList()) {
        spec.modes.push_back({mode.points.width, mode.points.height, mode.backing.width,
                              mode.backing.height, 60, true, false});
        // The mode was just appended, so its index is the size less one. A start mode outside the
        // candidate list would leave currentMode at its default.
        if (mode == start) {
            spec.currentMode = spec.modes.size() - 1;
        }
    }
    spec.x = x;
    return spec;
}

class RecordingInput final : public InputPausing {
public:
    void pause() override { events.push_back("pause"); }
    void resume() override { events.push_back("resume"); }
    std::vector<std::string> events;
};

class RecordingTiming final : public TimingRecording {
public:
    void record(TimingEvent event, std::optional<DisplayChange> change) override {
        // Other timing events are dropped, so a test can compare the list with exactly the display
        // changes that ran.
        if (event == TimingEvent::change && change) {
            changes.emplace_back(displayChangeText(*change));
        }
    }
    std::vector<std::string> changes;
};

class ScriptedReader final : public DisplayStateReader {
public:
    QCoro::Task<std::optional<MoveOverReading>>
    readTodaysDisplay(platform::CancellationToken) override {
        // Counted before the result is known, so a failed reading counts too.
        ++reads;
        co_return reading;
    }
    // Empty until a test fills it, which stands for a reading that failed.
    std::optional<MoveOverReading> reading;
    int reads = 0;
};

class DisplaySettingsAdmissionTest : public ::testing::Test {
protected:
    DisplaySettingsAdmissionTest() {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/orvane-admission-XXXXXX";
        home = mkdtemp(pattern);
    }
    ~DisplaySettingsAdmissionTest() override { fs::remove_all(home); }

    fs::path file() const { return home / "tablet-display-choices.json"; }
    void writeFile(const json& root) const { platform::writeFileAtomically(file(), root.dump()); }
    // A missing file reads as an empty string, so contents can be compared without a check for
    // existence.
    std::string fileBytes() const {
        return fs::exists(file()) ? platform::readTextFile(file()) : std::string{};
    }
    // Goes through the whole root, so that the records of other tablets stay in the file. The
    // default id is the deviceId that request() uses.
    void storeChoices(const TabletDisplayChoices& choices, const std::string& id = "tablet") {
        json root = store.loadRoot();
        store.put(root, id, choices);
        store.persist(root);
    }

    // Each plug-in stores a new id in tablet, and request() copies that id, so plug in first and
    // build the request afterwards. The default x of 1512 is the right edge of the main screen: a
    // display anchored there with offset 0 needs no move.
    void plugTablet(const RealMode& start = hiDPI1280, std::int32_t x = 1512) {
        tablet = server.plugIn(tabletSpec(start, x), {.count = 0});
    }

    DisplayAdmissionRequest request(TabletVideoPath video = NegotiatedVideoPath{usualDecoders(),
                                                                                60}) const {
        ClientProfile client;
        client.deviceId = "tablet";
        // The runner's check accepts serial 7 only; another number would make the admission stale.
        client.admission = AdmissionTicket{7};
        client.rotationChannel = RotationChannel::open();
        return {client, std::move(video), tablet, true};
    }

    // The runner sleeps and reads the time through the virtual runtime, so its waits end only when
    // the clock is advanced. The 10 seconds cost no real time. An admission that has not finished
    // by then fails the expectation, and the fallback value merely keeps the return valid.
    DisplayPreparation admit(DisplayAdmissionRequest r) {
        auto outcome = testing::startOutcome<DisplayPreparation>(
            runtime, [this, r](platform::CancellationToken) { return admission.admit(r); });
        runtime.advance(10s);
        EXPECT_TRUE(outcome->done);
        return outcome->value.value_or(DisplayUnavailable{});
    }

    std::optional<TabletPosition> move(TabletPosition position) {
        DisplayMoveRequest r{std::move(position), AppliedChoices{}, "tablet", AdmissionTicket{7},
                             tablet};
        auto outcome = testing::startOutcome<std::optional<TabletPosition>>(
            runtime, [this, r](platform::CancellationToken) { return admission.move(r); });
        runtime.advance(10s);
        EXPECT_TRUE(outcome->done);
        // Flattens two layers: no outcome at all and a move that returned no position both become
        // nullopt.
        return outcome->value.value_or(std::nullopt);
    }

    DisplayState state() const { return *configurator.readState(tablet); }
    // Looks at the whole journal since it was last cleared. A test that wants to prove that
    // nothing ran has to clear it after its own setup.
    bool configurationsRan() const {
        for (const std::string& line : server.journal()) {
            if (line.starts_with("begin")) {
                return true;
            }
        }
        return false;
    }

    fs::path home;
    platform::LogCapture capture;
    platform::VirtualRuntime runtime;
    SimulatedDisplayServer server{runtime, {SimulatedDisplayServer::defaultBuiltinScreen()}};
    std::uint32_t tablet = 0;
    DisplayConfigurator configurator{server};
    RecordingInput input;
    RecordingTiming timing;
    // Set to false to play a connection that has been replaced: the runner's check then rejects
    // even the right serial.
    bool current = true;
    DisplayOperationRunner runner{
        {},
        configurator,
        input,
        [this](AdmissionTicket ticket) { return current && ticket.connectionSerial == 7; },
        [this](platform::Duration d) { return runtime.sleep(d, Clock::continuous, {}); },
        [this] { return runtime.now(Clock::continuous); },
        &timing};
    SystemPointer systemPointer{server};
    PointerKeeper pointer{systemPointer};
    // The path is asked for through a function because home is still empty while the members are
    // built; the constructor's body fills it afterwards.
    TabletDisplayChoicesStore store{[this] { return file(); }};
    ScriptedReader reader;
    MoveOverSnapshotter moveOver{reader, store};
    // Built last, since it works on the store, snapshotter, configurator, runner and pointer
    // declared above it.
    DisplaySettingsAdmission admission{store, moveOver, configurator, runner, pointer};
};

// The display starts at x = 1512 and is 1280 points wide, so touching the main screen's left edge
// at x = 0 puts its origin at -1280. The answer still carries the fresh position that was asked
// for, while the store already holds the anchored one, which is what lets the second admission
// find nothing to do.
TEST_F(DisplaySettingsAdmissionTest, ATabletWithoutARecordIsPlacedLeftOfTheMainScreenAndKeepsIt) {
    plugTablet();
    const DisplayPreparation preparation = admit(request());
    ASSERT_TRUE(std::holds_alternative<DisplayReady>(preparation));
    const auto& ready = std::get<DisplayReady>(preparation);
    EXPECT_EQ(ready.applied.mode, hiDPI1280);
    EXPECT_EQ(ready.applied.origin, TabletPosition{FreshPosition{}});
    EXPECT_EQ(ready.previous, std::nullopt); // only the position changed
    EXPECT_THAT(timing.changes, ElementsAre("position"));
    EXPECT_EQ(state().origin, (Point{-1280, 0}));
    EXPECT_EQ(store.choices("tablet")->position,
              TabletPosition{(AnchoredPosition{mainKey, ScreenEdge::left, 0})});

    // The next connection finds it in place: nothing runs.
    server.clearJournal();
    timing.changes.clear();
    const DisplayPreparation again = admit(request());
    ASSERT_TRUE(std::holds_alternative<DisplayReady>(again));
    EXPECT_EQ(std::get<DisplayReady>(again).previous, std::nullopt);
    EXPECT_FALSE(configurationsRan());
    EXPECT_THAT(timing.changes, IsEmpty());
}

// The fallback place must not replace the stored anchor, or the tablet would lose its position for
// the time when that screen returns. Comparing bytes also protects the extra field, which a
// rewrite could drop.
TEST_F(DisplaySettingsAdmissionTest, AnAnchorOnAnAbsentScreenIsNeverOverwritten) {
    plugTablet();
    writeFile(json::parse(R"({"version":1,"tablets":{"tablet":{"extra":[1,2],"position":{
        "anchor":")" + awayKey +
                          R"(","edge":"right","offset":40}}}})"));
    const std::string before = fileBytes();
    const DisplayPreparation preparation = admit(request());
    ASSERT_TRUE(std::holds_alternative<DisplayReady>(preparation));
    EXPECT_EQ(state().origin, (Point{-1280, 0})); // the fallback rule
    EXPECT_EQ(fileBytes(), before);
}

// Every row also moves the display from 1512 to the left of the main screen, yet only one change
// is recorded: a new orientation or text size names the operation, and the position goes along
// with it. Unlike a mere move, these changes report the previous display.
TEST_F(DisplaySettingsAdmissionTest, TheChangeKindFollowsWhatDiffers) {
    struct Case {
        const char* what;
        RealMode start;
        TabletDisplayChoices choices;
        const char* change;
        RealMode mode;
    };
    TabletDisplayChoices rotated;
    rotated.rotation = WireRotation::rotated90;
    TabletDisplayChoices larger;
    larger.textSize = ScaledTextSize{100};
    const std::vector<Case> cases{
        {"to portrait", hiDPI1280, rotated, "rotation", portrait800},
        {"back to landscape", portrait800, {}, "rotation", hiDPI1280},
        // 2560 pixels at 100 %: 2560 points, listed only without HiDPI.
        {"text size", hiDPI1280, larger, "text-size", {{2560, 1600}, {2560, 1600}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The id is 0 only before the first row; later rows remove the display of the row before.
        if (tablet != 0) {
            server.unplug(tablet, {.count = 0});
        }
        plugTablet(c.start);
        // Also resets the position that the previous row's admission stored, so each row starts
        // from a fresh one.
        storeChoices(c.choices);
        timing.changes.clear();
        const DisplayState before = state();
        const DisplayPreparation preparation = admit(request());
        ASSERT_TRUE(std::holds_alternative<DisplayReady>(preparation));
        const auto& ready = std::get<DisplayReady>(preparation);
        EXPECT_EQ(ready.applied.mode, c.mode);
        EXPECT_EQ(ready.previous, PreviousDisplay{before});
        EXPECT_THAT(timing.changes, ElementsAre(c.change));
        EXPECT_EQ(state().mode, c.mode);
        EXPECT_EQ(state().origin.x, -static_cast<double>(c.mode.points.width));
    }
}

// With no other screen there is no edge to touch, so the origin stays at 1512 and no position is
// stored. The rotation needs no neighbour and is still applied.
TEST_F(DisplaySettingsAdmissionTest, WithoutAnotherScreenOnlyTheModeChanges) {
    plugTablet();
    server.setActive(1, false, {.count = 0});
    TabletDisplayChoices rotated;
    rotated.rotation = WireRotation::rotated90;
    storeChoices(rotated);
    const std::string before = fileBytes();
    const DisplayPreparation preparation = admit(request());
    ASSERT_TRUE(std::holds_alternative<DisplayReady>(preparation));
    EXPECT_EQ(state().mode, portrait800);
    EXPECT_EQ(state().origin, (Point{1512, 0}));
    EXPECT_EQ(fileBytes(), before);
}

TEST_F(DisplaySettingsAdmissionTest, AnUnreadableDisplayOrNothingToApplyLeavesTheDisplayAlone) {
    plugTablet();
    server.clearMode(tablet, {.count = 0});
    server.clearJournal();
    EXPECT_EQ(admit(request()), DisplayPreparation{DisplayUnavailable{}});
    EXPECT_FALSE(configurationsRan());

    // A newly plugged display has a readable mode again, so the next refusal can only come from
    // the frame rate.
    server.unplug(tablet, {.count = 0});
    plugTablet();
    server.clearJournal();
    // No frame rate under 30 frames per second: no picture, on a landscape display.
    EXPECT_EQ(admit(request(NegotiatedVideoPath{usualDecoders(), 29})),
              DisplayPreparation{DisplayUnavailable{}});
    EXPECT_FALSE(configurationsRan());
    EXPECT_FALSE(fs::exists(file()));
}

// The answer depends on what is showing. While the display is portrait the first admission is
// refused but turns it to landscape; the second, with the same request, finds landscape and only
// reports that no picture is available.
TEST_F(DisplaySettingsAdmissionTest, APortraitDisplayTheTabletCannotHaveIsRefusedAndTurnedBack) {
    plugTablet(portrait800);
    DisplayAdmissionRequest r = request(NegotiatedVideoPath{usualDecoders(), 29});
    r.tallPlanExists = false;
    EXPECT_EQ(admit(r), DisplayPreparation{DisplayRefused{}});
    // Turned to landscape, so that the tablet's next connection is not refused again.
    EXPECT_EQ(state().mode, hiDPI1280);
    EXPECT_EQ(admit(r), DisplayPreparation{DisplayUnavailable{}});
}

// After a failure the answer is built from the mode read back, not from the one requested.
// Rotation, picture and mode therefore describe landscape together, and couldNotApply tells that
// the stored portrait was not reached. The origin remains the stored position.
TEST_F(DisplaySettingsAdmissionTest, AFailedOperationDescribesWhatTheDisplayShows) {
    TabletDisplayChoices rotated;
    rotated.rotation = WireRotation::rotated90;
    storeChoices(rotated);

    // The change to portrait is refused; the display stays landscape.
    plugTablet();
    server.failNext(SimulatedDisplayServer::Step::configureMode, platform::DisplayError::failure);
    const DisplayPreparation landscape = admit(request());
    ASSERT_TRUE(std::holds_alternative<DisplayReady>(landscape));
    const auto& ready = std::get<DisplayReady>(landscape);
    EXPECT_EQ(ready.applied.mode, hiDPI1280);
    EXPECT_EQ(ready.applied.rotation, WireRotation::standard);
    EXPECT_EQ(ready.applied.picture, (PixelSize{2560, 1600}));
    EXPECT_TRUE(ready.applied.couldNotApply);
    EXPECT_EQ(ready.applied.origin, rotated.position);
    EXPECT_EQ(ready.previous, std::nullopt);

    // A tablet that cannot have portrait on a display stuck in portrait is refused.
    server.unplug(tablet, {.count = 0});
    plugTablet(portrait800);
    // Replaces the portrait record, so the request asks for landscape while the display shows
    // portrait.
    storeChoices({});
    DisplayAdmissionRequest closed = request();
    closed.client.rotationChannel =
        RotationChannel::closed(RotationChannel::Closure::notNegotiated);
    // Only the next mode change fails. The admission's first attempt uses that up, and a further
    // one succeeds, which is why the tablet is refused although the display ends in landscape.
    server.failNext(SimulatedDisplayServer::Step::configureMode, platform::DisplayError::failure);
    EXPECT_EQ(admit(closed), DisplayPreparation{DisplayRefused{}});
    EXPECT_EQ(state().mode, hiDPI1280);
}

// Calls the description step directly with made-up states, so no operation has to fail first. In
// the first call the requested and the read mode are both portrait, so the rotation of 270 and the
// picture are kept; the mode differs, 1000 × 1600 against 800 × 1280, and that raises
// couldNotApply.
TEST_F(DisplaySettingsAdmissionTest, ReadModesAreDescribedForTheTablet) {
    plugTablet();
    const DisplayAdmissionRequest r = request();
    AppliedChoices requested{WireRotation::rotated270,
                             {1600, 2560},
                             portrait800,
                             AnchoredPosition{mainKey, ScreenEdge::right, 0},
                             false,
                             {1, 2}};
    const DisplayState portraitState{{{1000, 1600}, {1000, 1600}}, {1512, 0}, 0};
    EXPECT_EQ(admission.preparationFromReadMode(portraitState, requested, r),
              DisplayPreparation(DisplayReady{AppliedChoices{WireRotation::rotated270,
                                                             {1600, 2560},
                                                             portraitState.mode,
                                                             requested.origin,
                                                             true,
                                                             {1, 2}},
                                              std::nullopt}));
    // Only the mode changes here, while the requested rotation is still 270. The answer turns to
    // 90 because the orientations of the requested and the read mode now differ.
    requested.mode = hiDPI1280;
    EXPECT_EQ(std::get<DisplayReady>(admission.preparationFromReadMode(portraitState, requested, r))
                  .applied.rotation,
              WireRotation::rotated90);
    DisplayAdmissionRequest noTall = r;
    noTall.tallPlanExists = false;
    EXPECT_EQ(admission.preparationFromReadMode(portraitState, requested, noTall),
              DisplayPreparation{DisplayRefused{}});
    // A tall plan exists in this request, so the missing frame rate makes the display unavailable
    // and not refused.
    EXPECT_EQ(admission.preparationFromReadMode(portraitState, requested,
                                                request(NegotiatedVideoPath{usualDecoders(), 29})),
              DisplayPreparation{DisplayUnavailable{}});
    const auto legacy =
        admission.preparationFromReadMode({{{1480, 924}, {2960, 1848}}, {1512, 0}, 0}, requested,
                                          request(LegacyVideoPath{EncoderSessionMode::software}));
    EXPECT_EQ(std::get<DisplayReady>(legacy).applied.picture, (PixelSize{1920, 1198}));
}

// A stale admission must leave no trace in the file, since the connection that replaced it may be
// using the same record.
TEST_F(DisplaySettingsAdmissionTest, AReplacedConnectionMakesTheAdmissionStale) {
    plugTablet();
    current = false;
    EXPECT_EQ(admit(request()), DisplayPreparation{DisplayStale{}});
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(move(AnchoredPosition{mainKey, ScreenEdge::right, 0}), std::nullopt);
}

// The pointer starts 100 points right and 50 down inside the display. The origin drops from y = 0
// to y = 100, so keeping that offset puts the pointer at y = 150.
TEST_F(DisplaySettingsAdmissionTest, AMoveParksThePointerAndPutsItBackOnTheMovedDisplay) {
    plugTablet();
    server.movePointer({1512 + 100, 50});
    const auto moved = move(AnchoredPosition{mainKey, ScreenEdge::right, 100});
    EXPECT_EQ(moved, TabletPosition{(AnchoredPosition{mainKey, ScreenEdge::right, 100})});
    EXPECT_EQ(state().origin, (Point{1512, 100}));
    // The same offset within the display, now 100 points lower.
    EXPECT_EQ(server.pointerLocation(), (platform::DisplayPoint{1512 + 100, 150}));
    EXPECT_EQ(store.choices("tablet")->position, *moved);
    EXPECT_THAT(timing.changes, ElementsAre("position"));

    // A held button is never taken away from the user.
    server.pressButtons(1);
    // This point is 10 points right and 10 down inside the display. Carried along, the pointer
    // would end at y = 10; with a button held it stays at 110.
    server.movePointer({1512 + 10, 110});
    move(AnchoredPosition{mainKey, ScreenEdge::right, 0});
    EXPECT_EQ(state().origin, (Point{1512, 0}));
    EXPECT_EQ(server.pointerLocation(), (platform::DisplayPoint{1512 + 10, 110}));
}

// The failure hits the origin step, after the pointer was parked. As the display did not move,
// restoring the offset gives the same point as before, and no position is stored.
TEST_F(DisplaySettingsAdmissionTest, AMoveThatCannotBeDoneChangesNothing) {
    plugTablet();
    server.movePointer({1512 + 100, 50});
    server.failNext(SimulatedDisplayServer::Step::configureOrigin, platform::DisplayError::failure);
    EXPECT_EQ(move(AnchoredPosition{mainKey, ScreenEdge::left, 0}), std::nullopt);
    EXPECT_EQ(state().origin, (Point{1512, 0}));
    // Parked on the main screen and brought back.
    EXPECT_EQ(server.pointerLocation(), (platform::DisplayPoint{1512 + 100, 50}));
    EXPECT_FALSE(fs::exists(file()));

    // Already there: the touching position, without an operation.
    server.clearJournal();
    EXPECT_EQ(move(AnchoredPosition{mainKey, ScreenEdge::right, 0}),
              TabletPosition{(AnchoredPosition{mainKey, ScreenEdge::right, 0})});
    EXPECT_FALSE(configurationsRan());

    // Without another screen there is nothing to place the display against.
    server.setActive(1, false, {.count = 0});
    EXPECT_EQ(move(AnchoredPosition{mainKey, ScreenEdge::left, 0}), std::nullopt);
}

// ---- The move-over snapshot ----

TEST_F(DisplaySettingsAdmissionTest, TheSnapshotIsTakenOnceAndAFailedReadingIsRetried) {
    runtime.startTask([this](platform::CancellationToken) {
        return moveOver.snapshotIfNeeded([] { return std::set<std::string>{"a", "b"}; });
    });
    runtime.runUntilIdle();
    EXPECT_EQ(reader.reads, 1);
    EXPECT_EQ(store.moveOverSnapshot(), std::nullopt);

    const MoveOverReading today{hiDPI1280, AnchoredPosition{mainKey, ScreenEdge::right, 0}};
    reader.reading = today;
    for (int i = 0; i < 2; ++i) {
        runtime.startTask([this](platform::CancellationToken) {
            return moveOver.snapshotIfNeeded([] {
                return std::set<std::string>{"a", "b", "later"};
            });
        });
        // Lets the first call finish saving before the second starts; otherwise the second could
        // not find the snapshot.
        runtime.runUntilIdle();
    }
    EXPECT_EQ(reader.reads, 2);
    EXPECT_EQ(store.moveOverSnapshot(),
              (MoveOverSnapshot{today.mode, today.origin, {"a", "b", "later"}}));
}

// The admission itself seeds the record: the mode becomes a pinned text size, the origin is taken
// over, and 2880 × 1800 backing pixels become ladder step 0, 2560 × 1600. The display already
// touches the right edge, so it stays at 1512. Seeding takes the tablet off the eligible list.
TEST_F(DisplaySettingsAdmissionTest, AnEligibleTabletIsSeededOnceFromTheSnapshot) {
    const MoveOverReading today{{{1440, 900}, {2880, 1800}},
                                AnchoredPosition{mainKey, ScreenEdge::right, 0}};
    store.saveMoveOverSnapshot({today.mode, today.origin, {"other", "tablet"}});
    plugTablet();
    const DisplayPreparation preparation = admit(request());
    ASSERT_TRUE(std::holds_alternative<DisplayReady>(preparation));
    EXPECT_EQ(state().mode, today.mode);
    EXPECT_EQ(state().origin, (Point{1512, 0}));
    EXPECT_EQ(store.choices("tablet"),
              (TabletDisplayChoices{WireRotation::standard, PinnedTextSize{today.mode},
                                    LadderResolution{0}, today.origin}));
    EXPECT_EQ(store.moveOverSnapshot()->eligible, (std::set<std::string>{"other"}));

    // Never seeded again: the stored record holds from now on.
    EXPECT_EQ(moveOver.seedChoices("tablet", NegotiatedVideoPath{usualDecoders(), 60}),
              std::nullopt);
    // A tablet with a record of its own is not seeded and stays eligible.
    storeChoices({}, "other");
    EXPECT_EQ(moveOver.seedChoices("other", NegotiatedVideoPath{usualDecoders(), 60}),
              std::nullopt);
    EXPECT_THAT(store.moveOverSnapshot()->eligible, Contains("other"));
    // Paired after the snapshot: never eligible.
    EXPECT_EQ(moveOver.seedChoices("newcomer", NegotiatedVideoPath{usualDecoders(), 60}),
              std::nullopt);
    EXPECT_THAT(store.moveOverSnapshot()->eligible, Not(Contains("newcomer")));
}

// The snapshot's ids and the tablet's own may differ in form ("É" precomposed or as E with a
// combining accent); the store treats them as one tablet, and so must the seeding.
TEST_F(DisplaySettingsAdmissionTest, SeedingMatchesIdsByTheStoresRule) {
    // A hex escape runs on for as long as hexadecimal digits follow. The letter after each one
    // here is not such a digit, so the escapes end where they should.
    const std::string nfc = "\xC3\x89lodie";
    const std::string nfd = "E\xCC\x81lodie";
    const MoveOverReading today{{{1440, 900}, {2880, 1800}},
                                AnchoredPosition{mainKey, ScreenEdge::right, 0}};
    store.saveMoveOverSnapshot({today.mode, today.origin, {nfd, "other"}});
    // The snapshot knows the tablet by the other form of its id. Seeding has to find that entry,
    // write a record both forms can read and remove the entry, or the second form could be seeded
    // again.
    const auto seeded = moveOver.seedChoices(nfc, NegotiatedVideoPath{usualDecoders(), 60});
    ASSERT_TRUE(seeded.has_value());
    EXPECT_EQ(seeded->textSize, TextSizeChoice{PinnedTextSize{today.mode}});
    EXPECT_EQ(store.choices(nfd), seeded);
    EXPECT_EQ(store.choices(nfc), seeded);
    EXPECT_EQ(store.moveOverSnapshot()->eligible, (std::set<std::string>{"other"}));
    EXPECT_EQ(moveOver.seedChoices(nfd, NegotiatedVideoPath{usualDecoders(), 60}), std::nullopt);
}

} // namespace
} // namespace orvane
