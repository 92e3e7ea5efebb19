/*
 * Works out where a window's corner goes by comparing two snapshots of the displays.
 * followingCorner finds the display in `before` that overlaps the frame most, takes the frame's
 * offset from it, then looks up the same id in `after` and adds the offset to the new rectangle,
 * clamping where needed. The functions keep no state and move nothing; the caller applies the
 * result.
 */
#include "Platform/displays/WindowFollowing.hpp"

#include <algorithm>

namespace orvane::platform {

namespace {

// A gap between the rectangles makes a side negative, so both signs are tested: two negative sides
// would otherwise multiply into a positive area.
double sharedArea(const DisplayRect& a, const DisplayRect& b) {
    const double width = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    const double height = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    return width > 0 && height > 0 ? width * height : 0;
}

const PlacedDisplay* findDisplay(const std::vector<PlacedDisplay>& displays, DisplayID id) {
    const auto found =
        std::find_if(displays.begin(), displays.end(),
                     [id](const PlacedDisplay& display) { return display.id == id; });
    return found != displays.end() ? &*found : nullptr;
}

// `start` moved in so that `length` fits between `low` and `low + room`; at `low` when it
// cannot.
double within(double start, double length, double low, double room) {
    // The outer max decides when the length exceeds the room. With start 500, low 0 and room 1000,
    // length 800 gives 200, while length 1200 gives min(500, -200), then 0.
    return std::max(low, std::min(start, low + room - length));
}

// The frame's corner at `offset` from `area`'s corner, moved in to stay whole on it.
DisplayPoint keptWholeOn(const DisplayRect& frame, DisplayPoint offset, const DisplayRect& area) {
    return {within(area.x + offset.x, frame.width, area.x, area.width),
            within(area.y + offset.y, frame.height, area.y, area.height)};
}

} // namespace

DisplayID displayShowingMost(const DisplayRect& frame, const std::vector<PlacedDisplay>& displays) {
    DisplayID best = 0;
    double most = 0;
    for (const PlacedDisplay& display : displays) {
        if (const double shared = sharedArea(frame, display.rect); shared > most) {
            best = display.id;
            most = shared;
        }
    }
    return best;
}

std::optional<DisplayPoint> followingCorner(const DisplayRect& frame,
                                            const std::vector<PlacedDisplay>& before,
                                            const std::vector<PlacedDisplay>& after,
                                            DisplayID main) {
    // With no overlap the id is 0, which no display carries, so the lookup gives null.
    const PlacedDisplay* was = findDisplay(before, displayShowingMost(frame, before));
    if (was == nullptr) {
        return std::nullopt;
    }
    const DisplayPoint offset{frame.x - was->rect.x, frame.y - was->rect.y};
    if (const PlacedDisplay* is = findDisplay(after, was->id)) {
        // An unchanged virtual display takes this branch too: the sum is then the frame's old
        // corner, so a window partly over the edge is not pulled in.
        if (!was->isVirtual || is->rect == was->rect) {
            return DisplayPoint{is->rect.x + offset.x, is->rect.y + offset.y};
        }
        return keptWholeOn(frame, offset, is->rect);
    }
    const PlacedDisplay* mainDisplay = findDisplay(after, main);
    if (mainDisplay == nullptr) {
        return std::nullopt;
    }
    return keptWholeOn(frame, offset, mainDisplay->rect);
}

} // namespace orvane::platform
