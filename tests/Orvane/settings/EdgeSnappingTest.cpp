#include "Orvane/settings/EdgeSnapping.hpp"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

namespace orvane {
namespace {

AnchorScreen screen(const std::string& key, double x, double y, double w, double h,
                    std::optional<std::uint32_t> displayID = std::nullopt) {
    return {key, {x, y, w, h}, displayID};
}

SnappedPlace place(double x, double y, const std::string& key, ScreenEdge edge,
                   std::int64_t offset) {
    return {{x, y}, AnchoredPosition{key, edge, offset}};
}

TEST(EdgeSnappingTest, SnapFindsTheNearestFreeFlushSpot) {
    const auto a = screen("A", 0, 0, 1000, 800);
    struct Row {
        std::string name;
        std::vector<AnchorScreen> screens;
        std::vector<Rect> blocked;
        Rect dragged;
        std::optional<SnappedPlace> expected;
    };
    const Row rows[] = {
        {"no screens", {}, {}, {0, 0, 200, 100}, std::nullopt},
        // Clamped to keep half the shorter side in contact (100 of the rectangle's 200 on the
        // top edge, 50 of its 100 on the right one), never a corner's single point: squared
        // distance 21025 on the top edge, ahead of 22525 on the right edge.
        {"clamped to the minimum contact",
         {a},
         {},
         {1005, -200, 200, 100},
         place(900, -100, "A", ScreenEdge::top, 900)},
        {"flush already",
         {a},
         {},
         {1000, 30, 200, 100},
         place(1000, 30, "A", ScreenEdge::right, 30)},
        {"rounded halves away from zero",
         {a},
         {},
         {-200.5, 30.5, 199.5, 100},
         place(-200, 31, "A", ScreenEdge::left, 31)},
        {"equal distance: longer contact wins over the earlier screen",
         {screen("A", 0, 0, 100, 100), screen("B", 0, 200, 200, 100)},
         {},
         {109, 124, 50, 50},
         place(109, 150, "B", ScreenEdge::top, 109)},
        {"equal distance and contact: earlier screen wins",
         {screen("A", 0, 0, 100, 100), screen("B", 0, 200, 100, 100)},
         {},
         {25, 125, 50, 50},
         place(25, 100, "A", ScreenEdge::bottom, 25)},
        {"equal distance and contact: earlier screen wins, other order",
         {screen("B", 0, 200, 100, 100), screen("A", 0, 0, 100, 100)},
         {},
         {25, 125, 50, 50},
         place(25, 150, "B", ScreenEdge::top, 25)},
        // B stands on A's top edge from 300 to 700: that stretch is blocked, so the tablet goes
        // against B's left side (equal distance to B's right side; the smaller coordinate wins).
        {"a second screen blocks part of an edge",
         {a, screen("B", 300, -500, 400, 500)},
         {},
         {400, -100, 200, 100},
         place(100, -100, "A", ScreenEdge::top, 100)},
        {"a blocked rectangle that only touches the band does not block",
         {screen("A", 0, 0, 100, 100)},
         {{0, -100, 100, 50}},
         {25, -60, 50, 50},
         place(25, -50, "A", ScreenEdge::top, 25)},
        {"every edge blocked",
         {screen("A", 0, 0, 100, 100)},
         {{-1000, -1000, 3000, 3000}},
         {25, -60, 50, 50},
         std::nullopt},
        {"the blocked rectangle moves the spot",
         {screen("A", 0, 0, 100, 100)},
         {{20, -50, 20, 50}},
         {25, -60, 50, 50},
         place(40, -50, "A", ScreenEdge::top, 40)},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(EdgeSnapping::snap(row.screens, row.blocked, row.dragged), row.expected)
            << row.name;
    }
}

TEST(EdgeSnappingTest, TheMinimumContactIsHalfTheShorterSideRoundedUp) {
    struct Row {
        std::int64_t length;
        std::int64_t edge;
        std::int64_t contact;
    };
    const Row rows[] = {{1280, 2560, 640}, {800, 1600, 400}, {2560, 1512, 756}, {801, 5000, 401},
                        {3, 3, 2},         {1, 100, 1},      {0, 100, 1},       {-5, 100, 1}};
    for (const auto& row : rows) {
        EXPECT_EQ(EdgeSnapping::minimumContact(row.length, row.edge), row.contact)
            << row.length << " along " << row.edge;
    }
}

// A 1280 × 800 tablet dropped among a 2560 × 1600 main screen and a 1920 × 1200 screen at its
// right, their bottoms 400 apart. Without the minimum contact the tablet dropped below the
// second screen, level with the main screen's bottom, went to the main screen's right edge at
// offset 1599: drawn under the second screen with a gap, and reachable through one row of
// pixels.
TEST(EdgeSnappingTest, ATabletDroppedBesideTwoScreensLandsAlongTheEdgeItIsDroppedAt) {
    const std::vector<AnchorScreen> screens{screen("main", 0, 0, 2560, 1600, 1),
                                            screen("second", 2560, 0, 1920, 1200, 2)};
    struct Row {
        std::string name;
        Point dropped;
        SnappedPlace expected;
    };
    const Row rows[] = {
        {"below the second screen, level with the main screen's bottom",
         {2880, 1600},
         place(2880, 1200, "second", ScreenEdge::bottom, 320)},
        {"just below the second screen",
         {2880, 1250},
         place(2880, 1200, "second", ScreenEdge::bottom, 320)},
        {"below the main screen", {640, 1650}, place(640, 1600, "main", ScreenEdge::bottom, 640)},
        // Half its width stays under the main screen.
        {"below the main screen's corner",
         {2300, 1650},
         place(1920, 1600, "main", ScreenEdge::bottom, 1920)},
        // The main screen's right edge offers only the stretch below the second screen, which
        // half the tablet's height fills: the same spot as the second screen's bottom at offset
        // 0, which shares more.
        {"at the corner where both edges meet",
         {2500, 1300},
         place(2560, 1200, "second", ScreenEdge::bottom, 0)},
        {"beyond the second screen's bottom right corner",
         {4400, 1300},
         place(4480, 800, "second", ScreenEdge::right, 800)},
        {"right of the second screen",
         {4500, 300},
         place(4480, 300, "second", ScreenEdge::right, 300)},
        {"above both, over the seam",
         {2000, -900},
         place(2000, -800, "second", ScreenEdge::top, -560)},
    };
    for (const auto& row : rows) {
        const auto snapped =
            EdgeSnapping::snap(screens, {}, {row.dropped.x, row.dropped.y, 1280, 800});
        ASSERT_TRUE(snapped.has_value()) << row.name;
        EXPECT_EQ(*snapped, row.expected) << row.name;
        // Whatever the drop, the tablet shares at least half its side along the edge, or the
        // whole edge where that is shorter.
        const auto& anchored = std::get<AnchoredPosition>(snapped->position);
        const bool alongX = anchored.edge == ScreenEdge::top || anchored.edge == ScreenEdge::bottom;
        const Rect edge = anchored.screen == "main" ? screens[0].bounds : screens[1].bounds;
        const double start = alongX ? snapped->origin.x : snapped->origin.y;
        const double length = alongX ? 1280 : 800;
        const double shared = std::min(start + length, alongX ? edge.maxX() : edge.maxY()) -
                              std::max(start, alongX ? edge.minX() : edge.minY());
        EXPECT_GE(shared, std::min(length, alongX ? edge.width : edge.height) / 2) << row.name;
    }
}

TEST(EdgeSnappingTest, AbsurdCoordinatesNeitherCrashNorOverflow) {
    const std::vector<AnchorScreen> screens{screen("A", 0, 0, 1000, 800)};
    for (const Rect& dragged : {Rect{1e300, -1e300, 1e300, 1e300}, Rect{std::nan(""), 0, 10, 10},
                                Rect{-9e18, 9e18, -5, 0}}) {
        const auto snapped = EdgeSnapping::snap(screens, {}, dragged);
        ASSERT_TRUE(snapped.has_value());
        EXPECT_TRUE(std::holds_alternative<AnchoredPosition>(snapped->position));
    }
}

TEST(EdgeSnappingTest, AlignSlidesToTheNearestEndWithinReach) {
    const auto a = screen("A", 0, 0, 1000, 800, 1);
    const auto onTop = [](double x) {
        return place(x, -100, "A", ScreenEdge::top, static_cast<std::int64_t>(x));
    };
    struct Row {
        std::string name;
        std::vector<AnchorScreen> screens;
        std::vector<Rect> blocked;
        SnappedPlace placed;
        double reach;
        std::optional<SnapLanding> expected;
    };
    const Row rows[] = {
        {"reach 0", {a}, {}, onTop(3), 0, std::nullopt},
        {"fresh place", {a}, {}, SnappedPlace{{3, -100}, FreshPosition{}}, 5, std::nullopt},
        {"anchor not shown", {screen("B", 0, 0, 10, 10)}, {}, onTop(3), 5, std::nullopt},
        {"nothing in reach", {a}, {}, onTop(300), 5, std::nullopt},
        {"three points left",
         {a},
         {},
         onTop(3),
         5,
         SnapLanding{onTop(0), AlignmentGuide{{0, -100}, {0, 800}}}},
        {"already lined up",
         {a},
         {},
         onTop(0),
         5,
         SnapLanding{onTop(0), AlignmentGuide{{0, -100}, {0, 800}}}},
        {"end to end on a side edge",
         {a},
         {},
         place(1000, 702, "A", ScreenEdge::right, 702),
         5,
         SnapLanding{place(1000, 700, "A", ScreenEdge::right, 700),
                     AlignmentGuide{{0, 800}, {1200, 800}}}},
        // 2 points either way: left to A's start, right to C's end.
        {"the anchor screen wins a tie",
         {a, screen("C", -796, -1100, 1000, 1000, 0)},
         {},
         onTop(2),
         5,
         SnapLanding{onTop(0), AlignmentGuide{{0, -100}, {0, 800}}}},
        {"the lower display id wins between other screens",
         {a, screen("B", 498, -1100, 100, 1000, 7), screen("C", 502, -2300, 100, 1000, 3)},
         {},
         onTop(500),
         5,
         SnapLanding{onTop(502), AlignmentGuide{{502, -2300}, {502, 0}}}},
        {"a screen with an id before one without",
         {a, screen("B", 498, -1100, 100, 1000, 7), screen("C", 502, -2300, 100, 1000)},
         {},
         onTop(500),
         5,
         SnapLanding{onTop(498), AlignmentGuide{{498, -1100}, {498, 0}}}},
        {"on one screen the negative shift wins",
         {a, screen("D", 498, -2300, 204, 1000, 9)},
         {},
         onTop(500),
         5,
         SnapLanding{onTop(498), AlignmentGuide{{498, -2300}, {498, 0}}}},
        {"a candidate onto a blocked rectangle is skipped",
         {a},
         {{-50, -100, 52, 100}},
         onTop(3),
         5,
         std::nullopt},
        {"a candidate off the anchor screen is skipped",
         {a, screen("E", 1001, -1100, 500, 1000, 2)},
         {},
         onTop(998),
         5,
         std::nullopt},
        // Lining up with E's start would leave 99 of the 100 points the tablet must share with A.
        {"a candidate below the minimum contact is skipped",
         {a, screen("E", 901, -1100, 500, 1000, 2)},
         {},
         onTop(898),
         5,
         std::nullopt},
        {"a candidate at the minimum contact is kept",
         {a, screen("E", 900, -1100, 500, 1000, 2)},
         {},
         onTop(898),
         5,
         SnapLanding{onTop(900), AlignmentGuide{{900, -1100}, {900, 0}}}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(EdgeSnapping::align(row.placed, row.screens, row.blocked, 200, 100, row.reach),
                  row.expected)
            << row.name;
    }
}

} // namespace
} // namespace orvane
