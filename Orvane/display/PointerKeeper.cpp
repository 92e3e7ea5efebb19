/*
 * Parks the cursor in a waiting rectangle and later returns it, and maps normalised points to
 * global coordinates. The record that park returns has to be handed to restore, as the keeper
 * itself remembers nothing between the two calls. Both leave the cursor alone while a mouse button
 * is held or its location cannot be read.
 */
#include "Orvane/display/PointerKeeper.hpp"

#include <algorithm>
#include <cmath>

namespace orvane {

SystemPointer::SystemPointer(platform::DisplayServices& services)
    : services_(services) {}

std::uint32_t SystemPointer::pressedButtons() const {
    return services_.pressedMouseButtons();
}

std::optional<Point> SystemPointer::location() const {
    const auto location = services_.pointerLocation();
    return location ? std::optional{Point{location->x, location->y}} : std::nullopt;
}

void SystemPointer::warp(Point point) {
    services_.warpPointer({point.x, point.y});
    services_.associateMouseAndCursor(true);
}

PointerKeeper::PointerKeeper(PointerControlling& pointer)
    : pointer_(pointer) {}

std::optional<ParkedPointer> PointerKeeper::park(const std::map<std::uint32_t, Rect>& moving,
                                                 const std::vector<Rect>& parking) {
    if (pointer_.pressedButtons() != 0) {
        return std::nullopt;
    }
    const auto location = pointer_.location();
    if (!location) {
        return std::nullopt;
    }
    // Where bounds overlap, the lowest display id wins, since the map is walked in key order.
    auto on = std::find_if(moving.begin(), moving.end(),
                           [&](const auto& entry) { return entry.second.contains(*location); });
    if (on == moving.end() || parking.empty()) {
        return std::nullopt;
    }
    const Point centre{parking.front().midX(), parking.front().midY()};
    pointer_.warp(centre);
    const Rect& rect = on->second;
    return ParkedPointer{
        on->first, {location->x - rect.minX(), location->y - rect.minY()}, *location, centre};
}

void PointerKeeper::restore(const std::optional<ParkedPointer>& parked,
                            std::optional<Rect> newBounds) {
    if (!parked || pointer_.pressedButtons() != 0) {
        return;
    }
    const auto location = pointer_.location();
    if (!location) {
        return;
    }
    // A reading up to one point off on either axis still counts as unmoved.
    if (!(std::abs(location->x - parked->parkedAt.x) <= 1 &&
          std::abs(location->y - parked->parkedAt.y) <= 1)) {
        return; // the user has moved the mouse meanwhile
    }
    // A cursor at (2000, 300) on a display at (1920, 0) has offset (80, 300); once that display
    // sits at (-1280, 100), the cursor goes to (-1200, 400). Without new bounds it returns to its
    // old global point.
    const Point target = newBounds ? Point{newBounds->minX() + parked->offset.x,
                                           newBounds->minY() + parked->offset.y}
                                   : parked->location;
    pointer_.warp(target);
}

Point DisplayCoordinateMap::globalPoint(double x, double y, Rect rect) {
    auto unit = [](double value) {
        // NaN fails both ordered comparisons, so it needs its own test.
        if (std::isnan(value) || value <= 0) {
            return 0.0;
        }
        return value > 1 ? 1.0 : value;
    };
    auto place = [](double value, double min, double size) {
        const double p = min + value * size;
        // A value of 1 on a span starting at 0 with size 1920 gives 1920, just past the edge, and
        // is pulled back to 1919. The outer max keeps the result at the minimum when the size is
        // below 1.
        return std::max(min, std::min(min + size - 1, p));
    };
    return {place(unit(x), rect.minX(), rect.width), place(unit(y), rect.minY(), rect.height)};
}

} // namespace orvane
