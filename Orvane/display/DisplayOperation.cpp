/*
 * Decides whether a display that settled near its requested place still counts as moved. make
 * takes a snapshot for an anchored position: the request, the starting state, the anchor's bounds
 * and edge, and the bounds of each screen. accepts then judges a list of readings against that
 * snapshot without asking the platform again, so its answer depends on nothing but the snapshot
 * and the history passed in.
 */
#include "Orvane/display/DisplayOperation.hpp"

#include <algorithm>
#include <cmath>

namespace orvane {

std::optional<MoveAllowance> MoveAllowance::make(const TabletPosition& position,
                                                 Point requestedOrigin, const DisplayState& start,
                                                 const std::vector<AnchorScreen>& screens) {
    const auto* anchored = std::get_if<AnchoredPosition>(&position);
    if (anchored == nullptr) {
        return std::nullopt;
    }
    auto anchor = std::find_if(screens.begin(), screens.end(), [&](const AnchorScreen& screen) {
        return screen.key == anchored->screen;
    });
    if (anchor == screens.end()) {
        return std::nullopt;
    }
    MoveAllowance allowance{requestedOrigin, start, anchor->bounds, anchored->edge, {}};
    // The anchor's own bounds go into this list too, so the overlap test in accepts also refuses a
    // tablet lying partly over its anchor.
    for (const AnchorScreen& screen : screens) {
        allowance.screens.push_back(screen.bounds);
    }
    return allowance;
}

bool MoveAllowance::accepts(const std::vector<DisplayState>& history) const {
    if (history.size() < 3) {
        return false;
    }
    const DisplayState& r = history.back();
    // The newest reading must equal the two before it: A, B, B is still moving, B, B, B has
    // settled.
    if (history[history.size() - 2] != r || history[history.size() - 3] != r) {
        return false;
    }
    // A move may change nothing but the origin, and an origin equal to the starting one means no
    // move has happened yet.
    if (r.mode != start.mode || r.rotationDegrees != start.rotationDegrees ||
        r.origin == start.origin) {
        return false;
    }
    double width = static_cast<double>(r.mode.points.width);
    double height = static_cast<double>(r.mode.points.height);
    // The mode's size is taken as unturned, so 1280x800 at 90 degrees covers 800x1280 on the
    // desktop.
    if (r.rotationDegrees == 90 || r.rotationDegrees == 270) {
        std::swap(width, height);
    }
    const Rect tablet{r.origin.x, r.origin.y, width, height};
    bool flush = false;
    double contact = 0;
    // y grows downward here: a tablet on the top edge ends where the anchor begins. The comparison
    // is exact, so a gap of one point is refused.
    switch (edge) {
    case ScreenEdge::top:
        flush = tablet.maxY() == anchor.minY();
        break;
    case ScreenEdge::right:
        flush = tablet.minX() == anchor.maxX();
        break;
    case ScreenEdge::bottom:
        flush = tablet.minY() == anchor.maxY();
        break;
    case ScreenEdge::left:
        flush = tablet.maxX() == anchor.minX();
        break;
    }
    if (edge == ScreenEdge::right || edge == ScreenEdge::left) {
        // Length of the shared border. Touching at a corner gives 0 and a miss gives a negative
        // number; both are refused below.
        contact = std::min(tablet.maxY(), anchor.maxY()) - std::max(tablet.minY(), anchor.minY());
    } else {
        contact = std::min(tablet.maxX(), anchor.maxX()) - std::max(tablet.minX(), anchor.minX());
    }
    if (!flush || !(contact > 0)) {
        return false;
    }
    for (const Rect& screen : screens) {
        const double overlapWidth =
            std::min(tablet.maxX(), screen.maxX()) - std::max(tablet.minX(), screen.minX());
        const double overlapHeight =
            std::min(tablet.maxY(), screen.maxY()) - std::max(tablet.minY(), screen.minY());
        // Both extents must be positive to overlap; screens sharing a border have an extent of 0
        // and pass.
        if (overlapWidth > 0 && overlapHeight > 0) {
            return false;
        }
    }
    // The flush test has already fixed the other axis, so the tolerance covers sliding along the
    // edge. For a right edge and a requested y of 100, 102 passes and 103 fails.
    const double alongEdge = edge == ScreenEdge::top || edge == ScreenEdge::bottom
                                 ? std::abs(r.origin.x - requestedOrigin.x)
                                 : std::abs(r.origin.y - requestedOrigin.y);
    return alongEdge <= 2;
}

} // namespace orvane
