#include "Orvane/settings/EdgeSnapping.hpp"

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
        // Squared distance 10036 on the top edge, ahead of 10226 on the right edge.
        {"clamped to one point of contact",
         {a},
         {},
         {1005, -200, 200, 100},
         place(999, -100, "A", ScreenEdge::top, 999)},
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
    };
    for (const auto& row : rows) {
        EXPECT_EQ(EdgeSnapping::align(row.placed, row.screens, row.blocked, 200, 100, row.reach),
                  row.expected)
            << row.name;
    }
}

} // namespace
} // namespace orvane
