#pragma once

#include "Orvane/shared/Geometry.hpp"
#include "Orvane/shared/PixelSize.hpp"

#include <optional>

namespace orvane {

// A display as read now: its current mode, its origin and its rotation in whole degrees as the
// platform reports it (0, 90, 180 or 270).
struct DisplayState {
    RealMode mode;
    Point origin;
    int rotationDegrees = 0;

    bool operator==(const DisplayState&) const = default;
};

// The state from before a display operation, kept so that it can be put back.
struct PreviousDisplay {
    DisplayState state;

    bool operator==(const PreviousDisplay&) const = default;
};

// What a display operation expects to read back: a mode and, when the operation moves the
// display, an origin.
struct DisplayTarget {
    RealMode mode;
    std::optional<Point> origin;

    bool operator==(const DisplayTarget&) const = default;
};

} // namespace orvane
