#include "Orvane/settings/OriginResolution.hpp"

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>

namespace orvane {
namespace {

const std::string mainKey = "37D8832A-2D66-02CA-B9F7-8F30A301B230";
const std::string sideKey = "9F1B2C3D-4E5F-4A6B-8C7D-0E1F2A3B4C5D";

AnchorScreen screen(const std::string& key, double x, double y, double w, double h) {
    return {key, {x, y, w, h}, std::nullopt};
}

TEST(OriginResolutionTest, AnchoredOffsetsAreClampedToOnePointOfContact) {
    const std::vector<AnchorScreen> screens{screen(mainKey, 0, 0, 1512, 982)};
    constexpr auto huge = std::numeric_limits<std::int64_t>::max();
    constexpr auto tiny = std::numeric_limits<std::int64_t>::min();
    struct Row {
        ScreenEdge edge;
        std::int64_t offset;
        Point origin;
    };
    const Row rows[] = {
        {ScreenEdge::top, 100, {100, -800}},      {ScreenEdge::top, 9999, {1511, -800}},
        {ScreenEdge::top, -5000, {-1199, -800}},  {ScreenEdge::top, huge, {1511, -800}},
        {ScreenEdge::bottom, tiny, {-1199, 982}}, {ScreenEdge::right, 40, {1512, 40}},
        {ScreenEdge::right, 5000, {1512, 981}},   {ScreenEdge::right, -5000, {1512, -799}},
        {ScreenEdge::left, huge, {-1200, 981}},   {ScreenEdge::left, 0, {-1200, 0}},
    };
    for (const auto& row : rows) {
        const auto resolved =
            resolveOrigin(AnchoredPosition{mainKey, row.edge, row.offset}, 1200, 800, screens);
        EXPECT_EQ(resolved, (ResolvedOrigin{row.origin, OriginSource::placed}))
            << screenEdgeText(row.edge) << " " << row.offset;
    }
}

TEST(OriginResolutionTest, WhatIsNotPlacedSaysWhy) {
    const std::vector<AnchorScreen> screens{screen(mainKey, 0, 0, 1512, 982),
                                            screen(sideKey, 1512, 0, 1000, 800)};
    const AnchoredPosition gone{"00000000-0000-0000-0000-000000000000", ScreenEdge::top, 10};
    EXPECT_EQ(resolveOrigin(FreshPosition{}, 1200, 800, {}), std::nullopt);
    EXPECT_EQ(resolveOrigin(gone, 1200, 800, {}), std::nullopt);
    EXPECT_EQ(resolveOrigin(FreshPosition{}, 1200, 800, screens),
              (ResolvedOrigin{{-1200, 0}, OriginSource::fallback}));
    EXPECT_EQ(resolveOrigin(gone, 1200, 800, screens),
              (ResolvedOrigin{{-1200, 0}, OriginSource::anchorMissing}));
    // Keys are matched exactly, case included.
    auto lower = AnchoredPosition{"37d8832a-2d66-02ca-b9f7-8f30a301b230", ScreenEdge::top, 0};
    EXPECT_EQ(resolveOrigin(lower, 1200, 800, screens)->source, OriginSource::anchorMissing);
}

TEST(OriginResolutionTest, AnOccupiedFlushSpotMovesToTheNearestFreeOne) {
    // The spot right of the first screen is the second screen's: the nearest free spot is on
    // the second screen's top edge, right above where the tablet would have gone.
    const std::vector<AnchorScreen> screens{screen(mainKey, 0, 0, 1000, 800),
                                            screen(sideKey, 1000, 0, 1000, 800)};
    EXPECT_EQ(resolveOrigin(AnchoredPosition{mainKey, ScreenEdge::right, 0}, 500, 400, screens),
              (ResolvedOrigin{{1000, -400}, OriginSource::placed}));
}

TEST(OriginResolutionTest, FallbackStepsLeftPastOverlappedScreens) {
    struct Row {
        std::string name;
        std::vector<AnchorScreen> screens;
        Point origin;
    };
    const Row rows[] = {
        {"one screen", {screen(mainKey, 0, 0, 1000, 800)}, {-500, 0}},
        {"second directly left",
         {screen(mainKey, 0, 0, 1000, 800), screen(sideKey, -1000, 0, 1000, 800)},
         {-1500, 0}},
        {"second only touches",
         {screen(mainKey, 0, 0, 1000, 800), screen(sideKey, -1500, 0, 1000, 800)},
         {-500, 0}},
        {"second only touches from above",
         {screen(mainKey, 0, 400, 1000, 800), screen(sideKey, -1000, 0, 1000, 400)},
         {-500, 400}},
        {"the first screen is the reference",
         {screen(mainKey, 200, 100, 1000, 800), screen(sideKey, -2000, 0, 1000, 800)},
         {-300, 100}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(fallbackOrigin(500, 300, row.screens), row.origin) << row.name;
    }
}

TEST(OriginResolutionTest, TouchingIsNotOverlapping) {
    const std::vector<AnchorScreen> screens{screen(mainKey, 0, 0, 100, 100),
                                            screen(sideKey, 100, 0, 100, 100)};
    struct Row {
        Rect rect;
        std::optional<std::string> first;
    };
    const Row rows[] = {
        {{100, 0, 50, 50}, sideKey},
        {{99, 0, 50, 50}, mainKey},
        {{-50, 0, 50, 50}, std::nullopt},
        {{0, 100, 200, 50}, std::nullopt},
        {{199.5, 99.5, 1, 1}, sideKey},
        {{50, 50, 0, 10}, std::nullopt},
        {{std::nan(""), 0, 50, 50}, std::nullopt},
    };
    for (const auto& row : rows) {
        const auto found = AnchorScreen::firstOverlapping(screens, row.rect);
        EXPECT_EQ(found ? std::optional(found->key) : std::nullopt, row.first)
            << row.rect.x << "," << row.rect.y;
    }
}

} // namespace
} // namespace orvane
