#pragma once

#include "Orvane/shared/Geometry.hpp"
#include "Platform/displays/DisplayServices.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace orvane {

// The mouse cursor. Main thread only.
class PointerControlling {
public:
    virtual ~PointerControlling() = default;
    // The mouse buttons held now; 0 when none.
    virtual std::uint32_t pressedButtons() const = 0;
    // Absent when it cannot be read.
    virtual std::optional<Point> location() const = 0;
    // Moves the cursor there and couples mouse and cursor again.
    virtual void warp(Point point) = 0;
};

// The system cursor of the display services.
class SystemPointer final : public PointerControlling {
public:
    explicit SystemPointer(platform::DisplayServices& services);
    std::uint32_t pressedButtons() const override;
    std::optional<Point> location() const override;
    void warp(Point point) override;

private:
    platform::DisplayServices& services_;
};

// Where the cursor was before it was parked, and where it went.
struct ParkedPointer {
    std::uint32_t displayID = 0;
    // The cursor's location minus the top-left corner of its display.
    Point offset;
    Point location;
    Point parkedAt;

    bool operator==(const ParkedPointer&) const = default;
};

// Moves the cursor out of the way before displays move and puts it back afterwards at the same
// place relative to its display, unless the user has moved it meanwhile. A drag in progress is
// never interrupted.
class PointerKeeper {
public:
    explicit PointerKeeper(PointerControlling& pointer);

    // `moving`: the displays about to move with their current bounds (looked at in ascending
    // id); `parking`: where the cursor may wait, the first preferred. None when the cursor was
    // left alone.
    std::optional<ParkedPointer> park(const std::map<std::uint32_t, Rect>& moving,
                                      const std::vector<Rect>& parking);
    // `newBounds`: the parked display's bounds after the move, when known.
    void restore(const std::optional<ParkedPointer>& parked, std::optional<Rect> newBounds);

private:
    PointerControlling& pointer_;
};

// Maps a tablet's normalised point into a display's rectangle in global coordinates.
class DisplayCoordinateMap {
public:
    DisplayCoordinateMap() = delete;
    // Each coordinate clamped to 0...1 (a value that is not a number counts as 0), scaled into
    // the rectangle from its minimum corner and kept within its last point; fractions stay.
    static Point globalPoint(double x, double y, Rect rect);
};

} // namespace orvane
