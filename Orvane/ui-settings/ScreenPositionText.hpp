#pragma once

// The spoken descriptions of where the tablet and each of the computer's screens stand, for the
// arrangement canvas's accessibility values.

#include "Orvane/shared/Geometry.hpp"
#include "Orvane/shared/MacScreen.hpp"
#include "Orvane/shared/ScreenEdge.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::ScreenPositionText {

// How far along `edge` of `screen` an offset lies, in percent 0 ... 100; 0 for an edge without
// length.
int edgePercent(std::int64_t offset, ScreenEdge edge, const Rect& screen);

// "Right of Desk, 37% down" and the like (English); none when the tablet touches no screen.
std::optional<std::string> tabletLine(const std::vector<MacScreen>& screens, const Rect& tablet);

// The screen's line in the given language: what fixes it, else where it stands beside another
// screen; empty when it touches none.
std::string screenLine(const MacScreen& screen, const std::vector<MacScreen>& screens,
                       std::string_view languageIdentifier);

} // namespace orvane::ScreenPositionText
