/*
 * Builds an injector whose clock, poster, permission and display bounds belong to the test, with
 * helpers for wire events and the posted events expected from them. The permission and bounds
 * callbacks read the fixture's members when they are called, so a test changes those conditions by
 * assigning to a member between two injections.
 */
#pragma once

#include "Orvane/input/InputInjector.hpp"
#include "Platform/events/SimulatedEventPoster.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"

#include <gtest/gtest.h>

namespace orvane::testing {

using platform::EventPoint;
using platform::GestureEvent;
using platform::MouseButton;
using platform::MouseEvent;
using platform::MouseEventType;
using platform::PostedEvent;
using platform::ProximityEvent;
using platform::ScrollEvent;
using transport::InputEvent;
using transport::InputKind;

// An injector over the simulated poster, serving display 7 at (1920, 0), 1280 × 800, with the
// Accessibility permission granted.
class InjectorFixture : public ::testing::Test {
public:
    static constexpr std::uint32_t displayID = 7;
    static constexpr InputInjector::DisplayRect displayRect{1920, 0, 1280, 800};

    static InputEvent event(InputKind kind, std::uint16_t x, std::uint16_t y) {
        InputEvent e;
        e.kind = transport::rawValue(kind);
        e.x = x;
        e.y = y;
        return e;
    }
    // Goes through the injector's own mapping, so expected and posted locations can be compared
    // exactly. Wire x 32768 gives 1920 + 32768 / 65535 × 1280, about 2560.01.
    static EventPoint pointOf(std::uint16_t x, std::uint16_t y) {
        return InputInjector::globalPoint(x / 65535.0, y / 65535.0, displayRect);
    }
    static ProximityEvent proximity(bool enter, EventPoint at) {
        return ProximityEvent{.location = at,
                              .enterProximity = enter,
                              .pointerType = 1,
                              .deviceID = 20310,
                              .systemTabletID = 20311,
                              .vendorUniqueID = 1331036161,
                              .vendorPointerType = 2050,
                              .capabilityMask = 1479};
    }
    static MouseEvent mouse(MouseEventType type, EventPoint at, std::int64_t clickState = 0) {
        return MouseEvent{.type = type, .location = at, .clickState = clickState};
    }

protected:
    InjectorFixture() { injector->setActiveDisplayID(displayID); }

    void inject(const InputEvent& e) { injector->inject(e); }
    // Copies the journal before clearing it, so a second call returns just what was posted since
    // the first.
    std::vector<PostedEvent> takeJournal() {
        auto journal = poster->journal();
        poster->clearJournal();
        return journal;
    }

    // Declaration order matters: members are initialised from top to bottom, and the poster needs
    // the runtime while the injector needs both.
    platform::VirtualRuntime runtime;
    std::shared_ptr<platform::SimulatedEventPoster> poster =
        std::make_shared<platform::SimulatedEventPoster>(runtime);
    bool granted = true;
    std::optional<InputInjector::DisplayRect> bounds = displayRect;
    std::shared_ptr<InputInjector> injector = InputInjector::make(
        runtime, poster, {.preflight = [this] { return granted; }, .requestAccess = [] {}},
        [this](std::uint32_t id) {
            return id == displayID ? bounds : std::optional<InputInjector::DisplayRect>{};
        });
};

} // namespace orvane::testing
