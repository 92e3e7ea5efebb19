/*
 * Checks the planner that picks one video mode from a tablet's decoder list, a picture size, a
 * frame rate ceiling, a shape and a set of exclusions, together with the reason code it returns.
 * Small builders assemble the decoder data and the expected modes, and a wrapper fills in the
 * arguments a test doesn't care about. The tests pin the search order: larger sizes first, 60
 * before 30 within a size, HEVC before H.264 at the same point, then the profile, then the
 * component index. A conservative pass over class 2 decoders comes after that search, or before it
 * once more than 11,000 has passed since the origin.
 */
#include "Orvane/negotiation/VideoModePlanner.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace orvane {
namespace {

using transport::DecoderComponentCapability;
using transport::DecoderProfileCapability;
namespace Reason = VideoModePlanner::Reason;

// One bit for each size and rate. Clearing bit 0, as in 0xFFFE, takes away 60 at size 0 but leaves
// 30 there.
constexpr std::uint16_t everyPoint = 0xFFFF;
// Raw codec numbers as the capability data holds them, separate from the VideoCodec enum that
// planned modes carry.
constexpr std::uint8_t h264 = 1;
constexpr std::uint8_t hevc = 2;

// An entry is {profile, highest level, mask of wide points}, with levels written as ten times
// their number, so 52 is level 5.2. A maxBitrateBps of 0 sets no limit: the usual tablet leaves it
// at 0 and still gets the full peak of 24,000,000.
DecoderComponentCapability component(std::uint8_t index, std::uint8_t codec,
                                     std::uint8_t decoderClass,
                                     std::vector<DecoderProfileCapability> entries,
                                     std::uint32_t maxBitrateBps = 0) {
    DecoderComponentCapability c;
    c.index = index;
    c.codec = codec;
    c.decoderClass = decoderClass;
    c.maxBitrateBps = maxBitrateBps;
    c.profiles = std::move(entries);
    return c;
}

// The tall masks form one flat list over the profile entries of all components, in list order.
// Left empty, no entry has a tall point, so a tall plan finds nothing.
TabletDecoders tablet(std::vector<DecoderComponentCapability> components,
                      std::vector<std::uint16_t> tallMasks = {}) {
    TabletDecoders decoders;
    decoders.capabilities.tabletVersionCode = 7;
    decoders.capabilities.components = std::move(components);
    decoders.tallPointMasks = std::move(tallMasks);
    return decoders;
}

// One HEVC and one H.264 hardware decoder that take every point: the usual tablet.
TabletDecoders usualTablet() {
    // Three masks for three entries: the HEVC one, then H.264 high and main.
    return tablet({component(0, hevc, 1, {{16, 52, everyPoint}}),
                   component(1, h264, 1, {{3, 52, everyPoint}, {2, 52, everyPoint}})},
                  {everyPoint, everyPoint, everyPoint});
}

// The parameters aren't in the order of VideoMode's members: shape and decoderClass come last so
// that they can have defaults, and the braces put them back in place. Ladder index and frame rate
// are both plain ints, so swapping them here would still compile.
VideoMode mode(VideoCodec codec, std::uint8_t profile, std::uint8_t level, int ladderIndex,
               int frameRate, std::uint8_t componentIndex, std::int64_t average, std::int64_t peak,
               VideoShape shape = VideoShape::wide, std::uint8_t decoderClass = 1) {
    return {codec,     profile,        level,        ladderIndex, shape,
            frameRate, componentIndex, decoderClass, average,     peak};
}

// Without an origin the late rule is off whatever the clock says, so the default for now has no
// effect until a test passes an origin.
VideoModePlanner::Plan plan(const TabletDecoders& decoders, PixelSize picture = {2560, 1600},
                            int ceiling = 60, VideoShape shape = VideoShape::wide,
                            const ModeExclusions& exclusions = {},
                            std::optional<std::uint64_t> origin = std::nullopt,
                            std::uint64_t now = 100'000) {
    return VideoModePlanner::plan(decoders, picture, ceiling, shape, exclusions, origin, now);
}

// Ladder indexes are shared by both shapes: 1920 × 1200 wide and 1200 × 1920 tall are both size 2.
// HEVC needs level 5 there because 2,304,000 samples are more than level 4.1's 2,228,224, and
// level 5 allows 25,000,000 bits per second, enough for the peak.
TEST(VideoModePlannerSearch, UsualTabletGetsHevcAtTheLargestFittingSizeAt60) {
    EXPECT_EQ(plan(usualTablet()),
              (VideoModePlanner::Plan{
                  mode(VideoCodec::hevc, 16, 50, 0, 60, 0, 12'000'000, 24'000'000), Reason::best}));
    EXPECT_EQ(plan(usualTablet(), {1920, 1200}),
              (VideoModePlanner::Plan{
                  mode(VideoCodec::hevc, 16, 50, 2, 60, 0, 12'000'000, 24'000'000), Reason::best}));
    EXPECT_EQ(plan(usualTablet(), {1200, 1920}, 60, VideoShape::tall),
              (VideoModePlanner::Plan{mode(VideoCodec::hevc, 16, 50, 2, 60, 0, 12'000'000,
                                           24'000'000, VideoShape::tall),
                                      Reason::best}));
}

TEST(VideoModePlannerSearch, PictureAndRateCeilingBoundTheSearch) {
    struct Case {
        PixelSize picture;
        int ceiling;
        VideoShape shape;
        // None stands for an empty plan; the frame rate of such a case isn't looked at.
        std::optional<int> ladderIndex;
        int frameRate;
    };
    // The cases sit on both sides of each limit. The ceiling is rounded down to a rate the planner
    // knows: 59 gives 30, and 29 gives nothing. A size has to fit in both directions, so 2560 ×
    // 1599 is one row short of size 0 and falls to size 1, while 639 × 400 is one column short of
    // the smallest. A 640 × 400 picture holds no tall size, since even the smallest is 640 high.
    const std::vector<Case> cases = {
        {{2560, 1600}, 29, VideoShape::wide, std::nullopt, 0},
        {{2560, 1600}, 30, VideoShape::wide, 0, 30},
        {{2560, 1600}, 59, VideoShape::wide, 0, 30},
        {{2560, 1600}, 60, VideoShape::wide, 0, 60},
        {{2560, 1599}, 60, VideoShape::wide, 1, 60},
        {{640, 400}, 60, VideoShape::wide, 7, 60},
        {{639, 400}, 60, VideoShape::wide, std::nullopt, 0},
        {{640, 399}, 60, VideoShape::wide, std::nullopt, 0},
        {{400, 640}, 60, VideoShape::tall, 7, 60},
        {{640, 400}, 60, VideoShape::tall, std::nullopt, 0},
        {{1600, 2559}, 60, VideoShape::tall, 1, 60},
    };
    for (const auto& c : cases) {
        const auto result = plan(usualTablet(), c.picture, c.ceiling, c.shape);
        SCOPED_TRACE("picture " + c.picture.description() + " ceiling " +
                     std::to_string(c.ceiling));
        // This has to be an ASSERT: it guarantees that the expected index is set before it is
        // dereferenced below.
        ASSERT_EQ(result.mode.has_value(), c.ladderIndex.has_value());
        if (result.mode) {
            EXPECT_EQ(result.mode->ladderIndex, *c.ladderIndex);
            EXPECT_EQ(result.mode->frameRate, c.frameRate);
            EXPECT_EQ(result.mode->shape, c.shape);
            EXPECT_EQ(result.reason, Reason::best);
        } else {
            // An empty plan carries best too, so the reason alone doesn't tell success from
            // failure; the mode has to be checked.
            EXPECT_EQ(result.reason, Reason::best);
        }
    }
}

// The planned level is the lowest one that both admits the size and rate and allows the target
// peak of 24,000,000. If no level up to the entry's maximum reaches the target, the highest
// admissible one is taken.
TEST(VideoModePlannerLevels, LevelAndCeilingsFollowTheEntryAndTheComponentLimit) {
    struct Case {
        const char* name;
        DecoderComponentCapability component;
        PixelSize picture;
        int ceiling;
        std::optional<VideoMode> expected;
    };
    // Each ceiling is the smallest of its target, the level's limit and the component's limit.
    // HEVC level 4.1 allows 20,000,000, so the average keeps its 12,000,000 and only the peak is
    // cut; a component limit of 8,000,000 cuts both. Main at 960 × 600 goes from 3.2 straight to
    // 4.1, because level 4 also stops at 20,000 × 1,000 = 20,000,000.
    const std::vector<Case> cases = {
        {"high at 1920×1200: level 5's 135,000 × 1,250 reaches the peak",
         component(4, h264, 1, {{3, 51, everyPoint}}),
         {1920, 1200},
         60,
         mode(VideoCodec::h264, 3, 50, 2, 60, 4, 12'000'000, 24'000'000)},
        {"a component limit below the target lowers both ceilings",
         component(0, hevc, 1, {{16, 52, everyPoint}}, 8'000'000),
         {1920, 1200},
         60,
         mode(VideoCodec::hevc, 16, 50, 2, 60, 0, 8'000'000, 8'000'000)},
        {"no level reaches the target: the highest admissible one",
         component(0, hevc, 1, {{16, 41, everyPoint}}),
         {640, 400},
         30,
         mode(VideoCodec::hevc, 16, 41, 7, 30, 0, 12'000'000, 20'000'000)},
        {"max level 0 plans the minimum level only",
         component(0, hevc, 1, {{16, 0, everyPoint}}),
         {640, 400},
         30,
         mode(VideoCodec::hevc, 16, 30, 7, 30, 0, 6'000'000, 6'000'000)},
        // 960 × 600 at 60 needs level 3.2: 20,000 reaches 24,000,000 only at 1,250 (high).
        {"high counts 1,250 bits per unit",
         component(0, h264, 1, {{3, 51, everyPoint}}),
         {960, 600},
         60,
         mode(VideoCodec::h264, 3, 32, 6, 60, 0, 12'000'000, 24'000'000)},
        {"main counts 1,000",
         component(0, h264, 1, {{2, 51, everyPoint}}),
         {960, 600},
         60,
         mode(VideoCodec::h264, 2, 41, 6, 60, 0, 12'000'000, 24'000'000)},
        {"main capped at 3.2 peaks at 20,000,000",
         component(0, h264, 1, {{2, 32, everyPoint}}),
         {960, 600},
         60,
         mode(VideoCodec::h264, 2, 32, 6, 60, 0, 12'000'000, 20'000'000)},
        {"a max level below the minimum is never accepted",
         component(0, hevc, 1, {{16, 41, everyPoint}}),
         {2560, 1600},
         60,
         mode(VideoCodec::hevc, 16, 41, 3, 60, 0, 12'000'000, 20'000'000)},
        {"an average ceiling below 3,000,000 is refused",
         component(0, hevc, 1, {{16, 52, everyPoint}}, 2'999'999),
         {1920, 1200},
         60,
         std::nullopt},
        {"exactly 3,000,000 is enough",
         component(0, hevc, 1, {{16, 52, everyPoint}}, 3'000'000),
         {1920, 1200},
         60,
         mode(VideoCodec::hevc, 16, 50, 2, 60, 0, 3'000'000, 3'000'000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With one component and one entry, the search has no other decoder to turn to and can
        // only go down in size and rate. That is how the entry capped at 4.1 ends at size 3: sizes
        // 0 to 2 need a higher level at 60 and at 30.
        EXPECT_EQ(plan(tablet({c.component}), c.picture, c.ceiling).mode, c.expected);
    }
}

TEST(VideoModePlannerLevels, RefusedComponentLetsTheSearchMoveOn) {
    // A limit of 2,000,000 is under the 3,000,000 floor, so HEVC is refused at every point. The
    // refusal costs neither size nor rate, as H.264 takes the same point, and the reason stays
    // best.
    const auto decoders = tablet({component(0, hevc, 1, {{16, 52, everyPoint}}, 2'000'000),
                                  component(1, h264, 1, {{3, 52, everyPoint}})});
    EXPECT_EQ(plan(decoders, {1920, 1200}),
              (VideoModePlanner::Plan{
                  mode(VideoCodec::h264, 3, 50, 2, 60, 1, 12'000'000, 24'000'000), Reason::best}));
}

TEST(VideoModePlannerCandidates, OnlyKnownCodecsProfilesAndClassesArePlanned) {
    // Class 3, codec 3, H.264 profile 4 and HEVC profile 1 are never planned; class 2 only in
    // the conservative pass.
    const auto decoders = tablet({component(0, hevc, 3, {{16, 52, everyPoint}}),
                                  component(1, 3, 1, {{16, 52, everyPoint}, {3, 52, everyPoint}}),
                                  component(2, h264, 1, {{4, 52, everyPoint}}),
                                  component(3, hevc, 1, {{1, 52, everyPoint}}),
                                  component(4, h264, 2, {{1, 52, everyPoint}})});
    const auto result = plan(decoders);
    // The conservative pass stops at size 6 and 30 even though the mask allows every point.
    // Baseline counts 1,000 bits per unit, so levels 3.2 and 4 end at 20,000,000 and 4.1 is the
    // first to reach the peak.
    EXPECT_EQ(result, (VideoModePlanner::Plan{mode(VideoCodec::h264, 1, 41, 6, 30, 4, 12'000'000,
                                                   24'000'000, VideoShape::wide, 2),
                                              Reason::softwareDecoding}));

    // Without the class 2 component neither pass has a candidate, and the result is the default
    // plan.
    const auto noneLeft = tablet({component(0, hevc, 3, {{16, 52, everyPoint}}),
                                  component(2, h264, 1, {{4, 52, everyPoint}})});
    EXPECT_EQ(plan(noneLeft), VideoModePlanner::Plan{});
}

TEST(VideoModePlannerCandidates, ProfilesInOrderThenComponentsByIndex) {
    // Main before baseline, whatever the entry order; among equals the lower component index.
    const auto decoders = tablet({component(5, h264, 1, {{1, 52, everyPoint}, {2, 52, everyPoint}}),
                                  component(2, h264, 1, {{1, 52, everyPoint}})});
    const auto planned = plan(decoders).mode;
    ASSERT_TRUE(planned);
    EXPECT_EQ(planned->profile, 2);
    EXPECT_EQ(planned->componentIndex, 5);

    // The list holds 5 before 2, so taking the first match in list order would fail here.
    const auto sameProfile = tablet({component(5, hevc, 1, {{16, 52, everyPoint}}),
                                     component(2, hevc, 1, {{16, 52, everyPoint}})});
    EXPECT_EQ(plan(sameProfile).mode->componentIndex, 2);
}

TEST(VideoModePlannerCandidates, TallMasksAreCountedInTheTabletsComponentOrder) {
    // Entries: component 5 (H.264, one entry) is k = 0, component 1 (HEVC) is k = 1.
    const std::vector<DecoderComponentCapability> components = {
        component(5, h264, 1, {{3, 52, everyPoint}}), component(1, hevc, 1, {{16, 52, 0}})};
    struct Case {
        std::vector<std::uint16_t> tallMasks;
        std::optional<VideoCodec> codec;
    };
    // HEVC is preferred, but its own mask is 0, so a tall HEVC plan can only come from the tall
    // list. If k followed the component index instead of the list order, the first two rows would
    // swap their codecs.
    const std::vector<Case> cases = {
        {{0, everyPoint}, VideoCodec::hevc},
        {{everyPoint, 0}, VideoCodec::h264},
        {{everyPoint}, VideoCodec::h264}, // HEVC's entry lies beyond the list: mask 0
        {{0}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto result =
            plan(tablet(components, c.tallMasks), {1600, 2560}, 60, VideoShape::tall);
        ASSERT_EQ(result.mode.has_value(), c.codec.has_value());
        if (result.mode) {
            EXPECT_EQ(result.mode->codec, *c.codec);
            EXPECT_EQ(result.mode->shape, VideoShape::tall);
        }
    }
    // The wide shape reads the entries' own masks.
    EXPECT_EQ(plan(tablet(components, {0, everyPoint})).mode->codec, VideoCodec::h264);
}

TEST(VideoModePlannerReasons, EachReasonCode) {
    // HEVC at size 0 and 60 on component 0; the exclusions below are built from this mode.
    const auto best = *plan(usualTablet()).mode;
    // With 0xFFFE the tablet itself rules out 60 at size 0. With everyPoint it allows 60, and it
    // is then the exclusion that brings the rate down.
    const auto at30 = [](std::uint16_t mask) {
        return tablet({component(0, hevc, 1, {{16, 52, mask}})});
    };

    // Size 0 at 30 only: it comes before any smaller size at 60.
    const auto limited = plan(at30(0xFFFE));
    ASSERT_TRUE(limited.mode);
    EXPECT_EQ(limited.mode->ladderIndex, 0);
    EXPECT_EQ(limited.mode->frameRate, 30);
    // The ceiling allowed 60 and the tablet didn't. When the ceiling itself is below 60, a plan at
    // 30 counts as best.
    EXPECT_EQ(limited.reason, Reason::limitedByTablet);

    ModeExclusions decoderFailed;
    // An exclusion covers one point on one component, not the whole codec. HEVC drops out at size
    // 0 and 60, and H.264 takes that point before a lower rate is tried.
    decoderFailed.decoder.insert(decoderExclusion(best, best.componentIndex));
    const auto afterDecoder =
        plan(usualTablet(), {2560, 1600}, 60, VideoShape::wide, decoderFailed);
    ASSERT_TRUE(afterDecoder.mode);
    EXPECT_EQ(afterDecoder.mode->codec, VideoCodec::h264);
    EXPECT_EQ(afterDecoder.reason, Reason::afterDecoderProblem);

    // Reason 2 wins over 1: the plan is also at a lower rate.
    ModeExclusions onlyHevcFailed;
    onlyHevcFailed.decoder.insert(decoderExclusion(best, 0));
    const auto lowerAndExcluded =
        plan(at30(everyPoint), {2560, 1600}, 60, VideoShape::wide, onlyHevcFailed);
    ASSERT_TRUE(lowerAndExcluded.mode);
    EXPECT_EQ(lowerAndExcluded.mode->frameRate, 30);
    EXPECT_EQ(lowerAndExcluded.reason, Reason::afterDecoderProblem);

    ModeExclusions encoderFailed;
    encoderFailed.encoder.insert(encoderExclusion(best));
    const auto byMac = plan(usualTablet(), {2560, 1600}, 60, VideoShape::wide, encoderFailed);
    ASSERT_TRUE(byMac.mode);
    EXPECT_EQ(byMac.mode->codec, VideoCodec::h264);
    EXPECT_EQ(byMac.reason, Reason::limitedByMac);

    // Decoder exclusions that did not change the plan leave the encoder's reason to show.
    ModeExclusions both = encoderFailed;
    // The search settles at size 0 and never gets to size 5, so this exclusion is never met.
    auto elsewhere = best;
    elsewhere.ladderIndex = 5;
    both.decoder.insert(decoderExclusion(elsewhere, 0));
    EXPECT_EQ(plan(usualTablet(), {2560, 1600}, 60, VideoShape::wide, both).reason,
              Reason::limitedByMac);
    both.encoder.clear();
    EXPECT_EQ(plan(usualTablet(), {2560, 1600}, 60, VideoShape::wide, both),
              (VideoModePlanner::Plan{best, Reason::best}));

    // High counts 1,250 bits per unit, so level 3.2 gives 25,000,000 and is enough, where baseline
    // had to go up to 4.1.
    const auto software = plan(tablet({component(3, h264, 2, {{3, 52, everyPoint}})}));
    EXPECT_EQ(software, (VideoModePlanner::Plan{mode(VideoCodec::h264, 3, 32, 6, 30, 3, 12'000'000,
                                                     24'000'000, VideoShape::wide, 2),
                                                Reason::softwareDecoding}));
}

TEST(VideoModePlannerLate, ConservativePassFirstOnceElevenSecondsHavePassed) {
    auto decoders = usualTablet();
    // Both passes can now succeed, so the reason shows which of them ran first.
    decoders.capabilities.components.push_back(component(9, h264, 2, {{3, 52, everyPoint}}));
    const std::uint64_t origin = 50'000;
    struct Case {
        std::optional<std::uint64_t> origin;
        std::uint64_t now;
        std::uint8_t reason;
    };
    // The limit is strict: at 11,000 after the origin the normal pass still comes first, at 11,001
    // it doesn't. Being late costs quality, from size 0 at 60 down to size 6 at 30.
    const std::vector<Case> cases = {
        {std::nullopt, 1'000'000, Reason::best},
        {origin, origin + 11'000, Reason::best},
        {origin, origin + 11'001, Reason::softwareDecoding},
        {origin, origin + 60'000, Reason::softwareDecoding},
        // A clock reading before the origin is early, not wrapped into late.
        {origin, origin - 1'000, Reason::best},
        {origin, 0, Reason::best},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        const auto result = plan(decoders, {2560, 1600}, 60, VideoShape::wide, {}, c.origin, c.now);
        ASSERT_TRUE(result.mode);
        EXPECT_EQ(result.reason, c.reason);
        if (c.reason == Reason::softwareDecoding) {
            EXPECT_EQ(result.mode->ladderIndex, 6);
            EXPECT_EQ(result.mode->frameRate, 30);
            EXPECT_EQ(result.mode->componentIndex, 9);
        }
    }

    // Late without a class-2 decoder: the normal pass, with its own reason.
    ModeExclusions encoderFailed;
    encoderFailed.encoder.insert(encoderExclusion(*plan(usualTablet()).mode));
    const auto late = plan(usualTablet(), {2560, 1600}, 60, VideoShape::wide, encoderFailed, origin,
                           origin + 20'000);
    ASSERT_TRUE(late.mode);
    EXPECT_EQ(late.mode->decoderClass, 1);
    EXPECT_EQ(late.reason, Reason::limitedByMac);

    // The conservative pass only offers 960 × 600 and 640 × 400 at 30 of the search.
    EXPECT_EQ(plan(decoders, {2560, 1600}, 60, VideoShape::wide, {}, origin, origin + 20'000)
                  .mode->ladderIndex,
              6);
    // A width of 800 can't hold 960, so the smaller of the two sizes is left.
    EXPECT_EQ(plan(decoders, {800, 500}, 60, VideoShape::wide, {}, origin, origin + 20'000)
                  .mode->ladderIndex,
              7);
    // Even the conservative pass needs a ceiling of at least 30, and falling back to the normal
    // pass finds nothing at 29 either.
    const auto noConservativeRate =
        plan(decoders, {2560, 1600}, 29, VideoShape::wide, {}, origin, origin + 20'000);
    EXPECT_EQ(noConservativeRate, VideoModePlanner::Plan{});
}

} // namespace
} // namespace orvane
