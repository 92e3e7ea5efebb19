/*
 * Exercises the checks that decide whether a screen layout read back after a change counts as the
 * one requested, using plain values and no display server. The fixtures form a chain: `before()`
 * is the starting layout, `moved()` the requested one, and the two transactions ask for the same
 * move but confirm it differently. Tests edit a copy of a fixture or build small screens, so a
 * failure points at one rule. The last test covers the values derived from a list of screens.
 */
#include "Orvane/settings/ScreenArrangementTransaction.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace orvane {
namespace {

using namespace ScreenArrangementTransaction;

// The main display, a screen right of it (moved to below the main display) and a pair mirroring
// each other left of it.
std::vector<ArrangedScreen> before() {
    // P and Q share one rectangle and mirror group 3, so their full overlap is legitimate. Tests
    // address these entries by index, so their order matters.
    return {
        {1, "M", {0, 0, 1512, 982}, ScreenFixedReason::main, std::nullopt},
        {2, "E", {1512, 0, 1920, 1080}, std::nullopt, std::nullopt},
        {3, "P", {-1280, 0, 1280, 800}, std::nullopt, 3},
        {4, "Q", {-1280, 0, 1280, 800}, ScreenFixedReason::mirrored, 3},
    };
}

// What the transaction asked for: E below the main display.
std::vector<ArrangedScreen> moved() {
    auto screens = before();
    // The main display is 982 high, so E's top edge meets its bottom edge without overlapping it.
    screens[1].bounds = {0, 982, 1920, 1080};
    return screens;
}

Transaction screenMove() {
    return {{{2, {0, 982}}}, confirmation::Screen{2}, before(), std::nullopt, std::nullopt};
}

Transaction layoutMove() {
    // Requests the same origin as `screenMove()` but expects the whole layout, so a change to P or
    // Q fails here even when E arrived.
    return {{{2, {0, 982}}},
            confirmation::Layout{layoutOf(moved())},
            before(),
            std::nullopt,
            std::nullopt};
}

struct ReadCase {
    const char* name;
    std::function<void(std::vector<ArrangedScreen>&)> edit;
    bool confirmsScreen;
    bool confirmsLayout;
};

TEST(ScreenArrangementConfirmation, ReadsBackAgainstTheTargetAndTheEarlierLayout) {
    const ReadCase cases[] = {
        // E touches the main display along its bottom; the mirror pair lies on top of itself.
        {"as asked", [](auto&) {}, true, true},
        {"the moved screen elsewhere", [](auto& s) { s[1].bounds.x = 40; }, false, false},
        {"another screen moved too (flush, no overlap)",
         [](auto& s) { s[2].bounds.y = 800, s[3].bounds.y = 800; }, true, false},
        {"overlapping the main display by an area",
         [](auto& s) { s[2].bounds.x = -1000, s[3].bounds.x = -1000; }, false, false},
        {"a screen resized", [](auto& s) { s[0].bounds.width = 1800; }, false, false},
        {"a screen gone", [](auto& s) { s.pop_back(); }, false, false},
        {"a screen appeared",
         [](auto& s) {
             // N spans y from -600 to 0 and only touches the main display's top, so the extra
             // screen itself is what must be rejected, not an overlap.
             s.push_back({9, "N", {0, -600, 800, 600}, std::nullopt, std::nullopt});
         },
         false, false},
        {"the main display changed",
         [](auto& s) { s[0].fixedReason.reset(), s[1].fixedReason = ScreenFixedReason::main; },
         false, false},
        {"mirroring ended",
         [](auto& s) {
             s[3].fixedReason.reset(), s[3].mirrorGroup.reset(), s[2].mirrorGroup.reset();
             // Q now spans x from -2560 to -1280, flush with P. Without this shift the former pair
             // would overlap, and the case would no longer isolate the lost mirroring.
             s[3].bounds.x = -2560;
         },
         false, false},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case keeps edits from accumulating.
        auto read = moved();
        c.edit(read);
        EXPECT_EQ(confirms(screenMove(), read), c.confirmsScreen) << c.name;
        EXPECT_EQ(confirms(layoutMove(), read), c.confirmsLayout) << c.name;
    }
}

TEST(ScreenArrangementConfirmation, ScreensOfOneMirrorSetMayOverlapOthersMayNot) {
    ArrangedScreen a{1, "A", {0, 0, 100, 100}, std::nullopt, 1};
    ArrangedScreen b{2, "B", {50, 50, 100, 100}, std::nullopt, 1};
    EXPECT_FALSE(overlap(a, b));
    b.mirrorGroup = 2;
    EXPECT_TRUE(overlap(a, b));
    b.mirrorGroup.reset();
    EXPECT_TRUE(overlap(a, b));
    // Sharing a border, or a corner, is no overlap.
    b.bounds = {100, 0, 100, 100};
    // With no mirror group left on b, the result rests on geometry alone: a ends at x = 100, where
    // b begins.
    EXPECT_FALSE(overlap(a, b));
    b.bounds = {100, 100, 100, 100};
    EXPECT_FALSE(overlap(a, b));
}

TEST(ScreenArrangementConfirmation, AScreenMissingFromTheReadMatchesOnlyAnOriginNotAsked) {
    auto read = moved();
    read.erase(read.begin() + 1);
    // E is gone: an origin asked for E is not reached; one for a screen never asked about is.
    EXPECT_FALSE(reachesTarget(screenMove(), read));
    Transaction other = screenMove();
    other.confirmation = confirmation::Screen{7};
    EXPECT_TRUE(reachesTarget(other, read));
    // Screen 7 is now present at an origin the transaction never asked for, so the match between
    // two absent origins no longer holds.
    EXPECT_FALSE(reachesTarget(other, [] {
        auto r = moved();
        r.push_back({7, "X", {0, -10, 10, 10}, std::nullopt, std::nullopt});
        return r;
    }()));
}

TEST(ScreenArrangementConfirmation, DerivedValuesTakeTheFirstScreenOfAKey) {
    auto screens = before();
    // Repeats key E with a different rectangle, a main marker and group 8. The first E must win
    // for bounds and size, and M, listed earlier, stays the main key.
    screens.push_back({5, "E", {0, 0, 1, 1}, ScreenFixedReason::main, 8});
    EXPECT_EQ(layoutOf(screens).at("E"), (Rect{1512, 0, 1920, 1080}));
    EXPECT_EQ(sizesOf(screens).at("E"), (std::pair{1920.0, 1080.0}));
    EXPECT_EQ(mainKey(screens), "M");
    EXPECT_EQ(mirroredKeys(screens), (std::set<std::string>{"Q"}));
    // Group 8 has a single member and still yields a set of its own.
    EXPECT_EQ(mirrorSets(screens), (std::set<std::set<std::string>>{{"P", "Q"}, {"E"}}));
    EXPECT_EQ(tabletOrigin(screens, 3), (Point{-1280, 0}));
    EXPECT_EQ(tabletOrigin(screens, std::nullopt), std::nullopt);
    // An ID that no screen carries gives the same empty result as no ID.
    EXPECT_EQ(tabletOrigin(screens, 42), std::nullopt);
}

} // namespace
} // namespace orvane
