#pragma once

// Where the top-level windows go when the displays change under them, as both display services
// keep them. A window belongs to the display that shows most of its frame. On one of the
// computer's own screens it keeps its place on that screen, wherever the screen went. On a
// virtual display that moved or changed size it keeps its offset from the display's top-left
// corner, moved in where it would stick out, so that it stays whole on the display (its top-left
// corner on it when it is larger). On a display that went away it comes to the main screen at
// the same offset, whole on it likewise: it never stays where no screen shows it.
//
// Coordinates are global points: the main display's top left at (0, 0) before and after alike.

#include "Platform/displays/DisplayServices.hpp"

#include <optional>
#include <vector>

namespace orvane::platform {

// One display as window following sees it.
struct PlacedDisplay {
    DisplayID id = 0;
    DisplayRect rect;
    // A virtual display this process made (the tablet's), not one of the computer's screens.
    bool isVirtual = false;
    bool operator==(const PlacedDisplay&) const = default;
};

// The display of the list that shows most of `frame`; 0 when none shows any of it. On a tie the
// earlier one: lists give the computer's screens first, so that a window on a screen that a
// virtual display mirrors stays with the screen.
DisplayID displayShowingMost(const DisplayRect& frame, const std::vector<PlacedDisplay>& displays);

// Where the top-left corner of a window's frame belongs once the displays have changed from
// `before` to `after`; none when the window lay on no display, or its display went and no main
// display is left. `main` is the main display in `after`.
std::optional<DisplayPoint> followingCorner(const DisplayRect& frame,
                                            const std::vector<PlacedDisplay>& before,
                                            const std::vector<PlacedDisplay>& after,
                                            DisplayID main);

} // namespace orvane::platform
