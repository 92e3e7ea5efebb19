/*
 * Works out where a tablet display goes by trying three placements in turn: the stored anchor, the
 * nearest free spot from EdgeSnapping::snap, and fallbackOrigin. The first two are both reported
 * as placed, so a caller cannot tell from the source that the tablet was moved off its stored
 * spot.
 */
#include "Orvane/settings/OriginResolution.hpp"

#include "Orvane/settings/EdgeSnapping.hpp"
#include "Orvane/settings/WholePoints.hpp"

#include <algorithm>

namespace orvane {

namespace {

Rect tabletAt(Point origin, std::int64_t width, std::int64_t height) {
    return {origin.x, origin.y, static_cast<double>(width), static_cast<double>(height)};
}

} // namespace

Point fallbackOrigin(std::int64_t width, std::int64_t height,
                     const std::vector<AnchorScreen>& screens) {
    if (screens.empty()) {
        return {};
    }
    width = clampedPoints(width);
    height = clampedPoints(height);
    const auto w = static_cast<double>(width);
    Point origin{screens.front().bounds.minX() - w, screens.front().bounds.minY()};
    // Each step puts the tablet's right side at the overlapped screen's left, so it only moves
    // left and does not meet that screen again; one step per screen is therefore enough. With
    // screens at x 0 and -1920, each 1920 wide, a 1280-wide tablet tries -1280, then rests at
    // -3200.
    for (std::size_t step = 0; step < screens.size(); ++step) {
        const auto overlapped =
            AnchorScreen::firstOverlapping(screens, tabletAt(origin, width, height));
        if (!overlapped) {
            break;
        }
        origin.x = overlapped->bounds.minX() - w;
    }
    return origin;
}

std::optional<ResolvedOrigin> resolveOrigin(const TabletPosition& position, std::int64_t width,
                                            std::int64_t height,
                                            const std::vector<AnchorScreen>& screens) {
    if (screens.empty()) {
        return std::nullopt;
    }
    width = clampedPoints(width);
    height = clampedPoints(height);
    const auto* anchored = std::get_if<AnchoredPosition>(&position);
    if (!anchored) {
        return ResolvedOrigin{fallbackOrigin(width, height, screens), OriginSource::fallback};
    }
    const auto anchor = std::find_if(screens.begin(), screens.end(), [&](const AnchorScreen& s) {
        return s.key == anchored->screen;
    });
    // Placed like a fresh position but reported separately, so that the caller can tell a missing
    // screen from a position never chosen.
    if (anchor == screens.end()) {
        return ResolvedOrigin{fallbackOrigin(width, height, screens), OriginSource::anchorMissing};
    }

    // The stored offset may hold any 64-bit number; it is clamped before it becomes a
    // coordinate. The upper limit wins when the range is empty.
    const Rect& bounds = anchor->bounds;
    const bool alongX = anchored->edge == ScreenEdge::top || anchored->edge == ScreenEdge::bottom;
    const auto tabletLength = alongX ? width : height;
    const auto screenLength = wholePoints(alongX ? bounds.width : bounds.height);
    // A 1280-wide tablet above a 1920-wide screen may have offsets from -1279 to 1919, so a stored
    // 5000 becomes 1919. This is looser than the half-length contact that edge snapping demands.
    const auto offset = std::min(std::max(anchored->offset, 1 - tabletLength), screenLength - 1);
    const auto c = static_cast<double>(offset);
    const auto w = static_cast<double>(width);
    const auto h = static_cast<double>(height);

    Point origin;
    switch (anchored->edge) {
    case ScreenEdge::top:
        origin = {bounds.minX() + c, bounds.minY() - h};
        break;
    case ScreenEdge::right:
        origin = {bounds.maxX(), bounds.minY() + c};
        break;
    case ScreenEdge::bottom:
        origin = {bounds.minX() + c, bounds.maxY()};
        break;
    case ScreenEdge::left:
        origin = {bounds.minX() - w, bounds.minY() + c};
        break;
    }
    const Rect tablet = tabletAt(origin, width, height);
    if (!AnchorScreen::firstOverlapping(screens, tablet)) {
        return ResolvedOrigin{origin, OriginSource::placed};
    }
    // The search starts from the taken spot. Only the origin is kept; the snapped spot may belong
    // to another screen or edge than the stored anchor.
    if (const auto snapped = EdgeSnapping::snap(screens, {}, tablet)) {
        return ResolvedOrigin{snapped->origin, OriginSource::placed};
    }
    return ResolvedOrigin{fallbackOrigin(width, height, screens), OriginSource::fallback};
}

} // namespace orvane
