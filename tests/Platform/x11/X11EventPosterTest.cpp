/*
 * Posts mouse, scroll and pen events through the poster and checks what arrives at the other end.
 * On the X side that is a real window on a second connection, whose events become text lines
 * collected in `seen`; for pen and smooth scroll it is the writes that reach a recorder. Delivery
 * is asynchronous, so a test posts first, waits for the last line it expects, and only then
 * compares the collected lines. The window's corner is at root (100, 100), so expected window
 * coordinates are the root ones minus 100.
 */
#include "Platform/events/X11EventPoster.hpp"

#include "Platform/runtime/VirtualRuntime.hpp"
#include "tests/Platform/events/UinputRecorder.hpp"
#include "tests/Platform/x11/XvfbFixture.hpp"

#include <algorithm>
#include <chrono>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <thread>

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;
using orvane::testing::XvfbFixture;
using Triples = std::vector<std::array<int, 3>>;

// An upper bound, not a delay: the waits return as soon as the event is there, so only a failing
// test takes this long.
constexpr int patienceMs = 20'000;

// What the test window got, as text: "motion 50,40", "press 1 at 50,40", "release 4 at ...".
struct Received {
    std::string text;
    bool operator==(const Received&) const = default;
};

class X11EventPosterTest : public XvfbFixture<1024, 768> {
protected:
    void SetUp() override {
        XvfbFixture::SetUp();
        // A skip in the base SetUp only leaves that function, so it has to be asked for here
        // before `client` is used.
        if (IsSkipped()) {
            return;
        }
        // Puts the pointer at a known place outside the window before that is mapped. The pen test
        // relies on it too: it expects the pointer still at (0, 0) at its end.
        client->warpPointer(0, 0);
        openWindow();
    }

    void TearDown() override {
        // TearDown also runs after a skipped or failed SetUp, when there may be no client, or no
        // window yet (0).
        if (client && window != 0) {
            xcb_destroy_window(client->c(), window);
            client->sync();
        }
    }

    // A window at (100, 100), 300×200, that records pointer input.
    void openWindow() {
        auto* c = client->c();
        window = xcb_generate_id(c);
        // The values must follow the bit order of the mask: override-redirect first, then the
        // event mask. Override-redirect keeps a window manager from moving or framing the window,
        // which would shift every expected coordinate. Structure events are selected because the
        // map notice is one of them.
        const std::uint32_t values[] = {
            1, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                   XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, client->root(), 100, 100, 300, 200, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                          XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(c, window);
        xcb_flush(c);
        // Pointer events go to a window only once it is viewable, so no test may post before this.
        ASSERT_TRUE(waitFor("mapped"));
    }

    std::unique_ptr<X11EventPoster> poster(X11EventPoster::Devices devices = {},
                                           std::function<EventPoint()> origin = {}) {
        // Each call opens a connection of its own, so the server gives no order between what the
        // poster sends and what `client` sends. With an empty `origin` the tests expect global
        // points to be root pixels.
        return std::make_unique<X11EventPoster>(runtime, X11Connection::open(server->displayName()),
                                                std::move(devices), std::move(origin));
    }

    // Reads the window's events until `wanted` came; every event read is kept in `seen`.
    bool waitFor(const std::string& wanted) {
        auto* c = client->c();
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(patienceMs);
        while (true) {
            // The queue is emptied before sleeping: xcb may already have read events off the
            // socket, and poll() would not wake for those.
            while (auto* event = xcb_poll_for_event(c)) {
                seen.push_back(describe(event));
                std::free(event);
                // Only a newly read event can match; a line that an earlier wait put in `seen`
                // does not count again. Events behind the match stay queued for the next wait.
                if (seen.back() == wanted) {
                    return true;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            // The result is not needed: after data, a timeout or a signal the loop looks at the
            // queue and the remaining time again.
            pollfd watch{xcb_get_file_descriptor(c), POLLIN, 0};
            ::poll(&watch, 1, static_cast<int>(left.count()));
        }
    }

    static std::string describe(xcb_generic_event_t* event) {
        // The top bit marks events sent by another client with SendEvent; masking it leaves the
        // plain event type.
        switch (event->response_type & 0x7F) {
        case XCB_MAP_NOTIFY:
            return "mapped";
        case XCB_MOTION_NOTIFY: {
            auto* motion = reinterpret_cast<xcb_motion_notify_event_t*>(event);
            return "motion " + std::to_string(motion->event_x) + "," +
                   std::to_string(motion->event_y);
        }
        case XCB_BUTTON_PRESS:
        case XCB_BUTTON_RELEASE: {
            // Press and release share one layout in xcb, so one cast serves both. The coordinates
            // used are relative to the window, not the root.
            auto* button = reinterpret_cast<xcb_button_press_event_t*>(event);
            return std::string((event->response_type & 0x7F) == XCB_BUTTON_PRESS ? "press "
                                                                                 : "release ") +
                   std::to_string(button->detail) + " at " + std::to_string(button->event_x) + "," +
                   std::to_string(button->event_y);
        }
        default:
            return "other";
        }
    }

    // The button events seen, in order.
    std::vector<std::string> buttons() const {
        std::vector<std::string> result;
        for (const auto& line : seen) {
            if (line.starts_with("press") || line.starts_with("release")) {
                result.push_back(line);
            }
        }
        return result;
    }

    VirtualRuntime runtime;
    xcb_window_t window = 0;
    std::vector<std::string> seen;
};

// A root pixel in the pen's units on a screen of `size` pixels, rounded.
int unitsOf(int pixel, int size) {
    // Adding half the divisor makes the integer division round to nearest; for 1024 pixels that is
    // 511 before dividing by 1023. Dividing by size - 1 puts pixel 0 at 0 and the last pixel
    // exactly at the axis maximum. Pixels must not be negative.
    return (pixel * UinputPen::axisMaximum + (size - 1) / 2) / (size - 1);
}

MouseEvent mouse(MouseEventType type, double x, double y, MouseButton button = MouseButton::left) {
    MouseEvent event;
    event.type = type;
    event.location = {x, y};
    event.button = button;
    return event;
}

TEST_F(X11EventPosterTest, MovesAndClicksReachTheWindowAtTheirPoints) {
    auto events = poster();
    // The fraction is cut off, not rounded: 150.7 becomes root pixel 150, so 50 in the window,
    // where rounding would give 51.
    events->post(mouse(MouseEventType::mouseMoved, 150.7, 140.2));
    ASSERT_TRUE(waitFor("motion 50,40"));
    events->post(mouse(MouseEventType::leftMouseDown, 160, 150));
    events->post(mouse(MouseEventType::leftMouseDragged, 170, 150));
    events->post(mouse(MouseEventType::leftMouseUp, 180, 150));
    events->post(mouse(MouseEventType::rightMouseDown, 200, 200, MouseButton::right));
    events->post(mouse(MouseEventType::rightMouseUp, 200, 200, MouseButton::right));
    // One wait is enough for the whole sequence: the server delivers in order, so the earlier
    // events are in `seen` by then.
    ASSERT_TRUE(waitFor("release 3 at 100,100"));
    // The release is at 80, not at the drag's 70: a button event moves the pointer to its own
    // point first. The right button is X button 3.
    EXPECT_THAT(buttons(), ::testing::ElementsAre("press 1 at 60,50", "release 1 at 80,50",
                                                  "press 3 at 100,100", "release 3 at 100,100"));
    EXPECT_THAT(seen, ::testing::Contains("motion 70,50"));
    EXPECT_EQ(client->pointer(), (std::pair<std::int16_t, std::int16_t>{200, 200}));
}

TEST_F(X11EventPosterTest, GlobalPointsStartAtTheMainDisplaysOrigin) {
    auto events = poster({}, [] { return EventPoint{50, 20}; });
    // The origin is added to the point: 100 + 50 is root x 150 and 100 + 20 is root y 120, so (50,
    // 20) in the window.
    events->post(mouse(MouseEventType::mouseMoved, 100, 100));
    ASSERT_TRUE(waitFor("motion 50,20"));
}

TEST_F(X11EventPosterTest, PixelScrollsBecomeWheelClicksWithTheRestCarriedOn) {
    auto events = poster();
    events->post(mouse(MouseEventType::mouseMoved, 200, 200));
    // One click is 40 pixels. X has no scroll event here, so each click is a press and release of
    // a button: 4 up, 5 down, 7 right.
    ScrollEvent scroll;
    scroll.scrollPhase = ScrollEventPhase::began;
    scroll.wheel1 = 100; // two clicks up, 20 left over
    events->post(scroll);
    scroll.scrollPhase = ScrollEventPhase::changed;
    scroll.wheel1 = 20;  // with the rest, one more
    scroll.wheel2 = -45; // one click right
    events->post(scroll);
    scroll.scrollPhase = ScrollEventPhase::began;
    // The vertical rest is already 0 here, as 100 + 20 made exactly three clicks; the horizontal
    // one is -5. Alone, -39 is one short of a click, and the next -1 completes it because
    // `changed` keeps the rest.
    scroll.wheel1 = -39; // a new gesture drops the rest: nothing yet
    scroll.wheel2 = 0;
    events->post(scroll);
    scroll.scrollPhase = ScrollEventPhase::changed;
    scroll.wheel1 = -1; // one click down
    events->post(scroll);
    ASSERT_TRUE(waitFor("release 5 at 100,100"));
    EXPECT_THAT(buttons(), ::testing::ElementsAre("press 4 at 100,100", "release 4 at 100,100",
                                                  "press 4 at 100,100", "release 4 at 100,100",
                                                  "press 4 at 100,100", "release 4 at 100,100",
                                                  "press 7 at 100,100", "release 7 at 100,100",
                                                  "press 5 at 100,100", "release 5 at 100,100"));
}

// A delta of 32,767 is 819 clicks' worth; an application takes each click as one step.
TEST_F(X11EventPosterTest, AHugeScrollMakesBoundedClicks) {
    auto events = poster();
    events->post(mouse(MouseEventType::mouseMoved, 200, 200));
    ScrollEvent scroll;
    scroll.wheel1 = 32767;
    // The runtime's clock stands still during the loop, so these events share one budget window
    // and their clicks together stop at `perWindow`.
    for (int i = 0; i < 21; ++i) {
        events->post(scroll);
    }
    // Lets a new budget window begin, so that the click down is not held back. `began` drops any
    // rest of the upward scrolls, which could otherwise leave -40 short of a click.
    runtime.advance(WheelClickBudget::window);
    scroll.scrollPhase = ScrollEventPhase::began;
    scroll.wheel1 = -40;
    events->post(scroll);
    ASSERT_TRUE(waitFor("release 5 at 100,100"));
    const auto received = buttons();
    EXPECT_EQ(std::count(received.begin(), received.end(), "press 4 at 100,100"),
              WheelClickBudget::perWindow);
    EXPECT_EQ(std::count(received.begin(), received.end(), "press 5 at 100,100"), 1);

    // The smooth wheel gets the same bound in its units.
    auto wheelRecord = std::make_shared<UinputRecorder::Record>();
    X11EventPoster::Devices devices;
    devices.wheel = UinputScrollWheel::create(std::make_unique<UinputRecorder>(wheelRecord));
    auto smooth = poster(std::move(devices));
    scroll.scrollPhase = ScrollEventPhase::changed;
    scroll.wheel1 = 32767;
    smooth->post(scroll);
    ASSERT_EQ(wheelRecord->writes.size(), 1U);
    // A click is 120 high-resolution units. The same report carries whole clicks as well, and both
    // are cut to `perEvent`.
    EXPECT_EQ(triples(wheelRecord->writes[0]),
              (Triples{{EV_REL, REL_WHEEL_HI_RES, WheelClickBudget::perEvent * 120},
                       {EV_REL, REL_WHEEL, WheelClickBudget::perEvent},
                       {EV_SYN, SYN_REPORT, 0}}));
}

TEST_F(X11EventPosterTest, WithoutAPenDevicePenEventsDriveThePointer) {
    auto events = poster();
    auto down = mouse(MouseEventType::leftMouseDown, 120, 130);
    down.tablet = TabletPoint{20310, 1000, 2000, 1, 0.5, 0.1, -0.1};
    ProximityEvent enter;
    enter.enterProximity = true;
    enter.location = {120, 130};
    events->post(enter);
    events->post(down);
    // The copy keeps the tablet data with its pressure of 0.5, so here the event's type makes the
    // release, not the pressure.
    auto up = down;
    up.type = MouseEventType::leftMouseUp;
    events->post(up);
    ASSERT_TRUE(waitFor("release 1 at 20,30"));
    EXPECT_THAT(buttons(), ::testing::ElementsAre("press 1 at 20,30", "release 1 at 20,30"));
}

TEST_F(X11EventPosterTest, PenAndSmoothScrollGoToTheUinputDevicesWhenThereAreSome) {
    auto penRecord = std::make_shared<UinputRecorder::Record>();
    auto wheelRecord = std::make_shared<UinputRecorder::Record>();
    X11EventPoster::Devices devices;
    devices.pen = UinputPen::create(std::make_unique<UinputRecorder>(penRecord));
    devices.wheel = UinputScrollWheel::create(std::make_unique<UinputRecorder>(wheelRecord));
    // The origin shifts x by 10 and leaves y alone, which is why a point at 120 is expected as
    // pixel 130.
    auto events = poster(std::move(devices), [] { return EventPoint{10, 0}; });

    ProximityEvent enter;
    enter.enterProximity = true;
    enter.location = {120, 130};
    events->post(enter);
    auto down = mouse(MouseEventType::leftMouseDown, 121, 131);
    down.tablet = TabletPoint{20310, 1000, 2000, 1, 0.5, 0.5, -0.5};
    events->post(down);
    // No up event comes before this: the contact must end because the tablet data now reports no
    // touch and no pressure.
    auto hover = mouse(MouseEventType::mouseMoved, 122, 132);
    hover.tablet = TabletPoint{20310, 1000, 2000, 0, 0, 0, 0};
    events->post(hover);
    ScrollEvent scroll;
    scroll.wheel1 = 10;
    scroll.wheel2 = 20;
    events->post(scroll);

    ASSERT_EQ(penRecord->writes.size(), 3U);
    EXPECT_EQ(triples(penRecord->writes[0]), (Triples{{EV_ABS, ABS_X, unitsOf(130, 1024)},
                                                      {EV_ABS, ABS_Y, unitsOf(130, 768)},
                                                      {EV_KEY, BTN_TOOL_PEN, 1},
                                                      {EV_SYN, SYN_REPORT, 0}}));
    // The tool key is not repeated, as the pen is already in range. Pressure 0.5 becomes 2048, and
    // tilts of 0.5 and -0.5 become 30 and -30.
    EXPECT_EQ(triples(penRecord->writes[1]), (Triples{{EV_ABS, ABS_X, unitsOf(131, 1024)},
                                                      {EV_ABS, ABS_Y, unitsOf(131, 768)},
                                                      {EV_ABS, ABS_PRESSURE, 2048},
                                                      {EV_ABS, ABS_TILT_X, 30},
                                                      {EV_ABS, ABS_TILT_Y, -30},
                                                      {EV_KEY, BTN_TOUCH, 1},
                                                      {EV_SYN, SYN_REPORT, 0}}));
    EXPECT_EQ(triples(penRecord->writes[2]).back(), (std::array<int, 3>{EV_SYN, SYN_REPORT, 0}));
    EXPECT_THAT(triples(penRecord->writes[2]),
                ::testing::Contains(std::array<int, 3>{EV_KEY, BTN_TOUCH, 0}));
    // 10 points up are a quarter click; 20 left a half click, to the left.
    ASSERT_EQ(wheelRecord->writes.size(), 1U);
    // With 40 points to 120 units, 10 gives 30 and 20 gives 60, negated for the horizontal axis.
    // Neither reaches a whole click, so no plain wheel step is in the report.
    EXPECT_EQ(triples(wheelRecord->writes[0]), (Triples{{EV_REL, REL_WHEEL_HI_RES, 30},
                                                        {EV_REL, REL_HWHEEL_HI_RES, -60},
                                                        {EV_SYN, SYN_REPORT, 0}}));
    // Nothing went through XTest.
    client->sync();
    EXPECT_EQ(client->pointer(), (std::pair<std::int16_t, std::int16_t>{0, 0}));
}

TEST_F(X11EventPosterTest, TellsWhenAnotherWindowBecomesActive) {
    auto events = poster();
    int calls = 0;
    auto subscription = events->observeApplicationActivation([&calls] { ++calls; });
    auto* c = client->c();
    const char* name = "_NET_ACTIVE_WINDOW";
    // The atom is created if the server does not have it yet. The test then sets the root property
    // itself, as a window manager would.
    platform::XcbReply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, client->root(), atom->atom, XCB_ATOM_WINDOW, 32,
                        1, &window);
    client->sync();
    // The notice comes from the watcher's thread as a main-queue job.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(patienceMs);
    // The callback runs inside `runUntilIdle`, on this thread, so the plain int needs no lock. The
    // loop is needed because the notice may not be queued yet on the first pass.
    while (calls == 0 && std::chrono::steady_clock::now() < deadline) {
        runtime.runUntilIdle();
        std::this_thread::yield();
    }
    EXPECT_EQ(calls, 1);
    subscription.reset();
    // Changes the property once more with nobody subscribed, and leaves it naming no window before
    // TearDown destroys the one it named.
    const xcb_window_t none = XCB_NONE;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, client->root(), atom->atom, XCB_ATOM_WINDOW, 32,
                        1, &none);
    client->sync();
}

} // namespace
} // namespace orvane::platform
