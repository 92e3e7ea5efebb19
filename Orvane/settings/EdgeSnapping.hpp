#pragma once

#include "Orvane/shared/AnchorScreen.hpp"
#include "Orvane/shared/Geometry.hpp"
#include "Orvane/shared/TabletPosition.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace orvane {

// A spot flush against an edge of one screen, and the anchored position it stands for.
struct SnappedPlace {
    Point origin;
    TabletPosition position = FreshPosition{};

    bool operator==(const SnappedPlace&) const = default;
};

// The line drawn where two edges line up.
struct AlignmentGuide {
    Point start;
    Point end;

    bool operator==(const AlignmentGuide&) const = default;
};

// Where a dragged rectangle comes to rest, with the guide to draw when it was lined up.
struct SnapLanding {
    SnappedPlace place;
    std::optional<AlignmentGuide> guide;

    bool operator==(const SnapLanding&) const = default;
};

// Where a dragged rectangle (the tablet's display, or a screen being moved) comes to rest among
// the screens: always flush against an edge of one screen, sharing at least minimumContact of it,
// and overlapping no screen and no blocked rectangle. Works on whole points (halves rounded away
// from zero); pure.
namespace EdgeSnapping {

// The least a rectangle `length` points long along an edge `edgeLength` points long must share
// with it: half the shorter of the two, rounded up, and at least 1. A shorter contact leaves the
// pointer a sliver to cross through, and on the arrangement canvas the rectangle would look
// detached from the screen it is anchored to.
std::int64_t minimumContact(std::int64_t length, std::int64_t edgeLength);

// The nearest free spot flush against an edge of one of `screens`, by squared distance from the
// dragged rectangle's rounded origin. Ties go to the longer shared edge, then to the earlier
// screen and edge (top, right, bottom, left). Absent when no edge has a free spot.
std::optional<SnappedPlace> snap(const std::vector<AnchorScreen>& screens,
                                 const std::vector<Rect>& blocked, const Rect& dragged);

// Slides a snapped place along its edge by at most `reach` points so that one of its ends lines
// up with an end of a screen, keeping the minimum contact with its anchor screen and overlapping
// nothing.
// Absent when nothing lines up (or the reach is not above 0); callers then keep the snapped place.
std::optional<SnapLanding> align(const SnappedPlace& place,
                                 const std::vector<AnchorScreen>& screens,
                                 const std::vector<Rect>& blocked, double width, double height,
                                 double reach);

} // namespace EdgeSnapping
} // namespace orvane
