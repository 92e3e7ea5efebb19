#include "Orvane/settings/ScreenDropPlanning.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using ScreenDropPlanning::centredOriginOnEdge;
using ScreenDropPlanning::isMovable;
using ScreenDropPlanning::plan;
using ScreenDropPlanning::recordedPosition;

const std::string mainKey = "37D8832A-2D66-02CA-B9F7-8F30A301B230";
const std::string sideKey = "9F1B2C3D-4E5F-4A6B-8C7D-0E1F2A3B4C5D";
const std::string farKey = "0A1B2C3D-4E5F-4A6B-8C7D-0E1F2A3B4C5D";

ArrangedScreen arranged(std::uint32_t id, const std::string& key, Rect bounds,
                        std::optional<ScreenFixedReason> fixed = std::nullopt) {
    return {id, key, bounds, fixed, std::nullopt};
}

ScreenDropPlan landsAt(Point screen, std::optional<Point> tablet = std::nullopt,
                       std::optional<AlignmentGuide> guide = std::nullopt,
                       std::optional<MainScreenMove> move = std::nullopt) {
    return {screen, tablet, guide, std::move(move)};
}

TEST(ScreenDropPlanningTest, OrdinaryDrops) {
    // The main screen, a screen to its right and a tablet below that one, against the main
    // screen's right edge.
    const std::vector<ArrangedScreen> screens{
        arranged(1, mainKey, {0, 0, 1000, 800}, ScreenFixedReason::main),
        arranged(2, sideKey, {1000, 0, 500, 400})};
    const Rect tablet{1000, 400, 400, 300};
    const ScreenDrop down{sideKey, {1000, 350}, 0};

    EXPECT_EQ(plan({"nobody", {0, 0}, 0}, screens, std::nullopt), std::nullopt);
    EXPECT_EQ(plan(down, screens, std::nullopt), landsAt({1000, 350}));
    // A tablet that stays is never landed on: the screen goes back up, where it shares more of
    // the main screen's edge than below the tablet.
    EXPECT_EQ(plan(down, screens, ObstacleTablet{tablet}), landsAt({1000, 0}));
    EXPECT_EQ(plan(down, screens, ObstacleTablet{{-10000, -10000, 30000, 30000}}), std::nullopt);
    // A tablet that follows is ignored while snapping and placed again from its record.
    EXPECT_EQ(plan(down, screens,
                   FollowingTablet{tablet, AnchoredPosition{sideKey, ScreenEdge::bottom, 0}}),
              landsAt({1000, 350}, Point{1000, 750}));
    // Without its anchor screen it snaps from where it is: under the moved screen, not against
    // the main screen's corner by a single point.
    EXPECT_EQ(plan(down, screens, FollowingTablet{{1100, 900, 400, 300}, FreshPosition{}}),
              landsAt({1000, 350}, Point{1100, 750}));
    // Lining up within the reach shows the guide.
    EXPECT_EQ(plan({sideKey, {1000, 3}, 5}, screens, std::nullopt),
              landsAt({1000, 0}, std::nullopt, AlignmentGuide{{0, 0}, {1500, 0}}));
    // The canvas's records plan the same.
    const std::vector<MacScreen> canvas{
        {1, mainKey, "Built-in", {0, 0, 1000, 800}, true, ScreenFixedReason::main, std::nullopt},
        {2, sideKey, "Side", {1000, 0, 500, 400}, false, std::nullopt, std::nullopt}};
    EXPECT_EQ(plan(down, canvas, ObstacleTablet{tablet}), landsAt({1000, 0}));
}

// A 1920 × 1200 screen dropped around the corners of a 2560 × 1600 main screen shares at least
// half the shorter edge with it (600 along the side, 960 along the top or bottom) where a single
// point of a corner used to be enough, and a tablet on its bottom edge follows.
TEST(ScreenDropPlanningTest, AScreenDroppedByACornerSharesHalfAnEdge) {
    const std::vector<ArrangedScreen> screens{
        arranged(1, mainKey, {0, 0, 2560, 1600}, ScreenFixedReason::main),
        arranged(2, sideKey, {2560, 0, 1920, 1200})};
    const FollowingTablet tablet{{2880, 1200, 1280, 800},
                                 AnchoredPosition{sideKey, ScreenEdge::bottom, 320}};
    struct Row {
        std::string name;
        Point dropped;
        Point lands;
    };
    const Row rows[] = {
        {"where it stands", {2560, 0}, {2560, 0}},
        {"beside the main screen", {2600, 300}, {2560, 300}},
        {"below the bottom right corner", {2600, 1650}, {2560, 1000}},
        {"above the top right corner", {2700, -1300}, {2560, -600}},
        {"below the bottom left corner", {-1000, 1700}, {-960, 1600}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(plan({sideKey, row.dropped, 0}, screens, std::nullopt), landsAt(row.lands))
            << row.name;
        EXPECT_EQ(plan({sideKey, row.dropped, 0}, screens, tablet),
                  landsAt(row.lands, Point{row.lands.x + 320, row.lands.y + 1200}))
            << row.name;
    }
}

TEST(ScreenDropPlanningTest, MainScreenDropsMoveEveryOtherScreen) {
    const std::vector<ArrangedScreen> screens{
        arranged(1, mainKey, {0, 0, 1000, 800}, ScreenFixedReason::main),
        arranged(2, sideKey, {0, 800, 1000, 800}), arranged(3, farKey, {-600, 1600, 500, 500})};
    const ScreenDrop right{mainKey, {100, 0}, 0};

    const MainScreenMove moved{{{sideKey, {-100, 800}}, {farKey, {-700, 1600}}}, std::nullopt};
    EXPECT_EQ(plan(right, screens, std::nullopt),
              landsAt({100, 0}, std::nullopt, std::nullopt, moved));

    // The tablet that follows lands in both coordinates, d apart.
    const auto following =
        plan(right, screens,
             FollowingTablet{{1000, 0, 400, 300}, AnchoredPosition{mainKey, ScreenEdge::right, 0}});
    ASSERT_TRUE(following.has_value());
    EXPECT_EQ(following->tabletOrigin, (Point{1100, 0}));
    ASSERT_TRUE(following->mainScreenMove.has_value());
    EXPECT_EQ(following->mainScreenMove->tabletOrigin, (Point{1000, 0}));

    // A tablet that stays never blocks the snap, but no screen may be pushed onto it.
    EXPECT_EQ(plan(right, screens, ObstacleTablet{{100, 0, 400, 300}})->screenOrigin,
              (Point{100, 0}));
    EXPECT_EQ(plan(right, screens, ObstacleTablet{{-150, 900, 100, 100}}), std::nullopt);

    // Without a screen marked main, every drop is an ordinary one.
    auto unmarked = screens;
    unmarked[0].fixedReason.reset();
    EXPECT_EQ(plan(right, unmarked, std::nullopt), landsAt({100, 0}));
}

TEST(ScreenDropPlanningTest, WhichScreensMayBeDragged) {
    using R = std::optional<ScreenFixedReason>;
    const R none;
    const R main = ScreenFixedReason::main;
    const R mirrored = ScreenFixedReason::mirrored;
    struct Row {
        std::string name;
        R reason;
        std::optional<std::uint32_t> group;
        std::vector<R> others;
        bool movable;
    };
    const Row rows[] = {
        {"unfixed", none, std::nullopt, {main}, true},
        {"unfixed beside a mirror set", none, std::nullopt, {main, mirrored}, true},
        {"mirrored", mirrored, 4, {main, none}, false},
        {"main in a mirror set", main, 4, {none}, false},
        {"main beside an unfixed screen", main, std::nullopt, {none}, true},
        {"main alone (the tablet's display is never counted)", main, std::nullopt, {}, false},
        {"main beside fixed screens only", main, std::nullopt, {mirrored}, false},
        {"main while another screen is mirrored", main, std::nullopt, {none, mirrored}, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(isMovable(row.reason, row.group, row.others), row.movable) << row.name;
    }
}

TEST(ScreenDropPlanningTest, CentredOriginsOnEachEdge) {
    const Rect screen{-500, 0, 1000, 800};
    struct Row {
        ScreenEdge edge;
        double width;
        double height;
        Point origin;
    };
    const Row rows[] = {
        {ScreenEdge::top, 101, 300, {-51, -300}},    {ScreenEdge::top, 100, 300, {-50, -300}},
        {ScreenEdge::right, 400, 301, {500, 250}},   {ScreenEdge::bottom, 99, 300, {-50, 800}},
        {ScreenEdge::left, 400.4, 300, {-900, 250}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(centredOriginOnEdge(row.edge, row.width, row.height, screen), row.origin)
            << screenEdgeText(row.edge) << " " << row.width;
    }
}

TEST(ScreenDropPlanningTest, RecordedPositionAfterAMove) {
    const std::vector<AnchorScreen> screens{{mainKey, {0, 0, 1000, 800}, 1},
                                            {sideKey, {1000, 800, 500, 500}, 2}};
    const AnchoredPosition stored{mainKey, ScreenEdge::right, 100};
    struct Row {
        std::string name;
        TabletPosition stored;
        Rect tablet;
        std::optional<TabletPosition> recorded;
    };
    const Row rows[] = {
        {"fresh", FreshPosition{}, {1000, 150, 400, 300}, std::nullopt},
        {"anchor gone",
         AnchoredPosition{farKey, ScreenEdge::right, 0},
         {1000, 150, 400, 300},
         std::nullopt},
        {"still on its edge",
         stored,
         {1000, 150, 400, 300},
         AnchoredPosition{mainKey, ScreenEdge::right, 150}},
        {"rounded first",
         stored,
         {999.6, 150.4, 400, 300},
         AnchoredPosition{mainKey, ScreenEdge::right, 150}},
        {"moved onto another screen",
         stored,
         {1100, 500, 400, 300},
         AnchoredPosition{sideKey, ScreenEdge::top, 100}},
        {"on the line of its edge but past the screen",
         stored,
         {1000, 1300, 300, 300},
         AnchoredPosition{sideKey, ScreenEdge::bottom, 0}},
        {"touching nothing", stored, {2000, 2000, 400, 300}, std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(recordedPosition(row.stored, screens, row.tablet), row.recorded) << row.name;
    }
}

} // namespace
} // namespace orvane
