#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace orvane {

// One screen's width in points and in millimetres.
struct ScreenMeasurement {
    std::uint32_t displayID = 0;
    double widthPoints = 0;
    double widthMillimetres = 0;

    bool operator==(const ScreenMeasurement&) const = default;

    // Points per millimetre of the main display (or, when the main display is left out, of the
    // first other display), when plausible: only within 2.5 to 9, both ends included.
    static std::optional<double> pointsPerMillimetre(std::uint32_t mainDisplayID,
                                                     const std::vector<ScreenMeasurement>& screens,
                                                     std::optional<std::uint32_t> excluding);
};

} // namespace orvane
