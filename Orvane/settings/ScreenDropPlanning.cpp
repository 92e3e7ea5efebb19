/*
 * Works out where a dropped screen lands, where the tablet's display goes with it, and what the
 * tablet's stored position becomes. A drop is snapped against the other screens and then aligned
 * if something lines up; a following tablet is placed against the screens as they stand after that
 * landing. For the main display the result is turned around, with the others shifted instead.
 * After a move, recordedPosition turns the tablet's contact with a screen edge back into a
 * position. Nothing here changes a display; the functions only compute.
 */
#include "Orvane/settings/ScreenDropPlanning.hpp"

#include "Orvane/settings/OriginResolution.hpp"
#include "Orvane/settings/WholePoints.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace orvane::ScreenDropPlanning {

namespace {

// The dropped screen and all screens, the dropped one included, in the caller's order.
struct Layout {
    AnchorScreen moved;
    std::vector<AnchorScreen> screens;

    std::vector<AnchorScreen> others() const {
        std::vector<AnchorScreen> out;
        for (const AnchorScreen& screen : screens) {
            // The dropped screen is left out by key, since it must not be snapped against its own
            // old place.
            if (screen.key != moved.key) {
                out.push_back(screen);
            }
        }
        return out;
    }

    std::vector<AnchorScreen> screensAfterMove(Point landing) const {
        std::vector<AnchorScreen> out = screens;
        for (AnchorScreen& screen : out) {
            if (screen.key == moved.key) {
                screen.bounds.x = landing.x;
                screen.bounds.y = landing.y;
            }
        }
        return out;
    }
};

// A screen as planning needs it, whichever record the caller holds.
struct PlannedScreen {
    AnchorScreen anchor;
    std::optional<ScreenFixedReason> fixedReason;
};

bool overlapsInArea(const Rect& a, const Rect& b) {
    return AnchorScreen::firstOverlapping({AnchorScreen{{}, a, std::nullopt}}, b).has_value();
}

// Where a tablet that follows goes once the screens stand as `screens`.
Point tabletOriginAfterMove(const FollowingTablet& tablet,
                            const std::vector<AnchorScreen>& screens) {
    const Point current = tablet.bounds.origin();
    const auto* anchored = std::get_if<AnchoredPosition>(&tablet.record);
    const bool anchorShown =
        anchored && std::any_of(screens.begin(), screens.end(),
                                [&](const AnchorScreen& s) { return s.key == anchored->screen; });
    // A tablet whose anchor is among the screens is resolved from its record against their new
    // places, which matters when the anchor is the dropped screen itself. Without such an anchor
    // it is snapped from where it stands now. If no place is found it keeps its origin.
    if (anchorShown) {
        const auto resolved = resolveOrigin(tablet.record, wholePoints(tablet.bounds.width),
                                            wholePoints(tablet.bounds.height), screens);
        return resolved ? resolved->origin : current;
    }
    const auto snapped = EdgeSnapping::snap(screens, {}, tablet.bounds);
    return snapped ? snapped->origin : current;
}

// The snapped and, where something lines up, aligned landing of the dropped screen.
std::optional<SnapLanding> land(const Layout& layout, const std::vector<Rect>& blocked,
                                Point origin, double reach) {
    const auto others = layout.others();
    const double w = layout.moved.bounds.width;
    const double h = layout.moved.bounds.height;
    // The size stays that of the dropped screen; only the origin is adjusted. When snap finds no
    // place there is no plan.
    const auto snapped = EdgeSnapping::snap(others, blocked, Rect{origin.x, origin.y, w, h});
    if (!snapped) {
        return std::nullopt;
    }
    if (auto aligned = EdgeSnapping::align(*snapped, others, blocked, w, h, reach)) {
        return aligned;
    }
    return SnapLanding{*snapped, std::nullopt};
}

// Gives none for an obstacle tablet or no tablet, as there is then nothing to bring along.
std::optional<Point> followingOrigin(const Layout& layout,
                                     const std::optional<TabletNeighbour>& tablet, Point landing) {
    const auto* following = tablet ? std::get_if<FollowingTablet>(&*tablet) : nullptr;
    if (!following) {
        return std::nullopt;
    }
    return tabletOriginAfterMove(*following, layout.screensAfterMove(landing));
}

std::optional<ScreenDropPlan> planAmong(const ScreenDrop& drop,
                                        const std::vector<PlannedScreen>& planned,
                                        const std::optional<TabletNeighbour>& tablet) {
    std::vector<AnchorScreen> screens;
    screens.reserve(planned.size());
    for (const PlannedScreen& screen : planned) {
        screens.push_back(screen.anchor);
    }
    const auto main = std::find_if(planned.begin(), planned.end(), [](const PlannedScreen& s) {
        return s.fixedReason == ScreenFixedReason::main;
    });
    const auto moved = std::find_if(planned.begin(), planned.end(), [&](const PlannedScreen& s) {
        return s.anchor.key == drop.screenKey;
    });
    if (moved == planned.end()) {
        return std::nullopt;
    }
    // With no main display in the list, main is the end iterator, which moved cannot equal here,
    // so the drop is planned as an ordinary one.
    if (moved == main) {
        return planMainScreenDrop(moved->anchor, screens, tablet, drop.origin, drop.reach);
    }
    return planScreenDrop(moved->anchor, screens, tablet, drop.origin, drop.reach);
}

// How far the tablet and a screen run side by side along an edge, and where the tablet starts,
// measured from the screen's left or top end. offset is negative when the tablet begins before
// that end; length is zero or negative when they share no stretch of the edge.
struct Contact {
    std::int64_t length = 0;
    std::int64_t offset = 0;
};

// Edges in whole points, so that touching can be tested with exact equality.
struct IntRect {
    std::int64_t minX = 0;
    std::int64_t minY = 0;
    std::int64_t maxX = 0;
    std::int64_t maxY = 0;
};

IntRect edgesRounded(const Rect& rect) {
    return {wholePoints(rect.minX()), wholePoints(rect.minY()), wholePoints(rect.maxX()),
            wholePoints(rect.maxY())};
}

// The tablet's contact with `edge` of `screen`, when it lies exactly against it.
std::optional<Contact> edgeContact(const IntRect& screen, ScreenEdge edge, const IntRect& tablet) {
    bool touches = false;
    switch (edge) {
    case ScreenEdge::top:
        touches = tablet.maxY == screen.minY;
        break;
    case ScreenEdge::right:
        touches = tablet.minX == screen.maxX;
        break;
    case ScreenEdge::bottom:
        touches = tablet.minY == screen.maxY;
        break;
    case ScreenEdge::left:
        touches = tablet.maxX == screen.minX;
        break;
    }
    if (!touches) {
        return std::nullopt;
    }
    if (edge == ScreenEdge::top || edge == ScreenEdge::bottom) {
        // A screen from x 0 to 1920 with the tablet under it from 1800 to 2800 gives length 1920 -
        // 1800 = 120 and offset 1800.
        return Contact{std::min(screen.maxX, tablet.maxX) - std::max(screen.minX, tablet.minX),
                       tablet.minX - screen.minX};
    }
    return Contact{std::min(screen.maxY, tablet.maxY) - std::max(screen.minY, tablet.minY),
                   tablet.minY - screen.minY};
}

std::optional<TabletPosition> longestContact(const std::vector<AnchorScreen>& screens,
                                             const IntRect& tablet) {
    std::optional<AnchoredPosition> best;
    std::int64_t bestLength = 0;
    for (const AnchorScreen& screen : screens) {
        const IntRect bounds = edgesRounded(screen.bounds);
        for (const ScreenEdge edge :
             {ScreenEdge::top, ScreenEdge::right, ScreenEdge::bottom, ScreenEdge::left}) {
            const auto contact = edgeContact(bounds, edge, tablet);
            // Strictly longer, starting from 0: a corner touch is never taken, and on a tie the
            // earlier screen wins, then the earlier edge in the order top, right, bottom, left.
            if (contact && contact->length > bestLength) {
                bestLength = contact->length;
                best = AnchoredPosition{screen.key, edge, contact->offset};
            }
        }
    }
    if (!best) {
        return std::nullopt;
    }
    return *best;
}

} // namespace

// Both overloads reduce their screens to PlannedScreen, so that planAmong can choose between the
// ordinary and the main screen plan for either type.
std::optional<ScreenDropPlan> plan(const ScreenDrop& drop,
                                   const std::vector<ArrangedScreen>& screens,
                                   const std::optional<TabletNeighbour>& tablet) {
    std::vector<PlannedScreen> planned;
    planned.reserve(screens.size());
    for (const ArrangedScreen& screen : screens) {
        planned.push_back({{screen.key, screen.bounds, screen.displayID}, screen.fixedReason});
    }
    return planAmong(drop, planned, tablet);
}

std::optional<ScreenDropPlan> plan(const ScreenDrop& drop, const std::vector<MacScreen>& screens,
                                   const std::optional<TabletNeighbour>& tablet) {
    std::vector<PlannedScreen> planned;
    planned.reserve(screens.size());
    for (const MacScreen& screen : screens) {
        planned.push_back({{screen.key, screen.bounds, screen.displayID}, screen.fixedReason});
    }
    return planAmong(drop, planned, tablet);
}

std::optional<ScreenDropPlan> planScreenDrop(const AnchorScreen& moved,
                                             const std::vector<AnchorScreen>& screens,
                                             const std::optional<TabletNeighbour>& tablet,
                                             Point origin, double reach) {
    const Layout layout{moved, screens};
    std::vector<Rect> blocked;
    // A fixed tablet display is space to keep clear of. A following one does not block, since it
    // is placed after the landing.
    if (const auto* obstacle = tablet ? std::get_if<ObstacleTablet>(&*tablet) : nullptr) {
        blocked.push_back(obstacle->bounds);
    }
    const auto landing = land(layout, blocked, origin, reach);
    if (!landing) {
        return std::nullopt;
    }
    return ScreenDropPlan{landing->place.origin,
                          followingOrigin(layout, tablet, landing->place.origin), landing->guide,
                          std::nullopt};
}

// Plans as if the main display moved and the others stood still, then shifts the outcome by d.
// With main at (0, 0) landing at (3840, 0), d is (-3840, 0), and a neighbour at (1920, 0) is sent
// to (-1920, 0).
std::optional<ScreenDropPlan> planMainScreenDrop(const AnchorScreen& moved,
                                                 const std::vector<AnchorScreen>& screens,
                                                 const std::optional<TabletNeighbour>& tablet,
                                                 Point origin, double reach) {
    const Layout layout{moved, screens};
    // The obstacle is not passed as blocked: it stays put while the others shift, so they can be
    // compared with it only once d is known, as the loop below does.
    const auto landing = land(layout, {}, origin, reach);
    if (!landing) {
        return std::nullopt;
    }
    const Point landed = landing->place.origin;
    const auto tabletOrigin = followingOrigin(layout, tablet, landed);
    // The main display keeps its origin in the system's coordinates: everything else moves by d.
    const Point d{moved.bounds.x - landed.x, moved.bounds.y - landed.y};
    const auto others = layout.others();
    if (const auto* obstacle = tablet ? std::get_if<ObstacleTablet>(&*tablet) : nullptr) {
        for (const AnchorScreen& screen : others) {
            Rect shifted = screen.bounds;
            shifted.x += d.x;
            shifted.y += d.y;
            if (overlapsInArea(shifted, obstacle->bounds)) {
                return std::nullopt;
            }
        }
    }
    MainScreenMove move;
    for (const AnchorScreen& screen : others) {
        move.screenOrigins[screen.key] = {screen.bounds.x + d.x, screen.bounds.y + d.y};
    }
    // The plan's own tabletOrigin stays unshifted, like landed; only the copy in MainScreenMove is
    // in the coordinates to be set.
    if (tabletOrigin) {
        move.tabletOrigin = Point{tabletOrigin->x + d.x, tabletOrigin->y + d.y};
    }
    return ScreenDropPlan{landed, tabletOrigin, landing->guide, std::move(move)};
}

// An unfixed screen may move. A fixed one that is mirrored or in a mirror group may not, and any
// other fixed one, such as the main display, needs at least one unfixed screen beside it and no
// mirrored one. With others empty the answer is false, so a lone main display stays.
bool isMovable(std::optional<ScreenFixedReason> fixedReason,
               std::optional<std::uint32_t> mirrorGroup,
               const std::vector<std::optional<ScreenFixedReason>>& others) {
    if (!fixedReason) {
        return true;
    }
    if (*fixedReason == ScreenFixedReason::mirrored || mirrorGroup) {
        return false;
    }
    const bool anyUnfixed = std::any_of(others.begin(), others.end(),
                                        [](const auto& reason) { return !reason.has_value(); });
    const bool anyMirrored = std::any_of(others.begin(), others.end(), [](const auto& reason) {
        return reason == ScreenFixedReason::mirrored;
    });
    return anyUnfixed && !anyMirrored;
}

// For a size of 1366 by 1025 on the right edge of a 1920 by 1080 screen at (0, 0), x is 1920 and y
// is 540 - 512.5 = 27.5, rounded to 28.
Point centredOriginOnEdge(ScreenEdge edge, double width, double height, const Rect& screen) {
    Point origin;
    switch (edge) {
    case ScreenEdge::top:
        origin = {screen.midX() - width / 2, screen.minY() - height};
        break;
    case ScreenEdge::right:
        origin = {screen.maxX(), screen.midY() - height / 2};
        break;
    case ScreenEdge::bottom:
        origin = {screen.midX() - width / 2, screen.maxY()};
        break;
    case ScreenEdge::left:
        origin = {screen.minX() - width, screen.midY() - height / 2};
        break;
    }
    // std::round rounds halves away from zero.
    return {std::round(origin.x), std::round(origin.y)};
}

// No result means the stored position is to be kept. That is so for a position without an anchor,
// for an anchor that is not among the screens, and when the tablet runs along no screen edge.
std::optional<TabletPosition> recordedPosition(const TabletPosition& stored,
                                               const std::vector<AnchorScreen>& screens,
                                               const Rect& tablet) {
    const auto* anchored = std::get_if<AnchoredPosition>(&stored);
    if (!anchored) {
        return std::nullopt;
    }
    const auto anchor = std::find_if(screens.begin(), screens.end(), [&](const AnchorScreen& s) {
        return s.key == anchored->screen;
    });
    if (anchor == screens.end()) {
        return std::nullopt;
    }
    const IntRect placed = edgesRounded(tablet);
    // The edge already recorded wins while the tablet still runs along it, even if another contact
    // is longer, so only the offset changes. The other edges are searched once that contact is
    // lost.
    if (const auto contact = edgeContact(edgesRounded(anchor->bounds), anchored->edge, placed);
        contact && contact->length > 0) {
        return AnchoredPosition{anchored->screen, anchored->edge, contact->offset};
    }
    return longestContact(screens, placed);
}

} // namespace orvane::ScreenDropPlanning
