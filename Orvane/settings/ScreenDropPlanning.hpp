#pragma once

#include "Orvane/settings/EdgeSnapping.hpp"
#include "Orvane/shared/AnchorScreen.hpp"
#include "Orvane/shared/ArrangedScreen.hpp"
#include "Orvane/shared/Geometry.hpp"
#include "Orvane/shared/MacScreen.hpp"
#include "Orvane/shared/ScreenArrangementRunning.hpp"
#include "Orvane/shared/TabletPosition.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvane {

// The tablet moves with the arrangement and is placed again from its stored record.
struct FollowingTablet {
    Rect bounds;
    TabletPosition record = FreshPosition{};

    bool operator==(const FollowingTablet&) const = default;
};

// The tablet stays where it is; a dropped screen must not land on it.
struct ObstacleTablet {
    Rect bounds;

    bool operator==(const ObstacleTablet&) const = default;
};

// The tablet during a screen drop.
using TabletNeighbour = std::variant<FollowingTablet, ObstacleTablet>;

// A move of the main display, carried out by moving every other screen instead: the new origins
// in the coordinates that hold after the move, where the main display keeps its origin.
struct MainScreenMove {
    std::map<std::string, Point> screenOrigins;
    std::optional<Point> tabletOrigin;

    bool operator==(const MainScreenMove&) const = default;
};

// Where a dropped screen lands (current coordinates), where a tablet that follows lands, the
// guide to draw, and for the main display the move of all the other screens.
struct ScreenDropPlan {
    Point screenOrigin;
    std::optional<Point> tabletOrigin;
    std::optional<AlignmentGuide> guide;
    std::optional<MainScreenMove> mainScreenMove;

    bool operator==(const ScreenDropPlan&) const = default;
};

// Where a screen dropped on the arrangement canvas really lands, which screens may be dragged at
// all, and which stored position the tablet's place stands for after a move. The canvas's
// preview and the arrangement runner use the same plan. Pure: reads only its arguments.
namespace ScreenDropPlanning {

// Plans a drop among the screens in the caller's order: the main display (the first screen whose
// fixed reason is main) gets a main-screen drop, any other screen an ordinary one. Absent when
// the dropped key is not among the screens or the screen fits nowhere.
std::optional<ScreenDropPlan> plan(const ScreenDrop& drop,
                                   const std::vector<ArrangedScreen>& screens,
                                   const std::optional<TabletNeighbour>& tablet);
std::optional<ScreenDropPlan> plan(const ScreenDrop& drop, const std::vector<MacScreen>& screens,
                                   const std::optional<TabletNeighbour>& tablet);

// A screen other than the main display, `moved` being one of `screens`: snapped flush against
// another screen (never onto a tablet that stays) and lined up within `reach`.
std::optional<ScreenDropPlan> planScreenDrop(const AnchorScreen& moved,
                                             const std::vector<AnchorScreen>& screens,
                                             const std::optional<TabletNeighbour>& tablet,
                                             Point origin, double reach);
// The main display: planned like an ordinary drop (a tablet that stays never blocks the snap),
// then turned into a move of every other screen. Absent when that would push a screen onto a
// tablet that stays.
std::optional<ScreenDropPlan> planMainScreenDrop(const AnchorScreen& moved,
                                                 const std::vector<AnchorScreen>& screens,
                                                 const std::optional<TabletNeighbour>& tablet,
                                                 Point origin, double reach);

// Whether a screen may be dragged. `others` holds the fixed reasons of the other screens shown,
// never the tablet's own display: a main display is movable only beside another unfixed screen.
bool isMovable(std::optional<ScreenFixedReason> fixedReason,
               std::optional<std::uint32_t> mirrorGroup,
               const std::vector<std::optional<ScreenFixedReason>>& others);

// The origin of a `width` × `height` rectangle against `edge` of `screen`, centred along it, both
// coordinates rounded to whole points (halves away from zero).
Point centredOriginOnEdge(ScreenEdge edge, double width, double height, const Rect& screen);

// The position to store for a tablet now at `tablet` among `screens` after a move: the stored
// edge with a new offset while the tablet still touches it, else the longest edge contact with
// any screen. Absent (keep the stored position) for a fresh record, a missing anchor screen or a
// tablet touching nothing.
std::optional<TabletPosition> recordedPosition(const TabletPosition& stored,
                                               const std::vector<AnchorScreen>& screens,
                                               const Rect& tablet);

} // namespace ScreenDropPlanning
} // namespace orvane
