/*
 * Feeds wire events to the injector and compares the simulated poster's journal, and at times the
 * injector's state, with exact expectations. A table of sequences covers how kinds, phases,
 * pressure and tilt turn into posted events; the other tests cover guards, click counting, pen
 * proximity and the release of held input. Many tests empty the journal after their setup, so that
 * the comparison sees what the step under test posted. Timeouts run on virtual time, which lets a
 * test stop just short of a deadline and then cross it.
 */
#include "tests/Orvane/input/InjectorFixture.hpp"

#include <gmock/gmock.h>

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
using platform::GesturePhase;
using platform::MomentumPhase;
using platform::ScrollEventPhase;
using platform::TabletPoint;

// The buttons field carries the phase of a scroll: 0 is changed, 1 began, 2 ended, and 3, 4 and 5
// are the begin, change and end of momentum. An unknown value such as 9 counts as changed.
InputEvent scrollEvent(std::uint16_t x, std::uint16_t y, std::int16_t scrollX, std::int16_t scrollY,
                       std::uint8_t buttons) {
    InputEvent e;
    e.kind = transport::rawValue(InputKind::scroll);
    e.x = x;
    e.y = y;
    e.scrollX = scrollX;
    e.scrollY = scrollY;
    e.buttons = buttons;
    return e;
}

// Zoom reuses the scroll layout, with the phase in buttons and the step in scrollY. A step of 500
// is expected as a magnification of 0.05 and -250 as -0.025, so 10000 wire units make 1.0.
InputEvent zoomEvent(std::uint16_t x, std::uint16_t y, std::int16_t scrollY, std::uint8_t buttons) {
    InputEvent e = scrollEvent(x, y, 0, scrollY, buttons);
    e.kind = transport::rawValue(InputKind::zoom);
    return e;
}

// Pressure 65535 is expected as 1.0. Tilt is divided by 6000 and limited to the range -1 to 1, and
// the x axis changes sign: tiltX 3000 becomes -0.5, tiltX -1200 becomes 0.2, and tiltY -9000
// becomes -1.0 rather than -1.5.
InputEvent penEvent(InputKind kind, std::uint16_t x, std::uint16_t y, std::uint16_t pressure = 0,
                    std::int16_t tiltX = 0, std::int16_t tiltY = 0) {
    InputEvent e;
    e.kind = transport::rawValue(kind);
    e.x = x;
    e.y = y;
    e.pressure = pressure;
    e.tiltX = tiltX;
    e.tiltY = tiltY;
    return e;
}

InputEvent rawKind(std::uint8_t kind) {
    InputEvent e;
    e.kind = kind;
    e.x = 100;
    e.y = 100;
    return e;
}

// A pen mouse event carrying the tablet fields of a pen event at wire (x, y).
MouseEvent penMouse(MouseEventType type, std::uint16_t x, std::uint16_t y, std::int64_t clickState,
                    std::int64_t buttons, double pressure = 0, double tiltX = 0, double tiltY = 0) {
    return MouseEvent{.type = type,
                      .location = InjectorFixture::pointOf(x, y),
                      .clickState = clickState,
                      .tablet = TabletPoint{.deviceID = 20310,
                                            .pointX = x,
                                            .pointY = y,
                                            .pointButtons = buttons,
                                            .pressure = pressure,
                                            .tiltX = tiltX,
                                            .tiltY = tiltY}};
}

// The vertical amount comes first, whereas scrollEvent takes scrollX first: wire scrollX -3 and
// scrollY 40 become 40, -3 here. Wheel field and point delta are expected to hold the same amount.
ScrollEvent scroll(std::int32_t y, std::int32_t x, ScrollEventPhase phase, MomentumPhase momentum) {
    return ScrollEvent{.wheel1 = y,
                       .wheel2 = x,
                       .isContinuous = true,
                       .scrollPhase = phase,
                       .momentumPhase = momentum,
                       .pointDeltaAxis1 = y,
                       .pointDeltaAxis2 = x};
}

// One row of the table. The name also becomes part of the test's name, so two rows must still
// differ once their spaces and punctuation are replaced by underscores.
struct SequenceCase {
    const char* name;
    std::vector<InputEvent> input;
    std::vector<PostedEvent> posted;
};

std::vector<SequenceCase> sequenceCases() {
    using F = InjectorFixture;
    using K = InputKind;
    const EventPoint a = F::pointOf(10000, 20000);
    const EventPoint b = F::pointOf(12000, 21000);
    // The rows depend on state carried between events. A pointerMove is a drag between down and up
    // and a plain move otherwise; the drag has click state 0, while the up repeats the count of
    // its down. A finger move after a hover ends proximity at a before the move to b is posted. A
    // right click does not, so the hover after it posts no second proximity entry.
    return {
        {"a move without a button is a plain move",
         {F::event(K::pointerMove, 10000, 20000)},
         {F::mouse(MouseEventType::mouseMoved, a)}},
        {"a tap and a drag",
         {F::event(K::pointerDown, 10000, 20000), F::event(K::pointerMove, 12000, 21000),
          F::event(K::pointerUp, 12000, 21000), F::event(K::pointerMove, 10000, 20000)},
         {F::mouse(MouseEventType::leftMouseDown, a, 1),
          F::mouse(MouseEventType::leftMouseDragged, b),
          F::mouse(MouseEventType::leftMouseUp, b, 1), F::mouse(MouseEventType::mouseMoved, a)}},
        {"a right click is down and up with the right button",
         {F::event(K::rightClick, 10000, 20000)},
         {MouseEvent{.type = MouseEventType::rightMouseDown,
                     .location = a,
                     .button = MouseButton::right,
                     .clickState = 1},
          MouseEvent{.type = MouseEventType::rightMouseUp,
                     .location = a,
                     .button = MouseButton::right,
                     .clickState = 1}}},
        {"a scroll that begins moves the pointer first",
         {scrollEvent(10000, 20000, -3, 40, 1)},
         {F::mouse(MouseEventType::mouseMoved, a),
          scroll(40, -3, ScrollEventPhase::began, MomentumPhase::none)}},
        {"scroll phases and momentum",
         {scrollEvent(10000, 20000, 0, 7, 0), scrollEvent(10000, 20000, 0, 0, 2),
          scrollEvent(10000, 20000, 1, 30, 3), scrollEvent(10000, 20000, 1, 20, 4),
          scrollEvent(10000, 20000, 0, 0, 5)},
         {scroll(7, 0, ScrollEventPhase::changed, MomentumPhase::none),
          scroll(0, 0, ScrollEventPhase::ended, MomentumPhase::none),
          scroll(30, 1, ScrollEventPhase::none, MomentumPhase::begin),
          scroll(20, 1, ScrollEventPhase::none, MomentumPhase::changed),
          scroll(0, 0, ScrollEventPhase::none, MomentumPhase::end)}},
        {"an unknown scroll phase counts as changed",
         {scrollEvent(10000, 20000, 0, -12, 9)},
         {scroll(-12, 0, ScrollEventPhase::changed, MomentumPhase::none)}},
        {"zoom steps with their phases",
         {zoomEvent(10000, 20000, 500, 1), zoomEvent(10000, 20000, 500, 0),
          zoomEvent(12000, 21000, -250, 2)},
         {F::mouse(MouseEventType::mouseMoved, a),
          GestureEvent{.phase = GesturePhase::began, .magnification = 0.05},
          F::mouse(MouseEventType::mouseMoved, a),
          GestureEvent{.phase = GesturePhase::changed, .magnification = 0.05},
          F::mouse(MouseEventType::mouseMoved, b),
          GestureEvent{.phase = GesturePhase::ended, .magnification = -0.025}}},
        {"the first hover brings the pen near",
         {penEvent(K::penHover, 10000, 20000)},
         {F::proximity(true, a), penMouse(MouseEventType::mouseMoved, 10000, 20000, 0, 0)}},
        {"a pen stroke carries pressure and tilt",
         {penEvent(K::penDown, 10000, 20000, 65535, 3000, -9000),
          penEvent(K::penMove, 12000, 21000, 32768, -1200, 600),
          penEvent(K::penUp, 12000, 21000, 0, 0, 0)},
         {F::proximity(true, a),
          penMouse(MouseEventType::leftMouseDown, 10000, 20000, 1, 1, 1.0, -0.5, -1.0),
          penMouse(MouseEventType::leftMouseDragged, 12000, 21000, 0, 1, 32768 / 65535.0, 0.2, 0.1),
          penMouse(MouseEventType::leftMouseUp, 12000, 21000, 1, 0)}},
        {"a finger after the pen first ends the pen's proximity where the pen was",
         {penEvent(K::penHover, 10000, 20000), F::event(K::pointerMove, 12000, 21000)},
         {F::proximity(true, a), penMouse(MouseEventType::mouseMoved, 10000, 20000, 0, 0),
          F::proximity(false, a), F::mouse(MouseEventType::mouseMoved, b)}},
        {"a right click leaves the pen near",
         {penEvent(K::penHover, 10000, 20000), F::event(K::rightClick, 12000, 21000),
          penEvent(K::penHover, 10000, 20000)},
         {F::proximity(true, a), penMouse(MouseEventType::mouseMoved, 10000, 20000, 0, 0),
          MouseEvent{.type = MouseEventType::rightMouseDown,
                     .location = b,
                     .button = MouseButton::right,
                     .clickState = 1},
          MouseEvent{.type = MouseEventType::rightMouseUp,
                     .location = b,
                     .button = MouseButton::right,
                     .clickState = 1},
          penMouse(MouseEventType::mouseMoved, 10000, 20000, 0, 0)}},
        {"kinds outside 1 to 10 are ignored", {rawKind(0), rawKind(11), rawKind(255)}, {}},
    };
}

class InjectedSequences : public InjectorFixture,
                          public ::testing::WithParamInterface<SequenceCase> {};

// Compares the whole journal, so an extra, absent or reordered event fails the row. Virtual time
// stands still here, which keeps the proximity timeout out of the expected lists.
TEST_P(InjectedSequences, PostTheirEventsInOrder) {
    for (const auto& e : GetParam().input) {
        inject(e);
    }
    EXPECT_EQ(poster->journal(), GetParam().posted);
}

INSTANTIATE_TEST_SUITE_P(Kinds, InjectedSequences, ::testing::ValuesIn(sequenceCases()),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

TEST(DisplayCoordinateMapping, ClampsIntoTheDisplayOnePointInsideItsFarEdges) {
    const InputInjector::DisplayRect rect{1920, 0, 1280, 800};
    EXPECT_EQ(InputInjector::globalPoint(1, 0, rect), (EventPoint{3199, 0}));
    EXPECT_EQ(InputInjector::globalPoint(0.5, 0.5, rect), (EventPoint{2560, 400}));
    EXPECT_EQ(InputInjector::globalPoint(-0.2, 1.7, rect), (EventPoint{1920, 799}));
    // On a display narrower than one point, one point inside the far edge would be 9.5, before the
    // origin at 10. The origin wins.
    EXPECT_EQ(InputInjector::globalPoint(1, 1, {10, 10, 0.5, 0.5}), (EventPoint{10, 10}));
}

TEST_F(InjectorFixture, ScrollsOtherThanBeganAndRightClicksKeepOrMoveTheLastPointAsTheyShould) {
    inject(event(InputKind::pointerMove, 10000, 20000));
    inject(scrollEvent(30000, 30000, 0, 5, 0));
    EXPECT_EQ(injector->state().lastPoint, pointOf(10000, 20000));
    inject(scrollEvent(30000, 30000, 0, 5, 1));
    EXPECT_EQ(injector->state().lastPoint, pointOf(30000, 30000));
    inject(event(InputKind::rightClick, 40000, 40000));
    EXPECT_EQ(injector->state().lastPoint, pointOf(40000, 40000));
}

// ---- Guards ------------------------------------------------------------------------------

TEST_F(InjectorFixture, DropsEventsWithoutPermissionDisplayOrBoundsAndTakesThemAgainAfter) {
    const InputEvent move = event(InputKind::pointerMove, 100, 100);
    // The block function sets up one reason to drop events and lift takes it back. The rows share
    // one injector, so lift must restore the starting conditions or the next row would be blocked
    // for two reasons.
    struct Guard {
        const char* name;
        std::function<void()> block;
        std::function<void()> lift;
    };
    const std::vector<Guard> guards{
        {"no permission", [&] { granted = false; }, [&] { granted = true; }},
        {"no active display", [&] { injector->setActiveDisplayID(std::nullopt); },
         [&] { injector->setActiveDisplayID(displayID); }},
        {"another display", [&] { injector->setActiveDisplayID(displayID + 1); },
         [&] { injector->setActiveDisplayID(displayID); }},
        {"display gone", [&] { bounds.reset(); }, [&] { bounds = displayRect; }},
        {"paused", [&] { injector->pause(); }, [&] { injector->resume(); }},
    };
    for (const auto& guard : guards) {
        SCOPED_TRACE(guard.name);
        guard.block();
        inject(move);
        // A dropped down must not count as held. If it did, the move after lift would be posted as
        // leftMouseDragged instead of mouseMoved.
        inject(event(InputKind::pointerDown, 100, 100));
        EXPECT_TRUE(takeJournal().empty());
        EXPECT_EQ(injector->state().buttonsHeld, 0);
        guard.lift();
        inject(move);
        EXPECT_EQ(takeJournal(),
                  std::vector<PostedEvent>{mouse(MouseEventType::mouseMoved, pointOf(100, 100))});
    }
}

// The refused down leaves no journal entry, yet the button counts as held, so the move to (200,
// 200) is posted as a drag. State follows the tablet's events, not the success of posting.
TEST_F(InjectorFixture, AnEventTheSystemCannotMakeStillChangesTheState) {
    poster->setRefusingEvents(true);
    inject(event(InputKind::pointerDown, 100, 100));
    poster->setRefusingEvents(false);
    inject(event(InputKind::pointerMove, 200, 200));
    EXPECT_EQ(takeJournal(),
              std::vector<PostedEvent>{mouse(MouseEventType::leftMouseDragged, pointOf(200, 200))});
}

// ---- Double clicks -----------------------------------------------------------------------

using ClickStates = std::pair<std::int64_t, std::int64_t>;

class ClickCounting : public InjectorFixture {
protected:
    // Down and up at wire (x, y); returns the click states of the two.
    ClickStates click(std::uint16_t x, std::uint16_t y) {
        inject(event(InputKind::pointerDown, x, y));
        inject(event(InputKind::pointerUp, x, y));
        const auto journal = takeJournal();
        EXPECT_EQ(journal.size(), 2U);
        return {std::get<MouseEvent>(journal.at(0)).clickState,
                std::get<MouseEvent>(journal.at(1)).clickState};
    }
    // Wire units per point on the 1280-point-wide display.
    static std::uint16_t points(double p) { return static_cast<std::uint16_t>(p * 65535 / 1280); }
};

// points(5) is 255 wire units, just under 5 points, and continues the series; points(11.5) is 588
// units, about 11.48 points, and starts a new one. Both gaps are 200 ms, so distance alone makes
// the third click count as 1.
TEST_F(ClickCounting, NearbyDownsWithinTheIntervalCountUpAndAFarOneStartsAgain) {
    const std::uint16_t x = 20000;
    const std::uint16_t y = 20000;
    EXPECT_EQ(click(x, y), ClickStates(1, 1));
    runtime.advance(200ms);
    EXPECT_EQ(click(x + points(5), y), ClickStates(2, 2));
    runtime.advance(200ms);
    EXPECT_EQ(click(x + points(5) + points(11.5), y), ClickStates(1, 1));
}

// Three clicks 400 ms apart reach 3, although the third comes 800 ms after the first: the interval
// runs from the previous click, not from the start of the series.
TEST_F(ClickCounting, TheIntervalItselfStillCountsAndOneNanosecondMoreDoesNot) {
    poster->setDoubleClickInterval(400ms);
    click(1000, 1000);
    runtime.advance(400ms);
    EXPECT_EQ(click(1000, 1000).first, 2);
    runtime.advance(400ms);
    EXPECT_EQ(click(1000, 1000).first, 3);
    runtime.advance(400ms + 1ns);
    EXPECT_EQ(click(1000, 1000).first, 1);
}

TEST_F(ClickCounting, CountsOnTheUptimeSoAWallClockStepNeitherSplitsNorJoinsClicks) {
    click(1000, 1000);
    // The wall clock jumps an hour ahead while the uptime stands still.
    runtime.systemSleep(1h);
    runtime.advance(100ms);
    EXPECT_EQ(click(1000, 1000).first, 2);
}

// ---- Pen proximity on virtual time -------------------------------------------------------

TEST_F(InjectorFixture, AHoveringPenLeavesProximityOneSecondAfterItsLastEvent) {
    inject(penEvent(InputKind::penHover, 10000, 20000));
    runtime.advance(600ms);
    // The second hover, at 600 ms, moves the deadline from 1000 ms to 1600 ms. Advancing 999 ms
    // afterwards passes the first deadline without a post, and the exit comes at 1600 ms with the
    // second hover's location.
    inject(penEvent(InputKind::penHover, 12000, 21000));
    takeJournal();
    runtime.advance(999ms);
    EXPECT_TRUE(takeJournal().empty());
    runtime.advance(1ms);
    EXPECT_EQ(takeJournal(), std::vector<PostedEvent>{proximity(false, pointOf(12000, 21000))});
    EXPECT_FALSE(injector->state().penProximity.isInProximity);
    runtime.advance(5s);
    EXPECT_TRUE(takeJournal().empty());
    EXPECT_EQ(runtime.pendingCount(), 0U);
}

// The hover's one-second check is still due when the pen touches down, and must not end proximity
// during contact. The 3 s pauses exceed that second but stay under the five seconds after which
// silent held input is lifted.
TEST_F(InjectorFixture, ATouchingPenNeverTimesOutAndLeavesOneSecondAfterLiftingOff) {
    inject(penEvent(InputKind::penHover, 10000, 20000));
    runtime.advance(500ms);
    inject(penEvent(InputKind::penDown, 10000, 20000, 40000));
    runtime.advance(3s);
    inject(penEvent(InputKind::penMove, 11000, 20000, 40000));
    runtime.advance(3s);
    inject(penEvent(InputKind::penUp, 11000, 20000));
    takeJournal();
    runtime.advance(999ms);
    EXPECT_TRUE(takeJournal().empty());
    runtime.advance(1ms);
    EXPECT_EQ(takeJournal(), std::vector<PostedEvent>{proximity(false, pointOf(11000, 20000))});
}

// With no pen near, an activation posts nothing. With one near, the proximity entry is posted
// again at the pen's last location, without a mouse event.
TEST_F(InjectorFixture, AnotherApplicationBecomingActiveHearsOfANearPenAgain) {
    poster->activateApplication();
    // Without running the queue here, the empty journal would prove nothing, since the notice
    // would still be waiting.
    runtime.runUntilIdle();
    EXPECT_TRUE(takeJournal().empty());

    inject(penEvent(InputKind::penHover, 10000, 20000));
    takeJournal();
    poster->activateApplication();
    EXPECT_TRUE(poster->journal().empty()) << "the notice comes through the main queue";
    runtime.runUntilIdle();
    EXPECT_EQ(takeJournal(), std::vector<PostedEvent>{proximity(true, pointOf(10000, 20000))});
}

// ---- Pause, resume and releasing held input ----------------------------------------------

TEST_F(InjectorFixture, PauseReleasesADragAndTheFirstResumeEndsEvenADoublePause) {
    inject(event(InputKind::pointerDown, 10000, 20000));
    inject(event(InputKind::pointerMove, 12000, 21000));
    takeJournal();
    // The release goes to the drag's last location, not to where the button went down, and carries
    // the count of the down, 1.
    injector->pause();
    EXPECT_EQ(takeJournal(), std::vector<PostedEvent>{
                                 mouse(MouseEventType::leftMouseUp, pointOf(12000, 21000), 1)});
    EXPECT_EQ(poster->pressedButtons(), 0U);
    // Pauses do not nest: the second finds nothing held and posts nothing, and one resume later
    // undoes both.
    injector->pause();
    EXPECT_TRUE(takeJournal().empty());
    inject(event(InputKind::pointerMove, 100, 100));
    EXPECT_TRUE(takeJournal().empty());
    injector->resume();
    inject(event(InputKind::pointerMove, 100, 100));
    EXPECT_EQ(takeJournal(),
              std::vector<PostedEvent>{mouse(MouseEventType::mouseMoved, pointOf(100, 100))});
}

TEST_F(InjectorFixture, ReleaseAllAfterADragLiftsTheButtonAndKeepsTheClickSeries) {
    inject(event(InputKind::pointerDown, 10000, 20000));
    inject(event(InputKind::pointerMove, 12000, 21000));
    takeJournal();
    injector->releaseAll();
    EXPECT_EQ(takeJournal(), std::vector<PostedEvent>{
                                 mouse(MouseEventType::leftMouseUp, pointOf(12000, 21000), 1)});
    // The state returns to its defaults, but the active display and the click series are kept
    // apart from it and outlive the release.
    EXPECT_EQ(injector->state(), InputInjector::InputState{});
    EXPECT_EQ(injector->activeDisplayID(), std::optional<std::uint32_t>(displayID));
    // The click series survives: a second down at the same place is a double click.
    inject(event(InputKind::pointerDown, 10000, 20000));
    EXPECT_EQ(std::get<MouseEvent>(takeJournal().at(0)).clickState, 2);
    injector->releaseAll();
    injector->releaseAll();
    EXPECT_EQ(takeJournal().size(), 1U) << "nothing is held the second time";
}

// The lift reuses the last sample, so pressure stays 1.0 and tiltX -0.5, whereas a wire penUp
// brings values of its own. The button goes up before the proximity exit, while the pen still
// counts as near.
TEST_F(InjectorFixture, ReleaseAllWhileThePenTouchesLiftsItWithItsLastSampleThenEndsProximity) {
    inject(penEvent(InputKind::penDown, 10000, 20000, 65535, 3000));
    inject(penEvent(InputKind::penMove, 12000, 21000, 65535, 3000));
    takeJournal();
    injector->releaseAll();
    EXPECT_EQ(takeJournal(), (std::vector<PostedEvent>{penMouse(MouseEventType::leftMouseUp, 12000,
                                                                21000, 1, 0, 1.0, -0.5),
                                                       proximity(false, pointOf(12000, 21000))}));
    // The proximity check that was waiting finds the pen gone and posts nothing.
    runtime.advance(2s);
    EXPECT_TRUE(takeJournal().empty());
}

// A tablet that goes silent with a finger or the pen down must not leave the button pressed for
// as long as its connection lingers.
TEST_F(InjectorFixture, HeldInputIsLiftedAfterFiveSecondsWithoutTrafficFromTheTablet) {
    struct Case {
        const char* name;
        InputEvent down;
        std::vector<PostedEvent> lifted;
    };
    const std::vector<Case> cases{
        {"finger",
         event(InputKind::pointerDown, 10000, 20000),
         {mouse(MouseEventType::leftMouseUp, pointOf(10000, 20000), 1)}},
        {"pen",
         penEvent(InputKind::penDown, 10000, 20000, 65535, 3000),
         {penMouse(MouseEventType::leftMouseUp, 10000, 20000, 1, 0, 1.0, -0.5),
          proximity(false, pointOf(10000, 20000))}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inject(c.down);
        takeJournal();
        // Traffic of any kind (clock sync, reports) keeps it held, however long.
        for (int i = 0; i < 5; ++i) {
            // Five rounds of 4 s hold the input for 20 s, well past the limit, because no single
            // silence reaches 5 s.
            runtime.advance(4s);
            injector->noteTraffic();
        }
        EXPECT_TRUE(takeJournal().empty());
        EXPECT_EQ(injector->state().buttonsHeld, 1);

        // The limit counts from the last noteTraffic, not from the down: 4999 ms of silence are
        // tolerated and the next millisecond lifts the input.
        runtime.advance(4999ms);
        EXPECT_TRUE(takeJournal().empty());
        runtime.advance(1ms);
        EXPECT_EQ(takeJournal(), c.lifted);
        EXPECT_EQ(injector->state(), InputInjector::InputState{});
        // Continued silence lifts nothing twice. The wait also separates the downs of the two
        // cases, which share a location, so the pen's expected click count is 1 and not 2.
        runtime.advance(10s);
        EXPECT_TRUE(takeJournal().empty());
    }
    // Nothing held: silence changes nothing.
    inject(event(InputKind::pointerMove, 10000, 20000));
    takeJournal();
    runtime.advance(60s);
    EXPECT_TRUE(takeJournal().empty());
    EXPECT_EQ(runtime.pendingCount(), 0U);
}

// Without permission neither the button up nor the proximity exit is posted. The state is still
// cleared, so a stale held button cannot turn the next move into a drag once permission returns.
TEST_F(InjectorFixture, ReleaseAllWithoutPermissionPostsNothingButForgetsWhatWasHeld) {
    inject(penEvent(InputKind::penDown, 10000, 20000, 100));
    takeJournal();
    granted = false;
    injector->releaseAll();
    EXPECT_TRUE(takeJournal().empty());
    EXPECT_EQ(injector->state(), InputInjector::InputState{});
}

} // namespace
} // namespace orvane::testing
