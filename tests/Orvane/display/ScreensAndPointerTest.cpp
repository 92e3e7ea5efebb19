/*
 * Checks the listing of screens, the parking of the cursor while a display moves and the mapping
 * from fractions to screen points, on a simulated display server. The reader and the pointer share
 * the fixture's one server, so a change made there is what they see at the next read. The server's
 * journal shows which calls parking made, or that it made none. The coordinate map needs no server
 * and is tested from a table.
 */
#include "Orvane/display/MacScreenReader.hpp"
#include "Orvane/display/PointerKeeper.hpp"
#include "Platform/displays/SimulatedDisplayServer.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"

#include <cmath>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvane {
namespace {

using platform::SimulatedDisplayServer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

platform::SimulatedDisplaySpec screen(std::string uuid, std::string name, std::int64_t w,
                                      std::int64_t h, std::int32_t x, bool main = false) {
    platform::SimulatedDisplaySpec spec;
    spec.uuid = std::move(uuid);
    spec.name = std::move(name);
    spec.modes = {{w, h, w, h, 60, true, false}};
    spec.currentMode = 0;
    spec.x = x;
    spec.main = main;
    return spec;
}

class ScreensAndPointerTest : public ::testing::Test {
protected:
    platform::VirtualRuntime runtime;
    // The main display is listed second.
    SimulatedDisplayServer server{runtime,
                                  {screen("T", "Orvane", 1280, 800, 1920),
                                   screen("M", "Main", 1920, 1080, 0, true),
                                   screen("S", "Side", 1920, 1080, -1920)}};
    MacScreenReader reader{server};
    SystemPointer pointer{server};
    PointerKeeper keeper{pointer};
};

TEST_F(ScreensAndPointerTest, ScreensListTheMainDisplayFirst) {
    auto ids = [](const std::vector<MacScreen>& screens) {
        std::vector<std::uint32_t> result;
        for (const auto& s : screens) {
            result.push_back(s.displayID);
        }
        return result;
    };
    // IDs count from 1 in the order of the server's list: T is 1, M is 2 and S is 3. The main
    // display moves to the front and the others keep their order.
    const auto all = reader.screens(std::nullopt);
    EXPECT_THAT(ids(all), ElementsAre(2u, 1u, 3u));
    EXPECT_EQ(
        all[0],
        (MacScreen{
            2, "M", "Main", {0, 0, 1920, 1080}, false, ScreenFixedReason::main, std::nullopt}));
    // The argument is the ID of a display to leave out, and it may be the main one.
    EXPECT_THAT(ids(reader.screens(1u)), ElementsAre(2u, 3u));
    EXPECT_THAT(ids(reader.screens(2u)), ElementsAre(1u, 3u));
    // No UUID, or no display number: left out.
    server.dropUUID(3);
    EXPECT_THAT(ids(reader.screens(std::nullopt)), ElementsAre(2u, 1u));
    EXPECT_FALSE(reader.macScreen({std::nullopt, "Nameless"}));
    // Mirror sets as in the arrangement.
    server.mirror(1, 2);
    const auto mirrored = reader.screens(std::nullopt);
    // Both members of the set carry the ID of the display being mirrored, 2. Display 1 still has
    // its own 1280×800 mode.
    EXPECT_EQ(mirrored[0].mirrorGroup, 2u);
    EXPECT_EQ(mirrored[1].fixedReason, ScreenFixedReason::mirrored);
    EXPECT_EQ(mirrored[1].mirrorGroup, 2u);
    EXPECT_EQ(reader.readState(1)->mode.points, (PixelSize{1280, 800}));
}

TEST_F(ScreensAndPointerTest, ParkingAndRestoringFollowTheMovedDisplay) {
    server.movePointer({2000, 300});
    server.clearJournal();
    // These are the bounds before the move. The pointer at x 2000 is 80 points in from the left
    // edge at 1920, and the centre of the 1920×1080 screen is (960, 540); both return in the
    // parked value.
    const std::map<std::uint32_t, Rect> moving{{1, {1920, 0, 1280, 800}}};
    const auto parked = keeper.park(moving, {{0, 0, 1920, 1080}});
    ASSERT_TRUE(parked);
    EXPECT_EQ(*parked, (ParkedPointer{1, {80, 300}, {2000, 300}, {960, 540}}));
    EXPECT_THAT(server.journal(), ElementsAre("warp (960.0, 540.0)", "associate true"));
    // Less than a point off the parking spot on each axis still counts as untouched. The kept
    // offset is added to the new origin: -1280 + 80 = -1200.
    server.movePointer({960.5, 539.2});
    keeper.restore(parked, Rect{-1280, 0, 1280, 800});
    EXPECT_EQ(server.pointerLocation(), (platform::DisplayPoint{-1200, 300}));

    // Without new bounds it goes back where it was.
    server.movePointer({960, 540});
    keeper.restore(parked, std::nullopt);
    EXPECT_EQ(server.pointerLocation(), (platform::DisplayPoint{2000, 300}));

    // A nudged cursor stays where the user put it.
    server.movePointer({963, 540});
    keeper.restore(parked, Rect{-1280, 0, 1280, 800});
    EXPECT_EQ(server.pointerLocation(), (platform::DisplayPoint{963, 540}));
}

// Each refusal comes before any warp, so the journal stays empty to the end. The buttons are
// released again so that the next case is refused for its own reason.
TEST_F(ScreensAndPointerTest, TheCursorIsLeftAloneWhereParkingWouldInterfere) {
    const std::map<std::uint32_t, Rect> moving{{1, {1920, 0, 1280, 800}}};
    server.movePointer({2000, 300});
    server.clearJournal();
    server.pressButtons(1);
    EXPECT_FALSE(keeper.park(moving, {{0, 0, 1920, 1080}}));
    server.releaseButtons(1);
    EXPECT_FALSE(keeper.park(moving, {})); // nowhere to park
    server.movePointer({100, 100});
    EXPECT_FALSE(keeper.park(moving, {{0, 0, 1920, 1080}})); // not on a moving display
    server.movePointer({3200, 300});
    EXPECT_FALSE(keeper.park(moving, {{0, 0, 1920, 1080}})); // right edge is outside
    server.setPointerReadable(false);
    EXPECT_FALSE(keeper.park(moving, {{0, 0, 1920, 1080}}));
    EXPECT_THAT(server.journal(), IsEmpty());
}

TEST(DisplayCoordinateMap, ClampsIntoTheRectangle) {
    const Rect rect{1920, 0, 1280, 800};
    const double nan = std::nan("");
    struct Case {
        double x, y;
        Point expected;
    };
    // A fraction is scaled by the size, added to the origin and held to the last whole point: 1
    // gives 1920 + 1280 = 3200, cut to 3199, and 0.999 of 800 is 799.2, cut to 799. NaN lands on
    // the minimum.
    const Case cases[] = {
        {1, 0, {3199, 0}},     {0.5, 0.5, {2560, 400}},    {-0.2, 1.7, {1920, 799}},
        {nan, nan, {1920, 0}}, {0.25, 0.999, {2240, 799}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DisplayCoordinateMap::globalPoint(c.x, c.y, rect), c.expected)
            << c.x << ", " << c.y;
    }
    // A rectangle narrower than a point gives its minimum.
    EXPECT_EQ(DisplayCoordinateMap::globalPoint(1, 1, {5, 5, 0.5, 0.5}), (Point{5, 5}));
}

} // namespace
} // namespace orvane
