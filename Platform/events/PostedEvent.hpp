#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <variant>

// The input events the host posts into the system's input stream, as if a mouse and a pen
// tablet were attached. Numbers of the enumerations are the platform's own event types and
// field values, so that a journal reads like the system's event log.
namespace orvane::platform {

// A location in global display coordinates: origin at the top left of the main display, y
// downwards, in points; fractions are kept.
struct EventPoint {
    double x = 0;
    double y = 0;
    friend bool operator==(const EventPoint&, const EventPoint&) = default;
};

enum class MouseEventType : std::uint8_t {
    leftMouseDown = 1,
    leftMouseUp = 2,
    rightMouseDown = 3,
    rightMouseUp = 4,
    mouseMoved = 5,
    leftMouseDragged = 6,
};

enum class MouseButton : std::uint8_t { left = 0, right = 1 };

// The tablet-point fields of a mouse event made by a pen; their presence makes the event's
// subtype "tablet point".
struct TabletPoint {
    std::int64_t deviceID = 0;
    // The pen's position in the tablet's own coordinates (0 to 65535 on each axis).
    std::int64_t pointX = 0;
    std::int64_t pointY = 0;
    // Bit 0: the pen's tip is pressed.
    std::int64_t pointButtons = 0;
    // 0 to 1; written as both the mouse pressure and the tablet pressure.
    double pressure = 0;
    // −1 to 1 on each axis.
    double tiltX = 0;
    double tiltY = 0;
    friend bool operator==(const TabletPoint&, const TabletPoint&) = default;
};

struct MouseEvent {
    MouseEventType type = MouseEventType::mouseMoved;
    EventPoint location;
    MouseButton button = MouseButton::left;
    // 0 leaves the field unset (moves and drags); downs and ups carry 1 or more.
    std::int64_t clickState = 0;
    std::optional<TabletPoint> tablet;
    friend bool operator==(const MouseEvent&, const MouseEvent&) = default;
};

enum class ScrollEventPhase : std::uint8_t { none = 0, began = 1, changed = 2, ended = 4 };
enum class MomentumPhase : std::uint8_t { none = 0, begin = 1, changed = 2, end = 3 };

// A continuous scroll in pixels with two wheels: wheel 1 vertical, wheel 2 horizontal. It acts
// where the pointer is.
struct ScrollEvent {
    std::int32_t wheel1 = 0;
    std::int32_t wheel2 = 0;
    bool isContinuous = true;
    ScrollEventPhase scrollPhase = ScrollEventPhase::none;
    MomentumPhase momentumPhase = MomentumPhase::none;
    std::int32_t pointDeltaAxis1 = 0;
    std::int32_t pointDeltaAxis2 = 0;
    friend bool operator==(const ScrollEvent&, const ScrollEvent&) = default;
};

enum class GestureType : std::uint8_t { magnification = 8 };
enum class GesturePhase : std::uint8_t { began = 1, changed = 2, ended = 4 };

// A trackpad gesture step (event type 29). It acts where the pointer is.
struct GestureEvent {
    GestureType type = GestureType::magnification;
    GesturePhase phase = GesturePhase::changed;
    // The step of the magnification: 0.05 enlarges by five per cent.
    double magnification = 0;
    friend bool operator==(const GestureEvent&, const GestureEvent&) = default;
};

// A pen entering or leaving the tablet's proximity (event type 24), with the identifiers that
// tie it to the tablet-point events of the same pen.
struct ProximityEvent {
    EventPoint location;
    bool enterProximity = false;
    std::int64_t pointerType = 0;
    std::int64_t deviceID = 0;
    std::int64_t systemTabletID = 0;
    std::int64_t vendorUniqueID = 0;
    std::int64_t vendorPointerType = 0;
    std::int64_t capabilityMask = 0;
    friend bool operator==(const ProximityEvent&, const ProximityEvent&) = default;
};

using PostedEvent = std::variant<MouseEvent, ScrollEvent, GestureEvent, ProximityEvent>;

// One line per event with every field, for test output and journals.
std::ostream& operator<<(std::ostream& out, const EventPoint& point);
std::ostream& operator<<(std::ostream& out, const MouseEvent& event);
std::ostream& operator<<(std::ostream& out, const ScrollEvent& event);
std::ostream& operator<<(std::ostream& out, const GestureEvent& event);
std::ostream& operator<<(std::ostream& out, const ProximityEvent& event);
std::ostream& operator<<(std::ostream& out, const PostedEvent& event);

} // namespace orvane::platform
