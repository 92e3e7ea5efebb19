#pragma once

#include "Orvane/shared/Geometry.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

// A screen of the computer that a tablet position can be anchored to: the display's UUID text
// (the name a stored position uses), its bounds and, when the producer knows it, its id.
struct AnchorScreen {
    std::string key;
    Rect bounds;
    std::optional<std::uint32_t> displayID;

    bool operator==(const AnchorScreen&) const = default;

    // The first of `screens` whose bounds share an area of positive width and height with
    // `rect`; rectangles that only touch along a border do not overlap.
    static std::optional<AnchorScreen> firstOverlapping(const std::vector<AnchorScreen>& screens,
                                                        const Rect& rect);
};

} // namespace orvane
