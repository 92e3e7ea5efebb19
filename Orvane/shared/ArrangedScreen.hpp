#pragma once

#include "Orvane/shared/Geometry.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace orvane {

// Why a screen of the computer cannot be dragged in an arrangement.
enum class ScreenFixedReason { main, mirrored };

// One screen as the screen-arrangement runner sees it. `mirrorGroup` is the id of its mirror
// set's source display; absent outside any mirror set.
struct ArrangedScreen {
    std::uint32_t displayID = 0;
    std::string key;
    Rect bounds;
    std::optional<ScreenFixedReason> fixedReason;
    std::optional<std::uint32_t> mirrorGroup;

    bool operator==(const ArrangedScreen&) const = default;
};

} // namespace orvane
