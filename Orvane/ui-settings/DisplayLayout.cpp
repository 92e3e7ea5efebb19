/*
 * Turns the global rectangles of screens and tablet into one small picture. The content rectangle
 * is gathered first, then fitted into the area, and the frames are mapped last, because mapping
 * reads the scale and both origins from the layout being built. Stands are tested for collisions
 * in global points, so the result depends on the scale only through their minimum height. toGlobal
 * and toDrawn convert single points with the same three values.
 */
#include "Orvane/ui-settings/DisplayLayout.hpp"

#include <algorithm>

namespace orvane {

namespace {

// None stands for nothing gathered yet. Starting from a zero rectangle instead would pull the
// global origin into the content even when no screen lies there.
Rect unite(const std::optional<Rect>& a, const Rect& b) {
    if (!a) {
        return b;
    }
    const double minX = std::min(a->minX(), b.minX());
    const double minY = std::min(a->minY(), b.minY());
    const double maxX = std::max(a->maxX(), b.maxX());
    const double maxY = std::max(a->maxY(), b.maxY());
    return Rect{minX, minY, maxX - minX, maxY - minY};
}

// The room a screen's stand or base needs below it, for the content of the miniature.
Rect standRoom(const LayoutScreen& screen) {
    const Rect& b = screen.bounds;
    // Proportions alone, since the scale is not known yet: a 1000 × 1000 monitor asks for 340 ×
    // 140 below it, a built-in screen of that size for 1100 × 50, which sticks out by 50 on both
    // sides.
    const double width = screen.isBuiltin ? 1.1 * b.width : 0.34 * b.width;
    const double height = screen.isBuiltin ? 0.05 * b.height : 0.14 * b.height;
    return Rect{b.midX() - width / 2, b.maxY(), width, height};
}

bool runsInto(const Rect& stand, const Rect& obstacle) {
    const double width =
        std::min(stand.maxX(), obstacle.maxX()) - std::max(stand.minX(), obstacle.minX());
    const double height =
        std::min(stand.maxY(), obstacle.maxY()) - std::max(stand.minY(), obstacle.minY());
    // Rectangles that merely touch have a height of 0 and do not count; sideways at least one
    // global point must be shared.
    return width >= 1 && height > 0;
}

Rect mapped(const Rect& bounds, const DisplayLayout& layout) {
    return Rect{(bounds.minX() - layout.globalOrigin.x) * layout.scale + layout.drawnOrigin.x,
                (bounds.minY() - layout.globalOrigin.y) * layout.scale + layout.drawnOrigin.y,
                bounds.width * layout.scale, bounds.height * layout.scale};
}

} // namespace

DisplayLayout DisplayLayout::compute(const std::vector<LayoutScreen>& screens,
                                     const std::optional<LayoutTablet>& tablet, double width,
                                     double height) {
    std::optional<Rect> content;
    for (const LayoutScreen& screen : screens) {
        content = unite(content, screen.bounds);
    }
    for (const LayoutScreen& screen : screens) {
        content = unite(content, standRoom(screen));
    }
    if (tablet) {
        content = unite(content, tablet->bounds);
    }
    // Written as negated comparisons so that a NaN size also ends in the empty layout, before fit
    // divides by these sizes.
    if (!content || !(content->width > 0) || !(content->height > 0)) {
        return DisplayLayout{};
    }

    // Drawn points kept free at the bottom for the minimum stand height that standRect adds, which
    // standRoom could not include without a scale.
    const double reserve = screens.empty() ? 0 : 4;
    const LayoutFit fitted = fit(*content, width, height, reserve);
    DisplayLayout layout;
    layout.scale = fitted.scale;
    layout.drawnOrigin = fitted.drawnOrigin;
    layout.globalOrigin = content->origin();

    if (tablet) {
        const Rect& t = tablet->bounds;
        for (const LayoutScreen& screen : screens) {
            const Rect& s = screen.bounds;
            if (screen.isBuiltin && s.maxY() == t.minY() &&
                std::min(s.maxX(), t.maxX()) - std::max(s.minX(), t.minX()) >= 1) {
                layout.tabletIsBelowLaptop = true;
                break;
            }
        }
    }

    for (const LayoutScreen& screen : screens) {
        DrawnScreen drawn;
        drawn.displayID = screen.displayID;
        drawn.name = screen.name;
        drawn.frame = mapped(screen.bounds, layout);
        drawn.kind = screen.isBuiltin ? DrawnScreenKind::laptop : DrawnScreenKind::monitor;
        const Rect stand = standRect(!screen.isBuiltin, screen.bounds, layout.scale);
        for (const LayoutScreen& other : screens) {
            if (other.displayID != screen.displayID && runsInto(stand, other.bounds)) {
                drawn.standFades = true;
            }
        }
        if (tablet && runsInto(stand, tablet->bounds)) {
            drawn.standFades = true;
        }
        layout.screens.push_back(std::move(drawn));
    }
    if (tablet) {
        layout.tablet = DrawnTablet{mapped(tablet->bounds, layout),
                                    tablet->rotation == transport::WireRotation::rotated90 ||
                                        tablet->rotation == transport::WireRotation::rotated270};
    }
    return layout;
}

Rect DisplayLayout::standRect(bool isMonitor, const Rect& bounds, double scale) {
    // Four drawn points expressed in global points: 40 at scale 0.1. A monitor's stand gets them
    // on top of its 14 percent, while a laptop's base takes the larger of them and its 5 percent.
    const double k = scale > 0 ? 4 / scale : 0;
    if (isMonitor) {
        const double width = 0.34 * bounds.width;
        return Rect{bounds.midX() - width / 2, bounds.maxY(), width, 0.14 * bounds.height + k};
    }
    return Rect{bounds.minX(), bounds.maxY(), bounds.width, std::max(0.05 * bounds.height, k)};
}

// Needs content of positive size. Content of 3000 × 1000 in 600 × 304 with reserve 4 allows 0.3 by
// height and 0.2 by width; the smaller, 0.2, wins, and the drawn origin is (0, 50).
LayoutFit DisplayLayout::fit(const Rect& content, double width, double height, double reserve) {
    const double scale = std::min((height - reserve) / content.height, width / content.width);
    return LayoutFit{scale, Point{(width - content.width * scale) / 2,
                                  (height - reserve - content.height * scale) / 2}};
}

Point DisplayLayout::toGlobal(Point drawn) const {
    // The empty layout has scale 0 and cannot be inverted, so any drawn point gives the global
    // origin.
    if (!(scale > 0)) {
        return globalOrigin;
    }
    return Point{(drawn.x - drawnOrigin.x) / scale + globalOrigin.x,
                 (drawn.y - drawnOrigin.y) / scale + globalOrigin.y};
}

Point DisplayLayout::toDrawn(Point global) const {
    return Point{(global.x - globalOrigin.x) * scale + drawnOrigin.x,
                 (global.y - globalOrigin.y) * scale + drawnOrigin.y};
}

} // namespace orvane
