/*
 * Finds resting places against screen edges in whole-number arithmetic, so that flush edges meet
 * exactly. snap turns every edge of every screen into a slot, a range of positions at one fixed
 * cross coordinate, cuts out the spans that obstacles block, and keeps the free spot nearest to
 * the drag. align takes such a place and slides it along the same edge by a bounded shift until an
 * end lines up with a screen's end. Both build the same obstacle list and use minimumContact, so
 * an aligned place still meets the contact rule that snap applied.
 */
#include "Orvane/settings/EdgeSnapping.hpp"

#include "Orvane/settings/WholePoints.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace orvane::EdgeSnapping {

namespace {

// Edges are 64-bit integers, which lets the code tell touching (an overlap of exactly 0) from
// overlapping without a tolerance.
struct IntRect {
    std::int64_t minX = 0;
    std::int64_t minY = 0;
    std::int64_t maxX = 0;
    std::int64_t maxY = 0;
};

// Positions p with below < p < above are blocked; the ends themselves only touch.
struct BlockedSpan {
    std::int64_t below = 0;
    std::int64_t above = 0;
};

// A screen's (or obstacle's) rectangle, each edge rounded on its own.
IntRect edgesRounded(const Rect& rect) {
    // Rounding edge by edge keeps neighbours joined: two rectangles that share an edge coordinate
    // still share it afterwards, with no gap or overlap between them.
    return {wholePoints(rect.minX()), wholePoints(rect.minY()), wholePoints(rect.maxX()),
            wholePoints(rect.maxY())};
}

// The dragged rectangle: origin and size rounded separately.
IntRect originAndSizeRounded(Point origin, double width, double height) {
    // The size must not depend on where the rectangle is: origin 0.4 with width 10.2 stays 10 wide
    // here, while rounding both edges would give 0 to 11.
    const auto minX = wholePoints(origin.x);
    const auto minY = wholePoints(origin.y);
    return {minX, minY, minX + wholePoints(width), minY + wholePoints(height)};
}

// Length shared by two ranges: 0 when they only touch, negative when there is a gap, as 0..100 and
// 150..200 give -50.
std::int64_t overlap(std::int64_t aMin, std::int64_t aMax, std::int64_t bMin, std::int64_t bMax) {
    return std::min(aMax, bMax) - std::max(aMin, bMin);
}

// Both axes must share more than 0, so rectangles that meet along an edge or at a corner do not
// count as overlapping.
bool overlapsInArea(const IntRect& a, const IntRect& b) {
    return overlap(a.minX, a.maxX, b.minX, b.maxX) > 0 &&
           overlap(a.minY, a.maxY, b.minY, b.maxY) > 0;
}

bool slidesAlongY(ScreenEdge edge) {
    return edge == ScreenEdge::left || edge == ScreenEdge::right;
}

// One edge of one screen: the rectangle slides along one axis at a fixed coordinate on the other,
// between the lowest and highest position that keep the minimum contact.
struct EdgeSlot {
    bool alongY = false;
    std::int64_t fixed = 0;
    std::int64_t lowest = 0;
    std::int64_t highest = 0;
    // The screen's extent along the sliding axis.
    std::int64_t screenStart = 0;
    std::int64_t screenEnd = 0;
    // The rectangle's length along the sliding axis and its extent across it.
    std::int64_t length = 0;
    std::int64_t across = 0;
};

// The range lets the rectangle hang over either end of the edge as long as the contact remains. On
// the left edge of a screen spanning y 0 to 1080, a height of 800 needs 400 points of contact, so
// positions run from 0 - 800 + 400 = -400 to 1080 - 400 = 680.
EdgeSlot slotOf(const IntRect& screen, ScreenEdge edge, std::int64_t w, std::int64_t h) {
    EdgeSlot slot;
    slot.alongY = slidesAlongY(edge);
    slot.screenStart = slot.alongY ? screen.minY : screen.minX;
    slot.screenEnd = slot.alongY ? screen.maxY : screen.maxX;
    slot.length = slot.alongY ? h : w;
    slot.across = slot.alongY ? w : h;
    const auto contact = minimumContact(slot.length, slot.screenEnd - slot.screenStart);
    slot.lowest = slot.screenStart - slot.length + contact;
    slot.highest = slot.screenEnd - contact;
    // The top and left slots subtract the rectangle's own size, because its far side is the one
    // that touches the screen.
    switch (edge) {
    case ScreenEdge::top:
        slot.fixed = screen.minY - h;
        break;
    case ScreenEdge::right:
        slot.fixed = screen.maxX;
        break;
    case ScreenEdge::bottom:
        slot.fixed = screen.maxY;
        break;
    case ScreenEdge::left:
        slot.fixed = screen.minX - w;
        break;
    }
    return slot;
}

// An obstacle matters only if it reaches into the strip the rectangle sweeps. The slot's own
// screen merely touches that strip, so it never blocks itself. With a length of 800, an obstacle
// from 500 to 900 blocks positions between -300 and 900; at -300 the rectangle ends exactly at
// 500.
std::vector<BlockedSpan> spansOf(const EdgeSlot& slot, const std::vector<IntRect>& obstacles) {
    std::vector<BlockedSpan> spans;
    for (const IntRect& obstacle : obstacles) {
        const auto acrossMin = slot.alongY ? obstacle.minX : obstacle.minY;
        const auto acrossMax = slot.alongY ? obstacle.maxX : obstacle.maxY;
        if (overlap(acrossMin, acrossMax, slot.fixed, slot.fixed + slot.across) > 0) {
            const auto alongMin = slot.alongY ? obstacle.minY : obstacle.minX;
            const auto alongMax = slot.alongY ? obstacle.maxY : obstacle.maxX;
            spans.push_back({alongMin - slot.length, alongMax});
        }
    }
    return spans;
}

bool blocked(std::int64_t position, const std::vector<BlockedSpan>& spans) {
    for (const BlockedSpan& span : spans) {
        if (span.below < position && position < span.above) {
            return true;
        }
    }
    return false;
}

// Held at 0 so that a position beside the edge counts as no contact rather than a negative one.
std::int64_t contactAt(const EdgeSlot& slot, std::int64_t position) {
    return std::max<std::int64_t>(
        0, overlap(slot.screenStart, slot.screenEnd, position, position + slot.length));
}

// The free position of the slot nearest to `desired`, if any.
std::optional<std::int64_t> freePosition(const EdgeSlot& slot, std::int64_t desired,
                                         const std::vector<BlockedSpan>& spans) {
    // The position is returned without a range check, so the caller must already have clamped it
    // to the slot.
    if (!blocked(desired, spans)) {
        return desired;
    }
    // When the wanted position is blocked, the nearest free one can only be an end of a span or a
    // limit of the slot. With the slot -400..680, the span -300..900 and 100 wanted, 900 is out of
    // range and 680 is blocked; -300 at distance 400 beats -400 at 500.
    std::vector<std::int64_t> candidates;
    for (const BlockedSpan& span : spans) {
        candidates.push_back(span.below);
        candidates.push_back(span.above);
    }
    candidates.push_back(slot.lowest);
    candidates.push_back(slot.highest);
    std::optional<std::int64_t> best;
    for (const auto candidate : candidates) {
        if (candidate < slot.lowest || candidate > slot.highest || blocked(candidate, spans)) {
            continue;
        }
        if (!best) {
            best = candidate;
            continue;
        }
        const auto distance = std::abs(candidate - desired);
        const auto bestDistance = std::abs(*best - desired);
        if (distance != bestDistance) {
            if (distance < bestDistance) {
                best = candidate;
            }
            continue;
        }
        // Two candidates equally far on either side are settled by the longer contact, then by the
        // lower position, so the result does not depend on the order of the obstacles.
        const auto contact = contactAt(slot, candidate);
        const auto bestContact = contactAt(slot, *best);
        if (contact > bestContact || (contact == bestContact && candidate < *best)) {
            best = candidate;
        }
    }
    return best;
}

std::uint64_t squaredDistance(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
    // Coordinates are held to ±pointLimit, so neither square nor their sum can overflow.
    const auto dx = static_cast<std::uint64_t>(std::abs(x1 - x0));
    const auto dy = static_cast<std::uint64_t>(std::abs(y1 - y0));
    return dx * dx + dy * dy;
}

// The order decides ties in snap: a later edge replaces an earlier one only when it is strictly
// better.
constexpr std::array<ScreenEdge, 4> edgeOrder{ScreenEdge::top, ScreenEdge::right,
                                              ScreenEdge::bottom, ScreenEdge::left};

// Screens go first and in their own order, because snap and align look up screen i as
// obstacles[i]. The blocked rectangles follow; they take up room but never serve as anchors.
std::vector<IntRect> obstaclesOf(const std::vector<AnchorScreen>& screens,
                                 const std::vector<Rect>& blocked) {
    std::vector<IntRect> obstacles;
    obstacles.reserve(screens.size() + blocked.size());
    for (const AnchorScreen& screen : screens) {
        obstacles.push_back(edgesRounded(screen.bounds));
    }
    for (const Rect& rect : blocked) {
        obstacles.push_back(edgesRounded(rect));
    }
    return obstacles;
}

} // namespace

// Subtracting the halved value rounds up: 5 gives 5 - 2 = 3, and 800 gives 400.
std::int64_t minimumContact(std::int64_t length, std::int64_t edgeLength) {
    const auto shorter = std::min(length, edgeLength);
    return shorter > 1 ? shorter - shorter / 2 : 1;
}

// With one screen of 1920 × 1080 at (0, 0) and a 1280 × 800 rectangle dragged to (1950, 100), the
// right edge offers (1920, 100) at squared distance 900. The top and bottom edges can go no
// further right than x = 1280 and are much farther away, so the result is the right edge with
// offset 100.
std::optional<SnappedPlace> snap(const std::vector<AnchorScreen>& screens,
                                 const std::vector<Rect>& blocked, const Rect& dragged) {
    if (screens.empty()) {
        return std::nullopt;
    }
    const IntRect rect = originAndSizeRounded(dragged.origin(), dragged.width, dragged.height);
    const auto w = rect.maxX - rect.minX;
    const auto h = rect.maxY - rect.minY;
    const auto obstacles = obstaclesOf(screens, blocked);

    struct Spot {
        std::size_t screen = 0;
        ScreenEdge edge = ScreenEdge::top;
        std::int64_t x = 0;
        std::int64_t y = 0;
        std::int64_t offset = 0;
        std::int64_t contact = 0;
        std::uint64_t distance = 0;
    };
    std::optional<Spot> winner;
    for (std::size_t index = 0; index < screens.size(); ++index) {
        const IntRect screen = obstacles[index];
        for (const ScreenEdge edge : edgeOrder) {
            const EdgeSlot slot = slotOf(screen, edge, w, h);
            const auto wanted = slot.alongY ? rect.minY : rect.minX;
            // Clamped first, so that a drag far past a corner still asks for the nearest position
            // that keeps the minimum contact.
            const auto desired = std::min(std::max(wanted, slot.lowest), slot.highest);
            const auto position = freePosition(slot, desired, spansOf(slot, obstacles));
            if (!position) {
                continue;
            }
            // The offset is measured from the screen's own top or left end and is negative when
            // the rectangle starts before it.
            Spot spot{index,
                      edge,
                      slot.alongY ? slot.fixed : *position,
                      slot.alongY ? *position : slot.fixed,
                      *position - slot.screenStart,
                      contactAt(slot, *position),
                      0};
            spot.distance = squaredDistance(rect.minX, rect.minY, spot.x, spot.y);
            if (!winner || spot.distance < winner->distance ||
                (spot.distance == winner->distance && spot.contact > winner->contact)) {
                winner = spot;
            }
        }
    }
    if (!winner) {
        return std::nullopt;
    }
    return SnappedPlace{
        {static_cast<double>(winner->x), static_cast<double>(winner->y)},
        AnchoredPosition{screens[winner->screen].key, winner->edge, winner->offset}};
}

std::optional<SnapLanding> align(const SnappedPlace& place,
                                 const std::vector<AnchorScreen>& screens,
                                 const std::vector<Rect>& blocked, double width, double height,
                                 double reach) {
    // A position without an anchor has no edge to slide along. The reach test is written as a
    // negation so that NaN is turned away too.
    const auto* anchored = std::get_if<AnchoredPosition>(&place.position);
    if (!(reach > 0) || !anchored || screens.empty()) {
        return std::nullopt;
    }
    std::size_t anchorIndex = 0;
    while (anchorIndex < screens.size() && screens[anchorIndex].key != anchored->screen) {
        ++anchorIndex;
    }
    if (anchorIndex == screens.size()) {
        return std::nullopt;
    }
    // The place is taken to be flush already: only its coordinate along the edge changes below.
    const IntRect rect = originAndSizeRounded(place.origin, width, height);
    const bool alongY = slidesAlongY(anchored->edge);
    const auto obstacles = obstaclesOf(screens, blocked);
    const IntRect anchor = obstacles[anchorIndex];
    const auto contactNeeded =
        minimumContact(alongY ? rect.maxY - rect.minY : rect.maxX - rect.minX,
                       alongY ? anchor.maxY - anchor.minY : anchor.maxX - anchor.minX);
    const auto start = [alongY](const IntRect& r) { return alongY ? r.minY : r.minX; };
    const auto end = [alongY](const IntRect& r) { return alongY ? r.maxY : r.maxX; };
    const auto slid = [alongY](IntRect r, std::int64_t shift) {
        (alongY ? r.minY : r.minX) += shift;
        (alongY ? r.maxY : r.maxX) += shift;
        return r;
    };

    // The screen here is the one lined up with, which need not be the anchor; ranges is the
    // rectangle after the shift.
    struct ShiftCandidate {
        std::int64_t shift = 0;
        std::size_t screen = 0;
        std::int64_t line = 0;
        IntRect ranges;
    };
    // Whether `a` goes before `b`.
    const auto better = [&](const ShiftCandidate& a, const ShiftCandidate& b) {
        // The least movement wins. The tests after it make the choice definite when shifts are
        // equally long, preferring the anchor screen, then the lower display id, then the earlier
        // screen.
        if (std::abs(a.shift) != std::abs(b.shift)) {
            return std::abs(a.shift) < std::abs(b.shift);
        }
        const bool aOnAnchor = a.screen == anchorIndex;
        const bool bOnAnchor = b.screen == anchorIndex;
        if (aOnAnchor != bOnAnchor) {
            return aOnAnchor;
        }
        const auto aID = screens[a.screen].displayID;
        const auto bID = screens[b.screen].displayID;
        if (aID != bID) {
            // A screen without an id ranks after every screen with one.
            return aID && (!bID || *aID < *bID);
        }
        if (a.screen != b.screen) {
            return a.screen < b.screen;
        }
        // On one screen the move up or left wins: 800 points centred on 1000 could shift by -100
        // or 100, and -100 is taken.
        return a.shift < b.shift;
    };

    std::optional<ShiftCandidate> best;
    for (std::size_t index = 0; index < screens.size(); ++index) {
        const IntRect screen = obstacles[index];
        // Only like ends are matched, start with start and end with end. A rectangle from 100 to
        // 900 beside a screen from 0 to 1080 gets the shifts -100 and 180.
        const std::array<std::pair<std::int64_t, std::int64_t>, 2> shifts{
            std::pair{start(screen) - start(rect), start(screen)},
            std::pair{end(screen) - end(rect), end(screen)}};
        for (const auto& [shift, line] : shifts) {
            // A shift of 0 passes, so a place that is already lined up still gets its guide.
            if (static_cast<double>(std::abs(shift)) > reach) {
                continue;
            }
            const IntRect moved = slid(rect, shift);
            // Contact is measured against the anchor even when lining up with another screen,
            // since the place stays anchored where it was.
            if (overlap(start(anchor), end(anchor), start(moved), end(moved)) < contactNeeded) {
                continue;
            }
            bool clear = true;
            // The shift may push the rectangle into a neighbour that the snapped place had
            // avoided, so every obstacle is tested again.
            for (const IntRect& obstacle : obstacles) {
                if (overlapsInArea(moved, obstacle)) {
                    clear = false;
                    break;
                }
            }
            if (!clear) {
                continue;
            }
            const ShiftCandidate candidate{shift, index, line, moved};
            if (!best || better(candidate, *best)) {
                best = candidate;
            }
        }
    }
    if (!best) {
        return std::nullopt;
    }

    const IntRect screen = obstacles[best->screen];
    const IntRect& moved = best->ranges;
    const auto line = static_cast<double>(best->line);
    AlignmentGuide guide;
    // The guide runs across the sliding axis and is long enough to span both the screen and the
    // shifted rectangle.
    if (alongY) {
        guide = {{static_cast<double>(std::min(screen.minX, moved.minX)), line},
                 {static_cast<double>(std::max(screen.maxX, moved.maxX)), line}};
    } else {
        guide = {{line, static_cast<double>(std::min(screen.minY, moved.minY))},
                 {line, static_cast<double>(std::max(screen.maxY, moved.maxY))}};
    }
    // Origin and offset move by the same shift, because the anchor's end that the offset counts
    // from stays put.
    Point origin = place.origin;
    (alongY ? origin.y : origin.x) += static_cast<double>(best->shift);
    // A place handed in from outside may carry any offset; it must not overflow.
    constexpr auto half = std::numeric_limits<std::int64_t>::max() / 2;
    const auto offset = std::clamp(anchored->offset, -half, half) + best->shift;
    return SnapLanding{{origin, AnchoredPosition{anchored->screen, anchored->edge, offset}}, guide};
}

} // namespace orvane::EdgeSnapping
