/*
 * Posts events to the simulated poster and checks its journal, pointer location, pressed buttons
 * and observer calls, which together stand for the effect of real input. Application activation
 * takes another path: its notices are queued on the virtual runtime and reach subscribers when the
 * test runs that queue.
 */
#include "Platform/events/SimulatedEventPoster.hpp"

#include "Platform/runtime/VirtualRuntime.hpp"

#include <gtest/gtest.h>

namespace orvane::platform {
namespace {

class SimulatedEventPosterTest : public ::testing::Test {
protected:
    VirtualRuntime runtime;
    // Built from the runtime, so it must be declared after it; members are constructed in order
    // and destroyed in reverse.
    SimulatedEventPoster poster{runtime};
};

TEST_F(SimulatedEventPosterTest, PointerAndButtonsFollowMouseEventsOnly) {
    std::vector<std::pair<EventPoint, std::uint32_t>> seen;
    // Reading the poster inside the observer shows that the location and buttons are already
    // updated when the observer is called.
    poster.setObserver([&](const PostedEvent&) {
        seen.emplace_back(poster.pointerLocation(), poster.pressedButtons());
    });
    const std::vector<PostedEvent> events{
        MouseEvent{.type = MouseEventType::mouseMoved, .location = {10, 20}},
        MouseEvent{.type = MouseEventType::leftMouseDown, .location = {11, 21}, .clickState = 1},
        MouseEvent{.type = MouseEventType::rightMouseDown,
                   .location = {12, 22},
                   .button = MouseButton::right,
                   .clickState = 1},
        ScrollEvent{.wheel1 = 5},
        GestureEvent{.magnification = 0.1},
        ProximityEvent{.location = {500, 500}, .enterProximity = true},
        MouseEvent{.type = MouseEventType::leftMouseDragged, .location = {13, 23}},
        MouseEvent{.type = MouseEventType::leftMouseUp, .location = {14, 24}, .clickState = 1},
        MouseEvent{.type = MouseEventType::rightMouseUp,
                   .location = {15, 25},
                   .button = MouseButton::right,
                   .clickState = 1},
    };
    for (const auto& event : events) {
        poster.post(event);
    }
    EXPECT_EQ(poster.journal(), events);
    const std::uint32_t left = SimulatedEventPoster::leftButtonBit;
    const std::uint32_t both = left | SimulatedEventPoster::rightButtonBit;
    // One pair for each event. The scroll, gesture and proximity events repeat (12, 22) with both
    // buttons, so even the proximity event's own location, (500, 500), does not move the pointer.
    // The drag moves it but leaves the buttons as they were, and each release clears its own bit
    // only.
    const std::vector<std::pair<EventPoint, std::uint32_t>> expected{
        {{10, 20}, 0},    {{11, 21}, left},
        {{12, 22}, both}, {{12, 22}, both},
        {{12, 22}, both}, {{12, 22}, both},
        {{13, 23}, both}, {{14, 24}, SimulatedEventPoster::rightButtonBit},
        {{15, 25}, 0},
    };
    EXPECT_EQ(seen, expected);
}

TEST_F(SimulatedEventPosterTest, EventsItCannotMakeLeaveNoTrace) {
    int observed = 0;
    poster.setObserver([&](const PostedEvent&) { ++observed; });
    // Refusal must be on before the post. The event then changes nothing: the pointer stays at its
    // initial (0, 0), not (3, 4), and the observer is not told.
    poster.setRefusingEvents(true);
    poster.post(MouseEvent{.type = MouseEventType::leftMouseDown, .location = {3, 4}});
    EXPECT_TRUE(poster.journal().empty());
    EXPECT_EQ(poster.pressedButtons(), 0U);
    EXPECT_EQ(poster.pointerLocation(), (EventPoint{0, 0}));
    EXPECT_EQ(observed, 0);
}

TEST_F(SimulatedEventPosterTest, ActivationNoticesArriveOnTheMainQueueWhileSubscribed) {
    int first = 0;
    int second = 0;
    // The returned handle keeps the subscription alive, so it is held to the end of the test
    // though it is not used again.
    auto keep = poster.observeApplicationActivation([&] { ++first; });
    auto dropped = poster.observeApplicationActivation([&] { ++second; });

    poster.activateApplication();
    EXPECT_EQ(first, 0) << "never inline";
    // The subscription is looked at when the notice runs, not when it is posted, so a callback is
    // not called after its owner has let go.
    dropped.reset(); // after the notice was posted, before it runs
    runtime.runUntilIdle();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);

    // A second round shows that the remaining subscription outlasts its first notice.
    poster.activateApplication();
    runtime.runUntilIdle();
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 0);
}

} // namespace
} // namespace orvane::platform
