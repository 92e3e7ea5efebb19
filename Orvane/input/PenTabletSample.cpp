/*
 * Scales a wire pen event into tablet units, clamping tilt but passing coordinates through
 * unscaled.
 */
#include "Orvane/input/PenTabletSample.hpp"

#include <algorithm>

namespace orvane {

PenTabletSample PenTabletSample::from(const transport::InputEvent& event) {
    constexpr double fullScale = 100.0 * 60.0;
    PenTabletSample sample;
    sample.pressure = static_cast<double>(event.pressure) / 65535.0;
    // A wire tilt of 3000 (30°) becomes -0.5; -9000 is clamped to 1.
    sample.tiltX = std::clamp(-static_cast<double>(event.tiltX) / fullScale, -1.0, 1.0);
    sample.tiltY = std::clamp(static_cast<double>(event.tiltY) / fullScale, -1.0, 1.0);
    sample.absoluteX = event.x;
    sample.absoluteY = event.y;
    return sample;
}

} // namespace orvane
