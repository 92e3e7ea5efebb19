#pragma once

#include "Orvane/shared/PixelSize.hpp"
#include "Orvane/shared/TabletPosition.hpp"

#include <set>
#include <string>

namespace orvane {

// The display mode and place the system gave a fresh virtual display once, before this host
// created its own, and the tablets that may take them over as their first choices.
struct MoveOverSnapshot {
    RealMode mode;
    TabletPosition origin = FreshPosition{};
    std::set<std::string> eligible;

    bool operator==(const MoveOverSnapshot&) const = default;
};

} // namespace orvane
