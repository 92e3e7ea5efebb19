#pragma once

#include "Orvane/shared/PixelSize.hpp"
#include "Orvane/shared/TabletPosition.hpp"
#include "OrvaneTransport/WireEnums.hpp"

#include <vector>

namespace orvane {

// A tablet's stored choices as they can be applied now: the rotation it is told, the picture
// the video is planned for, the display's mode and position, whether a wish could not be
// honoured, and the ladder indices the resolution menu may offer (ascending).
struct AppliedChoices {
    transport::WireRotation rotation = transport::WireRotation::standard;
    PixelSize picture;
    RealMode mode;
    TabletPosition origin = FreshPosition{};
    bool couldNotApply = false;
    std::vector<int> offeredLadderIndices;

    bool operator==(const AppliedChoices&) const = default;
};

} // namespace orvane
