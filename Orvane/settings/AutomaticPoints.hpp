#pragma once

#include "Orvane/shared/PixelSize.hpp"
#include "OrvaneTransport/ClientFeatures.hpp"

#include <optional>

namespace orvane {

// What the automatic text size is worked out from: the computer screen's density, the tablet's
// glass and the width to fall back on.
struct AutomaticPoints {
    // Points per millimetre of the computer's screen; none when it could not be measured.
    std::optional<double> pointsPerMillimetre;
    // The tablet's panel and glass sizes; only the glass sides are read here.
    std::optional<transport::DisplaySection> glass;
    // Landscape (width ≥ height).
    PixelSize todaysDefaultPoints{1280, 800};

    bool operator==(const AutomaticPoints&) const = default;

    // The points width at which the tablet shows things as large as the computer's screen does:
    // the glass side across (long in landscape, short in portrait) at the screen's density. The
    // default's width (height in portrait) when there is no density or no glass, a side is
    // unknown, or the glass is not a tablet of 7 to 20 inches across.
    double targetWidth(bool portrait) const;
};

} // namespace orvane
