/*
 * Pins down the tables of display modes and the choices made from them: their sizes, order and
 * exact entries, and how a display's own modes are narrowed to the listed ones. The tables are
 * shared and returned by reference, so their order is part of what callers can rely on, and the
 * last test checks that every thread sees the same one.
 */
#include "Orvane/display/ModeCandidate.hpp"

#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace orvane {
namespace {

// Builds a mode from its size in points: mode(1280, 800, 2) has 2560×1600 pixels.
RealMode mode(std::int64_t w, std::int64_t h, std::int64_t scale) {
    return {{w, h}, {w * scale, h * scale}};
}

TEST(ModeCandidate, TheFullListHasFiftyDistinctModesLandscapeFirst) {
    const auto& full = ModeCandidate::fullList();
    ASSERT_EQ(full.size(), 50u);
    EXPECT_EQ(std::set<RealMode>(full.begin(), full.end()).size(), 50u);
    EXPECT_EQ(full[0], mode(640, 400, 1));
    EXPECT_EQ(full[1], mode(640, 400, 2));
    EXPECT_EQ(full[24], mode(3200, 2000, 1));
    EXPECT_EQ(full[25], mode(400, 640, 1));
    // The first 25 entries are landscape and the next 25 portrait, so index i + 25 always falls in
    // the second half.
    for (std::size_t i = 0; i < 25; ++i) {
        EXPECT_GE(full[i].points.width, full[i].points.height);
        EXPECT_LT(full[i + 25].points.width, full[i + 25].points.height);
    }
}

// Fewer sizes than modes, as modes can share one: 640×400 at scale 2 and 1280×800 at scale 1 both
// need 1280×800 pixels. A size and its turned form have equal areas, so width decides between
// them.
TEST(ModeCandidate, BackingSizesAreSortedByAreaNarrowerFirst) {
    const auto& sizes = ModeCandidate::backingSizes();
    ASSERT_EQ(sizes.size(), 34u);
    EXPECT_EQ(sizes[0], (PixelSize{400, 640}));
    EXPECT_EQ(sizes[1], (PixelSize{640, 400}));
    EXPECT_EQ(sizes[10], (PixelSize{800, 1280}));
    EXPECT_EQ(sizes[11], (PixelSize{1280, 800}));
    EXPECT_EQ(sizes[32], (PixelSize{2400, 3840}));
    EXPECT_EQ(sizes[33], (PixelSize{3840, 2400}));
}

// Compared entry by entry, so order counts too. The halves are not mirror images: 1680×1050 comes
// at both scales, 1050×1680 at scale 2 alone.
TEST(ModeCandidate, TheAppliedChoiceListMatchesItsTable) {
    const std::vector<RealMode> expected = {
        mode(800, 500, 1),   mode(960, 600, 1),   mode(960, 600, 2),   mode(1024, 640, 1),
        mode(1024, 640, 2),  mode(1152, 720, 1),  mode(1152, 720, 2),  mode(1280, 800, 1),
        mode(1280, 800, 2),  mode(1440, 900, 1),  mode(1440, 900, 2),  mode(1600, 1000, 1),
        mode(1600, 1000, 2), mode(1680, 1050, 1), mode(1680, 1050, 2), mode(1920, 1200, 1),
        mode(1920, 1200, 2), mode(2048, 1280, 1), mode(2304, 1440, 1), mode(2560, 1600, 1),
        mode(640, 1024, 1),  mode(640, 1024, 2),  mode(720, 1152, 1),  mode(720, 1152, 2),
        mode(800, 1280, 1),  mode(800, 1280, 2),  mode(900, 1440, 1),  mode(900, 1440, 2),
        mode(1000, 1600, 1), mode(1000, 1600, 2), mode(1050, 1680, 2), mode(1200, 1920, 2),
    };
    EXPECT_EQ(ModeCandidate::appliedChoiceList(), expected);
}

TEST(ModeCandidate, ChoosingFromADisplaysModes) {
    // The 333×333 mode is in no list and must drop out. Width 1216 lies 64 from both 1152 and
    // 1280.
    const RealModes landscape{
        {mode(1152, 720, 1), mode(1280, 800, 1), mode(1280, 800, 2), mode(333, 333, 1)}};
    EXPECT_EQ(ModeCandidate::listedCandidates(landscape),
              (std::vector{mode(1152, 720, 1), mode(1280, 800, 1), mode(1280, 800, 2)}));
    // Equal distance: the smaller width wins.
    EXPECT_EQ(ModeCandidate::closestListed(false, landscape, 1216), (PixelSize{1152, 720}));
    EXPECT_EQ(ModeCandidate::closestListed(false, landscape, 5000), (PixelSize{1280, 800}));
    // A display without portrait modes gives no answer instead of a landscape one.
    EXPECT_FALSE(ModeCandidate::closestListed(true, landscape, 1216));
    EXPECT_EQ(ModeCandidate::listedMode({1280, 800}, 2, landscape), mode(1280, 800, 2));
    const RealModes plainOnly{{mode(1280, 800, 1)}};
    EXPECT_FALSE(ModeCandidate::listedMode({1280, 800}, 2, plainOnly));
    EXPECT_FALSE(ModeCandidate::closestListed(false, RealModes{}, 1000));
}

TEST(ModeCandidate, TheListsAreBuiltOnceFromAnyThread) {
    std::vector<const std::vector<PixelSize>*> seen(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // The index is copied because the loop changes it while threads run; each thread writes
        // its own, already allocated element.
        threads.emplace_back([&, i] { seen[i] = &ModeCandidate::backingSizes(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto* list : seen) {
        EXPECT_EQ(list, &ModeCandidate::backingSizes());
    }
}

} // namespace
} // namespace orvane
