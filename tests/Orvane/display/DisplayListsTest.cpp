/*
 * Checks how a display list is read in two calls, one for the count and one to fill a buffer, and
 * how a rectangle's contacts with screen edges are found. The list calls are scripted, so that the
 * two answers can disagree or either call can fail. The contacts are checked with a table of
 * rectangles around one or two screens.
 */
#include "Orvane/display/DisplayLists.hpp"

#include <cmath>
#include <gtest/gtest.h>

namespace orvane {
namespace {

using platform::DisplayError;
using platform::DisplayID;

// A list call that reports `first` as the count, fills `ids`, and fails where asked.
platform::DisplayListCall scripted(std::uint32_t first, std::vector<DisplayID> ids,
                                   DisplayError countError = DisplayError::success,
                                   DisplayError fillError = DisplayError::success) {
    // Captures by copy, since the returned call outlives the arguments. A null buffer marks the
    // counting call; any other call is the filling one.
    return [=](std::uint32_t capacity, DisplayID* out, std::uint32_t* count) {
        if (out == nullptr) {
            *count = first;
            return countError;
        }
        // Writes no more than the capacity but reports the full length: {4, 7} with room for one
        // writes 4 and reports 2. The reader must therefore limit the result by its own buffer
        // too.
        std::uint32_t filled = 0;
        for (DisplayID id : ids) {
            if (filled < capacity) {
                out[filled++] = id;
            }
        }
        *count = static_cast<std::uint32_t>(ids.size());
        return fillError;
    };
}

TEST(DisplayLists, ListDisplaysCountsThenFills) {
    EXPECT_EQ(listDisplays(scripted(2, {4, 7})), (std::vector<std::uint32_t>{4, 7}));
    // A count of 0 gives an empty list, although the filling call would have offered display 4.
    EXPECT_TRUE(listDisplays(scripted(0, {4})).empty());
    // A list that shrank between the calls gives no more than the second count.
    EXPECT_EQ(listDisplays(scripted(3, {4})), (std::vector<std::uint32_t>{4}));
    // One that grew gives no more than the buffer.
    EXPECT_EQ(listDisplays(scripted(1, {4, 7})), (std::vector<std::uint32_t>{4}));
}

// The first list fails while counting, the second while filling. Both must give the same error.
TEST(DisplayLists, EitherFailingCallIsThrownWithItsCode) {
    for (const auto& list :
         {scripted(1, {4}, DisplayError::illegalArgument),
          scripted(1, {4}, DisplayError::success, DisplayError::illegalArgument)}) {
        try {
            listDisplays(list);
            ADD_FAILURE();
        } catch (const DisplayListError& error) {
            EXPECT_EQ(error, DisplayListError(1001));
            EXPECT_EQ(error.description(), "the display list could not be read (error 1001)");
        }
        // Here the failure is not thrown: a list that cannot be read contains nothing, even though
        // 4 is in the script.
        EXPECT_FALSE(displayListContains(4, list));
    }
    EXPECT_TRUE(displayListContains(7, scripted(2, {4, 7})));
    EXPECT_FALSE(displayListContains(9, scripted(2, {4, 7})));
}

// A contact names the screen, the edge of it that is touched, and the distance along that edge
// from the screen's own origin. Below both screens, a rectangle at x 0 is at 0 for A and at 0 -
// 1440 = -1440 for B.
TEST(DisplayLists, AnchoredPositions) {
    const AnchorScreen screen{"A", {0, 0, 1440, 900}, std::nullopt};
    const AnchorScreen second{"B", {1440, 0, 1920, 900}, std::nullopt};
    struct Case {
        const char* name;
        std::vector<AnchorScreen> screens;
        Rect rect;
        std::vector<EdgeContact> expected;
    };
    // A contact needs the edges to meet exactly and to share some length: x 1441 leaves a gap, and
    // a common corner has no length. With B 1080 high, a top at 900 touches A alone. Halves round
    // away from zero, so 100.5 gives 101.
    const std::vector<Case> cases = {
        {"right", {screen}, {1440, 0, 1280, 800}, {{"A", ScreenEdge::right, 0}}},
        {"right, rounded down",
         {screen},
         {1440, 100.4, 1280, 800},
         {{"A", ScreenEdge::right, 100}}},
        {"right, half away", {screen}, {1440, 100.5, 1280, 800}, {{"A", ScreenEdge::right, 101}}},
        {"left", {screen}, {-1280, 50, 1280, 800}, {{"A", ScreenEdge::left, 50}}},
        {"bottom", {screen}, {0, 900, 1280, 800}, {{"A", ScreenEdge::bottom, 0}}},
        {"bottom, negative", {screen}, {-200, 900, 1280, 800}, {{"A", ScreenEdge::bottom, -200}}},
        {"top", {screen}, {100, -800, 1280, 800}, {{"A", ScreenEdge::top, 100}}},
        {"corner only", {screen}, {1440, 900, 1280, 800}, {}},
        {"one point away", {screen}, {1441, 0, 1280, 800}, {}},
        {"below both",
         {screen, second},
         {0, 900, 3360, 800},
         {{"A", ScreenEdge::bottom, 0}, {"B", ScreenEdge::bottom, -1440}}},
        {"below the shorter only",
         {screen, {"B", {1440, 0, 1920, 1080}, std::nullopt}},
         {0, 900, 3360, 800},
         {{"A", ScreenEdge::bottom, 0}}},
        {"no screens", {}, {0, 0, 10, 10}, {}},
        {"not finite", {screen}, {1440, std::nan(""), 1280, 800}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(anchoredPositions(c.screens, c.rect), c.expected) << c.name;
    }
}

} // namespace
} // namespace orvane
