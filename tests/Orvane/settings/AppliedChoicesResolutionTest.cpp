/*
 * Checks how a tablet's stored display choices become a concrete rotation, picture size and
 * display mode. Small builders assemble a request in which nothing stands in the way of a choice,
 * and each resolver test then changes the few fields it is about before calling the negotiated or
 * the legacy resolver. Tables pair inputs with expected results. Smaller tests cover the automatic
 * text width, the density measurement of a screen and the resolution seeded from a snapshot's
 * pixels.
 */
#include "Orvane/settings/AppliedChoicesResolution.hpp"

#include "Orvane/display/ModeCandidate.hpp"
#include "Orvane/settings/MoveOverSnapshotter.hpp"
#include "Orvane/shared/ScreenMeasurement.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using transport::DecoderComponentCapability;
using transport::DisplaySection;
using transport::WireRotation;
namespace Resolution = AppliedChoicesResolution;

// All sixteen bits are set, so a decoder's mask excludes no size or rate, and all eight ladder
// steps, 0 to 7, are offered.
constexpr std::uint16_t everyPoint = 0xFFFF;

DecoderComponentCapability component(std::uint8_t index, std::uint8_t codec,
                                     std::uint8_t decoderClass, std::uint8_t profile,
                                     std::uint16_t mask) {
    DecoderComponentCapability c;
    c.index = index;
    c.codec = codec;
    c.decoderClass = decoderClass;
    c.profiles = {{profile, 52, mask}};
    return c;
}

// An HEVC and an H.264 decoder that play every ladder size at 60, wide and tall.
TabletDecoders usualDecoders() {
    TabletDecoders decoders;
    decoders.capabilities.components = {component(0, 2, 1, 16, everyPoint),
                                        component(1, 1, 1, 3, everyPoint)};
    // One tall mask for each component above; the masks inside the profiles are separate, so a new
    // component needs an entry in both places.
    decoders.tallPointMasks = {everyPoint, everyPoint};
    return decoders;
}

// Plays nothing tall.
TabletDecoders wideOnlyDecoders() {
    TabletDecoders decoders = usualDecoders();
    decoders.tallPointMasks = {0, 0};
    return decoders;
}

RealModes allModes() {
    RealModes modes;
    for (const RealMode& mode : ModeCandidate::fullList()) {
        modes.listed.insert(mode);
    }
    return modes;
}

// The defaults block nothing: an open rotation channel, an existing tall plan and every candidate
// mode. A test that expects a fallback therefore has to bring its own cause.
AppliedChoicesRequest negotiatedRequest(TabletDisplayChoices choices,
                                        TabletDecoders decoders = usualDecoders(),
                                        int ceiling = 60) {
    // Filled by position, so this has to follow the field order of AppliedChoicesRequest.
    return {std::move(choices),      NegotiatedVideoPath{std::move(decoders), ceiling},
            RotationChannel::open(), true,
            AutomaticPoints{},       allModes()};
}

TabletDisplayChoices withRotation(WireRotation rotation) {
    TabletDisplayChoices choices;
    choices.rotation = rotation;
    return choices;
}

const RealMode hiDPI1280{{1280, 800}, {2560, 1600}};
const RealMode portraitHiDPI800{{800, 1280}, {1600, 2560}};

// The target is the glass in millimetres times the points per millimetre. In the first row 2400
// tenths are 240 mm, and 240 × 5 = 1200 points; upright it is 150 × 5 = 750. Missing density,
// missing glass, a zero side or a diagonal unlike a tablet's gives 1280 and 800 instead.
TEST(AutomaticPointsTest, MatchesTheGlassAtTheScreensDensityOrFallsBack) {
    const auto glass = [](std::uint16_t longSide, std::uint16_t shortSide) {
        DisplaySection section;
        section.glassLongTenthMm = longSide;
        section.glassShortTenthMm = shortSide;
        return section;
    };
    struct Case {
        std::optional<double> density;
        std::optional<DisplaySection> glass;
        double landscape;
        double portrait;
    };
    const std::vector<Case> cases{
        {5.0, glass(2400, 1500), 1200, 750},
        // 150 × 70 mm is about 6.5 inches across: a phone, not a tablet.
        {5.0, glass(1500, 700), 1280, 800},
        // About 20.3 inches.
        {5.0, glass(4400, 2700), 1280, 800},
        {5.0, glass(2400, 0), 1280, 800},
        {std::nullopt, glass(2400, 1500), 1280, 800},
        {5.0, std::nullopt, 1280, 800},
    };
    for (const Case& c : cases) {
        const AutomaticPoints points{c.density, c.glass, {1280, 800}};
        EXPECT_DOUBLE_EQ(points.targetWidth(false), c.landscape);
        EXPECT_DOUBLE_EQ(points.targetWidth(true), c.portrait);
    }
}

TEST(ScreenMeasurementTest, OnlyOneScreenIsMeasured) {
    const std::vector<ScreenMeasurement> screens{{2, 1500, 300}, {1, 1512, 302}, {3, 1000, 0}};
    EXPECT_DOUBLE_EQ(*ScreenMeasurement::pointsPerMillimetre(2, screens, 9), 5.0);
    // The tablet is the main display: the first other one is measured.
    EXPECT_DOUBLE_EQ(*ScreenMeasurement::pointsPerMillimetre(1, screens, 1), 5.0);
    // Zero millimetres gives no density instead of a division by zero, and the measurable screens
    // 1 and 2 do not step in.
    EXPECT_EQ(ScreenMeasurement::pointsPerMillimetre(3, screens, std::nullopt), std::nullopt);
    EXPECT_EQ(ScreenMeasurement::pointsPerMillimetre(7, screens, std::nullopt), std::nullopt);
}

// The expected pair is the rotation to apply and whether the stored one counts as not applied. A
// channel closed for lack of a display section drops the rotation without raising the flag, even
// on a legacy path; the other obstacles in the table raise it. A stored standard rotation loses
// nothing, so the last row stays unflagged.
TEST(AppliedChoicesRotationTest, AppliesAStoredRotationOnlyWhereTheTabletCanShowIt) {
    using Closure = RotationChannel::Closure;
    struct Case {
        WireRotation stored;
        RotationChannel channel;
        bool legacy;
        bool tallPlanExists;
        TabletDecoders decoders;
        Resolution::Rotation expected;
    };
    const std::vector<Case> cases{
        {WireRotation::rotated180,
         RotationChannel::open(),
         false,
         true,
         usualDecoders(),
         {WireRotation::rotated180, false}},
        {WireRotation::rotated90,
         RotationChannel::open(),
         false,
         true,
         usualDecoders(),
         {WireRotation::rotated90, false}},
        // The planner found a tall mode under exclusions, but none exists without them.
        {WireRotation::rotated90,
         RotationChannel::open(),
         false,
         true,
         wideOnlyDecoders(),
         {WireRotation::standard, true}},
        {WireRotation::rotated270,
         RotationChannel::open(),
         false,
         false,
         usualDecoders(),
         {WireRotation::standard, true}},
        {WireRotation::rotated270,
         RotationChannel::closed(Closure::noDisplaySection),
         false,
         true,
         usualDecoders(),
         {WireRotation::standard, false}},
        {WireRotation::rotated270,
         RotationChannel::closed(Closure::notNegotiated),
         false,
         true,
         usualDecoders(),
         {WireRotation::standard, true}},
        {WireRotation::rotated180,
         RotationChannel::open(),
         true,
         true,
         usualDecoders(),
         {WireRotation::standard, true}},
        {WireRotation::rotated180,
         RotationChannel::closed(Closure::noDisplaySection),
         true,
         true,
         usualDecoders(),
         {WireRotation::standard, false}},
        {WireRotation::standard,
         RotationChannel::closed(Closure::notNegotiated),
         true,
         true,
         usualDecoders(),
         {WireRotation::standard, false}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        AppliedChoicesRequest request = negotiatedRequest(withRotation(c.stored), c.decoders);
        request.rotationChannel = c.channel;
        request.tallPlanExists = c.tallPlanExists;
        if (c.legacy) {
            // Replaces the whole video path, so the decoders of a legacy row never reach the
            // resolver.
            request.video = LegacyVideoPath{EncoderSessionMode::hardware};
        }
        EXPECT_EQ(Resolution::resolveRotation(request), c.expected) << "case " << i;
    }
}

// The whole result is compared, so this also checks that the stored position passes through
// unchanged as the origin.
TEST(AppliedChoicesNegotiatedTest, AQuarterTurnGivesAPortraitPictureAndMode) {
    TabletDisplayChoices choices = withRotation(WireRotation::rotated90);
    choices.textSize = ScaledTextSize{150};
    choices.position = AnchoredPosition{"MAIN", ScreenEdge::right, 0};
    const auto applied = Resolution::resolveNegotiated(negotiatedRequest(choices));
    ASSERT_TRUE(applied);
    // 1600 pixels across at 150 % asks for 1067 points: 1050 × 1680 is the closest portrait
    // size, and its HiDPI form stays below the picture's 1600 pixels.
    EXPECT_EQ(*applied, (AppliedChoices{WireRotation::rotated90,
                                        {1600, 2560},
                                        {{1050, 1680}, {2100, 3360}},
                                        choices.position,
                                        false,
                                        {0, 1, 2, 3, 4, 5, 6, 7}}));
}

TEST(AppliedChoicesNegotiatedTest, WithoutATallModeTheRotationFallsBackToLandscape) {
    const auto applied = Resolution::resolveNegotiated(
        negotiatedRequest(withRotation(WireRotation::rotated90), wideOnlyDecoders()));
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->rotation, WireRotation::standard);
    EXPECT_TRUE(applied->couldNotApply);
    // The extra parentheses keep the preprocessor from taking the comma inside the braces as a
    // separator of macro arguments.
    EXPECT_EQ(applied->picture, (PixelSize{2560, 1600}));
    EXPECT_EQ(applied->mode, hiDPI1280);
}

// For a scaled text size the HiDPI mode needs a width in points strictly below the picture's
// pixels: 1280 < 2560 passes, 1280 < 1280 does not. A pinned mode skips this test, so the plain
// 1440 × 900 is kept although 1440 is below 2560.
TEST(AppliedChoicesNegotiatedTest, PictureAndModeFollowTheStoredResolutionAndTextSize) {
    struct Case {
        ResolutionChoice resolution;
        TextSizeChoice textSize;
        PixelSize picture;
        RealMode mode;
    };
    const std::vector<Case> cases{
        // 2560 at 200 % is 1280 points; the HiDPI 1280 is below the picture's 2560 pixels.
        {AutomaticResolution{}, ScaledTextSize{200}, {2560, 1600}, hiDPI1280},
        {LadderResolution{2}, ScaledTextSize{100}, {1920, 1200}, {{1920, 1200}, {1920, 1200}}},
        // At 1280 pixels the HiDPI 1280 would reach the picture's width: the plain one.
        {LadderResolution{5}, ScaledTextSize{100}, {1280, 800}, {{1280, 800}, {1280, 800}}},
        // Legacy pixels mean nothing to a negotiated tablet.
        {LegacyPixelsResolution{{1280, 800}}, AutomaticTextSize{}, {2560, 1600}, hiDPI1280},
        // A pinned mode that is listed is taken as it is, turned to the orientation.
        {AutomaticResolution{},
         PinnedTextSize{portraitHiDPI800},
         {2560, 1600},
         {{1280, 800}, {2560, 1600}}},
        {AutomaticResolution{},
         PinnedTextSize{{{1440, 900}, {1440, 900}}},
         {2560, 1600},
         {{1440, 900}, {1440, 900}}},
        // Not listed: the closest listed width.
        {AutomaticResolution{},
         PinnedTextSize{{{1470, 956}, {2940, 1912}}},
         {2560, 1600},
         {{1440, 900}, {2880, 1800}}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        TabletDisplayChoices choices;
        choices.resolution = cases[i].resolution;
        choices.textSize = cases[i].textSize;
        const auto applied = Resolution::resolveNegotiated(negotiatedRequest(choices));
        ASSERT_TRUE(applied) << "case " << i;
        EXPECT_EQ(applied->picture, cases[i].picture) << "case " << i;
        EXPECT_EQ(applied->mode, cases[i].mode) << "case " << i;
        // Ignored legacy pixels and an unlisted pinned mode replaced by its neighbour do not count
        // as choices that failed.
        EXPECT_FALSE(applied->couldNotApply) << "case " << i;
    }
}

// Step 5 is 1280 × 800, which this decoder cannot play. The automatic picture takes over with 960
// × 600, the larger of the two sizes offered.
TEST(AppliedChoicesNegotiatedTest, ALadderStepTheDecodersCannotTakeFallsBackToTheAutomaticPicture) {
    // Only a class-2 H.264 decoder that plays 960 × 600 and 640 × 400 at 30.
    TabletDecoders decoders;
    // Bits 14 and 15 are ladder steps 6 and 7 at 30, which a ceiling of 60 still admits.
    decoders.capabilities.components = {component(0, 1, 2, 1, (1U << 14) | (1U << 15))};
    EXPECT_THAT(Resolution::offeredLadder(decoders, 60, false), ElementsAre(6, 7));
    EXPECT_THAT(Resolution::offeredLadder(usualDecoders(), 60, true),
                ElementsAre(0, 1, 2, 3, 4, 5, 6, 7));

    TabletDisplayChoices choices;
    choices.resolution = LadderResolution{5};
    const auto applied = Resolution::resolveNegotiated(negotiatedRequest(choices, decoders));
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->picture, (PixelSize{960, 600}));
    EXPECT_THAT(applied->offeredLadderIndices, ElementsAre(6, 7));
}

// A ceiling of 29 lies below the lowest usable rate, so full decoder masks do not help: there is
// no picture, no ladder step and no result.
TEST(AppliedChoicesNegotiatedTest, NothingToApplyWithoutRatesOrListedModes) {
    EXPECT_EQ(Resolution::resolveNegotiated(negotiatedRequest({}, usualDecoders(), 29)),
              std::nullopt);
    EXPECT_EQ(Resolution::automaticPicture(usualDecoders(), 29, false), std::nullopt);
    EXPECT_THAT(Resolution::offeredLadder(usualDecoders(), 29, false), IsEmpty());

    AppliedChoicesRequest onlyPortrait = negotiatedRequest({});
    // The request is landscape, and a listed portrait mode is not turned to fit as a pinned one
    // would be, so no mode remains.
    onlyPortrait.modes = RealModes{{portraitHiDPI800}};
    EXPECT_EQ(Resolution::resolveNegotiated(onlyPortrait), std::nullopt);
}

// Fitting 2960 × 1848 to a width of 1920 gives about 1198.7 rows, which ends as 1198. Ladder step
// 2, 1920 × 1200, is taller than that and is not among the offered steps. The legacy path cannot
// apply the quarter turn, hence the standard rotation and the raised flag.
TEST(AppliedChoicesLegacyTest, ASoftwareEncoderFitsTheDisplayIntoItsBox) {
    const RealMode large{{1480, 924}, {2960, 1848}};
    TabletDisplayChoices choices = withRotation(WireRotation::rotated90);
    choices.textSize = PinnedTextSize{large};
    AppliedChoicesRequest request = negotiatedRequest(choices);
    request.video = LegacyVideoPath{EncoderSessionMode::software};
    // A pinned mode is taken as it is only when listed, so it has to join the list before the
    // resolver runs.
    request.modes.listed.insert(large);
    const auto applied = Resolution::resolveLegacy(request, EncoderSessionMode::software);
    ASSERT_TRUE(applied);
    EXPECT_EQ(
        *applied,
        (AppliedChoices{
            WireRotation::standard, {1920, 1198}, large, FreshPosition{}, true, {3, 4, 5, 6, 7}}));
    // The request still holds the software path; the argument alone decides that the picture keeps
    // its full size.
    EXPECT_EQ(Resolution::resolveLegacy(request, EncoderSessionMode::hardware)->picture,
              (PixelSize{2960, 1848}));
}

// Here a stored resolution fixes the picture, and without one the picture comes from the mode's
// backing pixels. Step 5 and the 1024 stored pixels at 100 % ask for as many points as the picture
// has pixels, which rules out HiDPI. Unlike on the negotiated path, stored legacy pixels count.
TEST(AppliedChoicesLegacyTest, ModeAndPictureFollowTheStoredResolution) {
    struct Case {
        EncoderSessionMode session;
        ResolutionChoice resolution;
        TextSizeChoice textSize;
        RealMode mode;
        PixelSize picture;
    };
    const std::vector<Case> cases{
        // Automatic text: 1280 points; the HiDPI mode's own 2560 pixels stay above 1280.
        {EncoderSessionMode::hardware,
         AutomaticResolution{},
         AutomaticTextSize{},
         hiDPI1280,
         {2560, 1600}},
        // A software encoder would shrink 2560 to 1920; still above 1280.
        {EncoderSessionMode::software,
         AutomaticResolution{},
         AutomaticTextSize{},
         hiDPI1280,
         {1920, 1200}},
        {EncoderSessionMode::hardware,
         LadderResolution{5},
         ScaledTextSize{100},
         {{1280, 800}, {1280, 800}},
         {1280, 800}},
        {EncoderSessionMode::hardware,
         LegacyPixelsResolution{{1024, 640}},
         ScaledTextSize{100},
         {{1024, 640}, {1024, 640}},
         {1024, 640}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        TabletDisplayChoices choices;
        choices.resolution = cases[i].resolution;
        choices.textSize = cases[i].textSize;
        AppliedChoicesRequest request = negotiatedRequest(choices);
        request.video = LegacyVideoPath{cases[i].session};
        const auto applied = Resolution::resolveLegacy(request, cases[i].session);
        ASSERT_TRUE(applied) << "case " << i;
        EXPECT_EQ(applied->mode, cases[i].mode) << "case " << i;
        EXPECT_EQ(applied->picture, cases[i].picture) << "case " << i;
    }
}

// A negotiated tablet is given a ladder step, a legacy one the pixels themselves. 600 × 400 is
// narrower than the smallest step, 640 × 400, so no step fits and the choice is automatic; at a
// ceiling of 29 no step is offered at all. The software path shrinks the pixels just as the legacy
// resolver does.
TEST(SeededResolutionTest, FitsTheSnapshotsPixelsToTheTablet) {
    const TabletVideoPath usual = NegotiatedVideoPath{usualDecoders(), 60};
    EXPECT_EQ(MoveOverSnapshotter::seededResolution({2560, 1600}, usual),
              ResolutionChoice{LadderResolution{0}});
    EXPECT_EQ(MoveOverSnapshotter::seededResolution({1920, 1200}, usual),
              ResolutionChoice{LadderResolution{2}});
    EXPECT_EQ(MoveOverSnapshotter::seededResolution({600, 400}, usual),
              ResolutionChoice{AutomaticResolution{}});
    EXPECT_EQ(MoveOverSnapshotter::seededResolution({2560, 1600},
                                                    NegotiatedVideoPath{usualDecoders(), 29}),
              ResolutionChoice{AutomaticResolution{}});
    EXPECT_EQ(MoveOverSnapshotter::seededResolution({2960, 1848},
                                                    LegacyVideoPath{EncoderSessionMode::software}),
              (ResolutionChoice{LegacyPixelsResolution{{1920, 1198}}}));
    EXPECT_EQ(MoveOverSnapshotter::seededResolution({2960, 1848},
                                                    LegacyVideoPath{EncoderSessionMode::hardware}),
              (ResolutionChoice{LegacyPixelsResolution{{2960, 1848}}}));
}

} // namespace
} // namespace orvane
