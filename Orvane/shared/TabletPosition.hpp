#pragma once

#include "Orvane/shared/ScreenEdge.hpp"

#include <cstdint>
#include <string>
#include <variant>

namespace orvane {

// The tablet's display touches `edge` of the screen whose key is `screen`, `offset` points
// along that edge from the screen's top-left corner (may be negative).
struct AnchoredPosition {
    std::string screen;
    ScreenEdge edge = ScreenEdge::right;
    std::int64_t offset = 0;

    bool operator==(const AnchoredPosition&) const = default;
};

// No placement stored.
struct FreshPosition {
    bool operator==(const FreshPosition&) const = default;
};

// Where a tablet's display sits among the computer's screens.
using TabletPosition = std::variant<AnchoredPosition, FreshPosition>;

} // namespace orvane
