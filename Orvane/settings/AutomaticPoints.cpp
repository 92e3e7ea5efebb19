/*
 * Finds a points width that matches physical sizes, falling back to the default for unusable
 * measurements.
 */
#include "Orvane/settings/AutomaticPoints.hpp"

#include <cmath>

namespace orvane {

double AutomaticPoints::targetWidth(bool portrait) const {
    const double fallback =
        static_cast<double>(portrait ? todaysDefaultPoints.height : todaysDefaultPoints.width);
    if (!pointsPerMillimetre || !glass || glass->glassLongTenthMm == 0 ||
        glass->glassShortTenthMm == 0) {
        return fallback;
    }
    const double longSide = glass->glassLongTenthMm / 10.0;
    const double shortSide = glass->glassShortTenthMm / 10.0;
    // Glass of 2400 × 1500 tenths measures about 11.1 inches; at 5 points per millimetre it gives
    // 1200 points in landscape, 750 in portrait.
    const double inches = std::sqrt(longSide * longSide + shortSide * shortSide) / 25.4;
    if (!(inches >= 7.0 && inches <= 20.0)) {
        return fallback;
    }
    return *pointsPerMillimetre * (portrait ? shortSide : longSide);
}

} // namespace orvane
