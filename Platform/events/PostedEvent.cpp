/*
 * Turns posted input events into one line of text each, for logs and journals. A PostedEvent
 * enters at the last operator, which hands whatever alternative it holds to the overload for that
 * type; locations inside an event go through the EventPoint overload. Mouse event types come out
 * by name, while phases and gesture types come out as their numbers. Nothing is kept between
 * calls.
 */
#include "Platform/events/PostedEvent.hpp"

#include <ostream>

namespace orvane::platform {

namespace {

const char* mouseTypeText(MouseEventType type) {
    switch (type) {
    case MouseEventType::leftMouseDown:
        return "leftMouseDown";
    case MouseEventType::leftMouseUp:
        return "leftMouseUp";
    case MouseEventType::rightMouseDown:
        return "rightMouseDown";
    case MouseEventType::rightMouseUp:
        return "rightMouseUp";
    case MouseEventType::mouseMoved:
        return "mouseMoved";
    case MouseEventType::leftMouseDragged:
        return "leftMouseDragged";
    }
    // Reached only by a value outside the enumeration, such as one cast from 9. With no default
    // label above, a compiler can warn about an enumerator that has no case.
    return "mouse?";
}

// The enumerations are scoped and stored in a byte: they do not stream by themselves, and a byte
// would print as a character. As an int, ScrollEventPhase::ended prints as 4.
int raw(auto value) {
    return static_cast<int>(value);
}

} // namespace

std::ostream& operator<<(std::ostream& out, const EventPoint& point) {
    return out << '(' << point.x << ", " << point.y << ')';
}

std::ostream& operator<<(std::ostream& out, const MouseEvent& event) {
    out << mouseTypeText(event.type) << " at " << event.location
        << (event.button == MouseButton::left ? " left" : " right")
        << " clickState=" << event.clickState;
    // Only a pen's event has this part; a plain press ends after the click state, as in
    // "leftMouseDown at (10, 20) left clickState=1".
    if (event.tablet) {
        const TabletPoint& t = *event.tablet;
        out << " tablet{device=" << t.deviceID << " point=(" << t.pointX << ", " << t.pointY
            << ") buttons=" << t.pointButtons << " pressure=" << t.pressure << " tilt=(" << t.tiltX
            << ", " << t.tiltY << ")}";
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const ScrollEvent& event) {
    return out << "scroll wheel1=" << event.wheel1 << " wheel2=" << event.wheel2
               << " continuous=" << event.isContinuous << " phase=" << raw(event.scrollPhase)
               << " momentum=" << raw(event.momentumPhase) << " delta=(" << event.pointDeltaAxis1
               << ", " << event.pointDeltaAxis2 << ')';
}

std::ostream& operator<<(std::ostream& out, const GestureEvent& event) {
    return out << "gesture type=" << raw(event.type) << " phase=" << raw(event.phase)
               << " magnification=" << event.magnification;
}

std::ostream& operator<<(std::ostream& out, const ProximityEvent& event) {
    return out << (event.enterProximity ? "proximityEnter" : "proximityExit") << " at "
               << event.location << " pointerType=" << event.pointerType
               << " device=" << event.deviceID << " tablet=" << event.systemTabletID
               << " vendorUnique=" << event.vendorUniqueID
               << " vendorPointer=" << event.vendorPointerType
               << " capabilities=" << event.capabilityMask;
}

std::ostream& operator<<(std::ostream& out, const PostedEvent& event) {
    // Each alternative needs an overload of its own: without one, it would convert back to
    // PostedEvent and this operator would call itself without end.
    std::visit([&out](const auto& e) { out << e; }, event);
    return out;
}

} // namespace orvane::platform
