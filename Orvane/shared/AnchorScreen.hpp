#pragma once

#include "Orvane/shared/Geometry.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace orvane {

// A screen of the computer that a tablet position can be anchored to: the display's UUID text
// (the name a stored position uses), its bounds and, when the producer knows it, its id.
struct AnchorScreen {
    std::string key;
    Rect bounds;
    std::optional<std::uint32_t> displayID;

    bool operator==(const AnchorScreen&) const = default;
};

} // namespace orvane
