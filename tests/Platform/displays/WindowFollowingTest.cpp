/*
 * Moves windows through changes of display arrangement and checks the corner each should end at.
 * followingCorner takes a window's frame, the displays before and after, and the main display's
 * id. The display showing most of the window decides where it belongs. The window keeps its offset
 * from that display's corner, then is pushed inside if it would stick out. Most cases share one
 * starting arrangement and differ in the later one.
 */
#include "Platform/displays/WindowFollowing.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace orvane::platform {
namespace {

constexpr DisplayID mainScreen = 1;
constexpr DisplayID sideScreen = 2;
constexpr DisplayID tablet = 3;

// The last field tells a physical screen from the tablet's virtual display. Ids tie a display
// before the change to the same one after it, whatever its new place or size.
PlacedDisplay screen(DisplayID id, DisplayRect rect) {
    return {id, rect, false};
}
PlacedDisplay virtualDisplay(DisplayRect rect) {
    return {tablet, rect, true};
}

// The main screen, a second screen left of it, and the tablet's display right of it.
const std::vector<PlacedDisplay> before{screen(mainScreen, {0, 0, 1920, 1080}),
                                        screen(sideScreen, {-1280, 0, 1280, 1024}),
                                        virtualDisplay({1920, 0, 2560, 1600})};

TEST(WindowFollowing, EachWindowKeepsItsDisplayAndNeverEndsWhereNoScreenShowsIt) {
    struct Case {
        const char* name;
        std::vector<PlacedDisplay> after;
        DisplayRect frame;
        // Empty means the window is to be left alone. A window whose display has not moved still
        // gets a point, equal to its present corner.
        std::optional<DisplayPoint> corner;
    };
    // The tablet's corner goes from (1920, 0) to (701, 1080), so a window at (2020, 200), offset
    // (100, 200), lands at (801, 1280). The one at (1800, 100) has 680 of its 800 columns on the
    // tablet; its offset of -120 would give x 581, which is raised to the tablet's edge, 701.
    const std::vector<PlacedDisplay> tabletBelow{screen(mainScreen, {0, 0, 1920, 1080}),
                                                 screen(sideScreen, {-1280, 0, 1280, 1024}),
                                                 virtualDisplay({701, 1080, 2560, 1600})};
    // Turned on end, the tablet spans x 1920 to 3520, so a window 400 wide can start no further
    // right than 3120. One 2560 wide cannot fit at all and takes the display's corner.
    const std::vector<PlacedDisplay> tabletOnEnd{screen(mainScreen, {0, 0, 1920, 1080}),
                                                 screen(sideScreen, {-1280, 0, 1280, 1024}),
                                                 virtualDisplay({1920, 0, 1600, 2560})};
    // With its display gone, a window keeps its offset but on the main screen. Offset (100, 1200)
    // with height 520 is limited to y 1080 - 520 = 560.
    const std::vector<PlacedDisplay> tabletGone{screen(mainScreen, {0, 0, 1920, 1080}),
                                                screen(sideScreen, {-1280, 0, 1280, 1024})};
    const std::vector<Case> cases{
        {"on the main screen, which stays", tabletBelow, {100, 100, 800, 600}, {{100, 100}}},
        {"on a screen that moved, at the same place on it",
         {screen(mainScreen, {0, 0, 1920, 1080}), screen(sideScreen, {0, -1024, 1280, 1024}),
          virtualDisplay({1920, 0, 2560, 1600})},
         {-1200, 50, 600, 400},
         {{80, -974}}},
        {"on the tablet, at its offset from the tablet's corner",
         tabletBelow,
         {2020, 200, 800, 520},
         {{801, 1280}}},
        {"mostly on the tablet, a sliver on the main screen: the tablet's, moved in whole",
         tabletBelow,
         {1800, 100, 800, 520},
         {{701, 1180}}},
        {"on the tablet turned on end, moved in from its right edge",
         tabletOnEnd,
         {3900, 200, 400, 300},
         {{3120, 200}}},
        {"larger than the tablet turned on end: its corner on the tablet's",
         tabletOnEnd,
         {1920, 0, 2560, 1600},
         {{1920, 0}}},
        {"on the tablet, which is gone: on the main screen at its offset, whole",
         tabletGone,
         {2020, 1200, 800, 520},
         {{100, 560}}},
        {"on the tablet, which is gone: larger than the main screen, at its corner",
         tabletGone,
         {1920, 0, 2560, 1600},
         {{0, 0}}},
        {"on a screen that is gone: on the main screen likewise",
         {screen(mainScreen, {0, 0, 1920, 1080}), virtualDisplay({1920, 0, 2560, 1600})},
         {-1180, 900, 400, 300},
         {{100, 780}}},
        {"on no display at all: left alone", tabletGone, {-5000, 3000, 400, 300}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(followingCorner(c.frame, before, c.after, mainScreen), c.corner);
    }
    // Without a main display to go to, a window whose display went stays.
    EXPECT_EQ(followingCorner({2020, 200, 800, 520}, before, {}, mainScreen), std::nullopt);
}

TEST(WindowFollowing, AWindowOnAScreenThatTheTabletMirrorsStaysWithTheScreen) {
    // Both displays cover the same rectangle, so the window overlaps them equally and area alone
    // cannot decide; the physical screen has to win.
    const std::vector<PlacedDisplay> mirrored{screen(mainScreen, {0, 0, 1920, 1080}),
                                              virtualDisplay({0, 0, 1920, 1080})};
    EXPECT_EQ(displayShowingMost({100, 100, 800, 600}, mirrored), mainScreen);
    // The mirror ends, the tablet right of the main screen: the window stays.
    const std::vector<PlacedDisplay> extended{screen(mainScreen, {0, 0, 1920, 1080}),
                                              virtualDisplay({1920, 0, 1920, 1080})};
    // Had the window been counted as the tablet's, its offset (100, 100) would have carried it to
    // (2020, 100).
    EXPECT_EQ(followingCorner({100, 100, 800, 600}, mirrored, extended, mainScreen),
              (DisplayPoint{100, 100}));
}

} // namespace
} // namespace orvane::platform
