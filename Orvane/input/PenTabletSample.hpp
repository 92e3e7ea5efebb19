#pragma once

#include "OrvaneTransport/InputEvent.hpp"

#include <cstdint>

namespace orvane {

// What a pen event tells of the pen, in the units the tablet fields of a system event take.
struct PenTabletSample {
    double pressure = 0;        // 0 to 1
    double tiltX = 0;           // −1 to 1
    double tiltY = 0;           // −1 to 1
    std::int64_t absoluteX = 0; // the event's wire coordinates, 0 to 65535, not pixels
    std::int64_t absoluteY = 0;

    // The wire tilt is in hundredths of a degree with ±60° as full scale; the tablet's x axis
    // runs the other way round from the system's.
    static PenTabletSample from(const transport::InputEvent& event);

    friend bool operator==(const PenTabletSample&, const PenTabletSample&) = default;
};

} // namespace orvane
