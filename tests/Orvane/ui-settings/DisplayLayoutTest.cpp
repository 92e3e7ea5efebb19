/*
 * Checks the geometry that turns screens and a tablet, given in global points, into a drawing
 * fitted to an area. The tests build the records by hand, pass them to DisplayLayout::compute and
 * compare the scale, the origins and the drawn frames it returns. With a laptop in the drawing a
 * strip of 4 points stays free at the bottom, while a tablet alone uses the full height. The last
 * test covers isMovable, which decides from the whole list of screens whether one of them can be
 * moved.
 */
#include "Orvane/ui-settings/DisplayLayout.hpp"

#include "Orvane/ui-settings/DisplaySettingsRecords.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using transport::WireRotation;

LayoutScreen laptop(std::uint32_t id, Rect bounds) {
    return LayoutScreen{id, "Built-in", bounds, true};
}
LayoutScreen monitor(std::uint32_t id, Rect bounds) {
    return LayoutScreen{id, "Monitor", bounds, false};
}

TEST(DisplayLayout, NothingToShowGivesTheEmptyLayout) {
    EXPECT_EQ(DisplayLayout::compute({}, std::nullopt, 452, 218), DisplayLayout{});
    // A tablet without size is nothing to show either.
    EXPECT_EQ(DisplayLayout::compute({}, LayoutTablet{Rect{10, 10, 0, 0}}, 452, 218),
              DisplayLayout{});
}

TEST(DisplayLayout, TabletAloneFillsTheLimitingSideWithoutReserve) {
    const auto layout = DisplayLayout::compute(
        {}, LayoutTablet{Rect{100, 50, 1280, 800}, WireRotation::standard}, 452, 218);
    // The smaller ratio wins: 218 / 800 = 0.2725 against 452 / 1280 = 0.353. The tablet is drawn
    // 348.8 wide, and the 103.2 points left over are split, so it starts at x 51.6.
    EXPECT_DOUBLE_EQ(layout.scale, 218.0 / 800);
    ASSERT_TRUE(layout.tablet);
    EXPECT_NEAR(layout.tablet->frame.height, 218, 1e-9);
    EXPECT_NEAR(layout.tablet->frame.y, 0, 1e-9);
    EXPECT_NEAR(layout.tablet->frame.x, (452 - 1280 * 218.0 / 800) / 2, 1e-9);
    EXPECT_EQ(layout.globalOrigin, (Point{100, 50}));
    EXPECT_FALSE(layout.tabletIsBelowLaptop);
    EXPECT_FALSE(layout.tablet->isUpright);
}

TEST(DisplayLayout, LaptopInThePanelsArea) {
    const auto layout =
        DisplayLayout::compute({laptop(1, Rect{0, 0, 1512, 982})}, std::nullopt, 452, 218);
    // The content is the screen and its base: x −75.6 ... 1587.6, y 0 ... 1031.1.
    const double scale = std::min(214 / 1031.1, 452 / 1663.2);
    // The height limits here: 214 / 1031.1 is about 0.2076, while 452 / 1663.2 is about 0.2718.
    // The base adds 5 percent of the width on both sides, 75.6 points, and 5 percent of the height
    // below, 49.1 points.
    EXPECT_NEAR(layout.scale, scale, 1e-12);
    EXPECT_NEAR(layout.globalOrigin.x, -75.6, 1e-9);
    EXPECT_NEAR(layout.globalOrigin.y, 0, 1e-9);
    ASSERT_EQ(layout.screens.size(), 1u);
    const Rect frame = layout.screens[0].frame;
    EXPECT_NEAR(frame.width, 1512 * scale, 1e-9);
    EXPECT_NEAR(frame.midX(), 226, 1e-9); // centred
    // The drawing plus base ends 4 points above the area's bottom.
    EXPECT_NEAR(layout.drawnOrigin.y + 1031.1 * scale, 214, 1e-9);
    EXPECT_EQ(layout.screens[0].kind, DrawnScreenKind::laptop);
    EXPECT_FALSE(layout.screens[0].standFades);

    // The canvas's area maps back: a drawn point round-trips to the same global point.
    const Point global{700, 300};
    // Both directions must use the same scale and origins; a shift applied in only one of them
    // would show as a difference here.
    const Point back = layout.toGlobal(layout.toDrawn(global));
    EXPECT_NEAR(back.x, 700, 1e-9);
    EXPECT_NEAR(back.y, 300, 1e-9);
}

TEST(DisplayLayout, CanvasWidthsScaleTheSameContent) {
    const std::vector<LayoutScreen> screens{laptop(1, Rect{0, 0, 1512, 982}),
                                            monitor(2, Rect{1512, -200, 2560, 1440})};
    // The monitor reaches up to y -200, so the content does not start at zero. At the widest
    // canvas the height limits: 868 / 4072 would draw the monitor's 1440 points about 307 high,
    // over the 214 available.
    for (double canvasWidth : {452.0, 600.0 - 32, 900.0 - 32}) {
        const auto layout = DisplayLayout::compute(screens, std::nullopt, canvasWidth, 218);
        ASSERT_GT(layout.scale, 0) << canvasWidth;
        for (const DrawnScreen& screen : layout.screens) {
            EXPECT_GE(screen.frame.minX(), -1e-9) << canvasWidth;
            EXPECT_LE(screen.frame.maxX(), canvasWidth + 1e-9) << canvasWidth;
            EXPECT_GE(screen.frame.minY(), -1e-9) << canvasWidth;
            EXPECT_LE(screen.frame.maxY(), 214 + 1e-9) << canvasWidth;
        }
    }
}

// The edges are compared without tolerance: a tablet top of 982.5 against the laptop's bottom of
// 982 fails. The overlap is measured along x, so a tablet starting at 1511 shares 1512 - 1511 = 1
// point and passes.
TEST(DisplayLayout, TabletBelowLaptopNeedsEqualEdgesAndOnePointOfOverlap) {
    const Rect screen{0, 0, 1512, 982};
    struct Case {
        Rect tablet;
        bool below;
    } cases[] = {
        {Rect{200, 982, 1280, 800}, true},
        {Rect{200, 982.5, 1280, 800}, false},  // half a point lower
        {Rect{1511.5, 982, 1280, 800}, false}, // overlaps by half a point
        {Rect{1511, 982, 1280, 800}, true},    // by one point
        {Rect{1512, 0, 1280, 800}, false},     // beside it
    };
    for (const Case& c : cases) {
        const auto layout =
            DisplayLayout::compute({laptop(1, screen)}, LayoutTablet{c.tablet}, 452, 218);
        EXPECT_EQ(layout.tabletIsBelowLaptop, c.below) << c.tablet.x << "," << c.tablet.y;
    }
    // Under a monitor it does not count.
    EXPECT_FALSE(DisplayLayout::compute({monitor(1, screen)},
                                        LayoutTablet{Rect{200, 982, 1280, 800}}, 452, 218)
                     .tabletIsBelowLaptop);
}

TEST(DisplayLayout, StandsFadeWhereTheyRunIntoAnotherScreenOrTheTablet) {
    const auto stacked = DisplayLayout::compute(
        {monitor(1, Rect{0, -1080, 1920, 1080}), monitor(2, Rect{0, 0, 1920, 1080})}, std::nullopt,
        452, 218);
    // The upper monitor's stand would begin at y 0, where the lower monitor begins. The lower one
    // has nothing beneath it.
    EXPECT_TRUE(stacked.screens[0].standFades);
    EXPECT_FALSE(stacked.screens[1].standFades);

    // Two inputs with one display id never fade each other.
    const auto same = DisplayLayout::compute(
        {monitor(1, Rect{0, -1080, 1920, 1080}), monitor(1, Rect{0, 0, 1920, 1080})}, std::nullopt,
        452, 218);
    EXPECT_FALSE(same.screens[0].standFades);

    const auto overTablet = DisplayLayout::compute(
        {laptop(1, Rect{0, 0, 1512, 982})},
        LayoutTablet{Rect{200, 982, 1280, 800}, WireRotation::rotated180}, 452, 218);
    EXPECT_TRUE(overTablet.screens[0].standFades);
    EXPECT_FALSE(overTablet.tablet->isUpright);
    const auto upright = DisplayLayout::compute(
        {}, LayoutTablet{Rect{0, 0, 800, 1280}, WireRotation::rotated270}, 452, 218);
    EXPECT_TRUE(upright.tablet->isUpright);
}

TEST(DisplayLayout, StandRectIsFourDrawnPointsAtLeast) {
    const Rect bounds{0, 0, 1000, 100};
    // Four drawn points at scale 0.5 are 8 global points, which replace the 5 used at scale 0.
    // With true the stand is 340 wide, centred by (1000 - 340) / 2 = 330, and those 8 are added to
    // a height of 14.
    EXPECT_EQ(DisplayLayout::standRect(true, bounds, 0.5), (Rect{330, 100, 340, 14 + 8}));
    EXPECT_EQ(DisplayLayout::standRect(false, bounds, 0.5), (Rect{0, 100, 1000, 8}));
    EXPECT_EQ(DisplayLayout::standRect(false, bounds, 0), (Rect{0, 100, 1000, 5}));
}

TEST(MacScreenMovability, FollowsTheDropPlanningRule) {
    const MacScreen main{1, "A", "Main", Rect{0, 0, 100, 100}, true, ScreenFixedReason::main, {}};
    const MacScreen free{2, "B", "Side", Rect{100, 0, 100, 100}, false, {}, {}};
    const MacScreen mirrored{
        3, "C", "Mirror", Rect{0, 0, 100, 100}, false, ScreenFixedReason::mirrored, 3};
    EXPECT_FALSE(isMovable(main, {main}));
    EXPECT_TRUE(isMovable(main, {main, free}));
    EXPECT_TRUE(isMovable(free, {main, free}));
    EXPECT_FALSE(isMovable(mirrored, {main, free, mirrored}));
    // The mirrored screen in the list is the sole difference from the check of main that passes
    // above.
    EXPECT_FALSE(isMovable(main, {main, free, mirrored}));
    MacScreen moved = free;
    moved.bounds.x += 1;
    EXPECT_NE(moved, free);
}

} // namespace
} // namespace orvane
