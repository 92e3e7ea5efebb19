/*
 * Exercises PanelStateModel::derive, which turns a list of Mac screens, an optional tablet
 * placement, a connection, a tablet-drag flag and the id of a dragged screen into the states,
 * hint, header and flags the panel shows. Inputs come from the constant screens and the two
 * helpers below, and a test changes its own copy to vary one condition at a time. The last test is
 * separate and ties the settings colours to the brand palette.
 */
#include "Orvane/ui-settings/PanelStateModel.hpp"

#include "Orvane/ui-settings/SettingsPalette.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using S = PanelDesignState;
using transport::WireRotation;

// The rectangles matter: the side screen starts at x 1512, exactly where this one ends, while the
// mirrored one repeats this one's bounds and refers to its id 1. Only the side screen has no fixed
// reason, so it is the only one that counts as movable.
const MacScreen mainScreen{1, "M", "Built-in", Rect{0, 0, 1512, 982}, true, ScreenFixedReason::main,
                           {}};
const MacScreen sideScreen{2, "S", "Monitor", Rect{1512, 0, 1920, 1080}, false, {}, {}};
const MacScreen mirroredScreen{
    3, "R", "Copy", Rect{0, 0, 1512, 982}, false, ScreenFixedReason::mirrored, 1};

// The baseline picture, 2560 by 1600, equals the second size of the mode, so a tablet from here
// raises no size warning until a test changes one of them.
PanelTablet tabletWith(RotationChannel channel, WireRotation applied = WireRotation::standard) {
    PanelTablet tablet;
    tablet.name = "Tab S9";
    tablet.rotationChannel = channel;
    tablet.applied.rotation = applied;
    tablet.applied.picture = {2560, 1600};
    tablet.applied.mode = RealMode{{1280, 800}, {2560, 1600}};
    return tablet;
}

PanelConnection connected(PanelTablet tablet) {
    return PanelConnected{std::move(tablet)};
}

TEST(PanelState, WithoutTablet) {
    auto model = PanelStateModel::derive({mainScreen}, std::nullopt, PanelNoTablet{}, false, {});
    EXPECT_EQ(model.states, (std::set<S>{S::noTablet}));
    EXPECT_EQ(model.hint, PanelHint{HintNoTablet{}});
    EXPECT_EQ(model.header, PanelHeader{});
    EXPECT_FALSE(model.controlsEnabled);
    EXPECT_FALSE(model.isRotationEnabled);
    EXPECT_EQ(model.shownRotation, WireRotation::standard);

    // Placed directly right of the side screen, at x 1512 + 1920 = 3432. With three screens the
    // expected state is still twoMacScreens, so that state covers more than exactly two.
    MacScreen third = sideScreen;
    third.displayID = 4;
    third.key = "T";
    third.bounds.x += 1920;
    model = PanelStateModel::derive({mainScreen, sideScreen, third}, std::nullopt,
                                    PanelNotSharing{}, false, 2u);
    EXPECT_EQ(model.states, (std::set<S>{S::noTablet, S::twoMacScreens}));
    // Even without a tablet, a dragged screen (2 is the side screen's id) takes the hint over from
    // HintNoTablet, while the noTablet state stays.
    EXPECT_EQ(model.hint, PanelHint{HintDraggingScreen{}});
}

TEST(PanelState, RotationFollowsTheChannel) {
    auto older = PanelStateModel::derive(
        {mainScreen}, std::nullopt,
        connected(tabletWith(RotationChannel::closed(RotationChannel::Closure::noDisplaySection))),
        false, {});
    EXPECT_FALSE(older.isRotationEnabled);
    EXPECT_EQ(older.rotationSecondLine, RotationSecondLine::updateTablet);
    EXPECT_TRUE(older.states.contains(S::olderTabletApp));
    // The applied rotation is standard here, yet that state must be absent when the channel is
    // closed for this reason. Only rotation is locked; the other controls stay enabled.
    EXPECT_FALSE(older.states.contains(S::standard));
    EXPECT_TRUE(older.controlsEnabled);
    EXPECT_EQ(older.header, PanelHeader{"Tab S9"});

    // A closed channel does not by itself disable rotation: the closure reason decides.
    auto notNegotiated = PanelStateModel::derive(
        {mainScreen}, std::nullopt,
        connected(tabletWith(RotationChannel::closed(RotationChannel::Closure::notNegotiated))),
        false, {});
    EXPECT_TRUE(notNegotiated.isRotationEnabled);
    EXPECT_TRUE(notNegotiated.states.contains(S::standard));
    EXPECT_EQ(notNegotiated.rotationSecondLine, RotationSecondLine::whichWay);

    // The shown rotation is what is applied.
    auto turned = tabletWith(RotationChannel::open(), WireRotation::rotated90);
    // The choice differs from the applied value on purpose, so a model that read the choice would
    // show rotated180 and fail.
    turned.choices.rotation = WireRotation::rotated180;
    turned.applied.mode = RealMode{{800, 1280}, {1600, 2560}};
    const auto model =
        PanelStateModel::derive({mainScreen}, std::nullopt, connected(turned), false, {});
    EXPECT_EQ(model.shownRotation, WireRotation::rotated90);
    EXPECT_TRUE(model.states.contains(S::rotatedTall));
    EXPECT_FALSE(model.states.contains(S::standard));
}

TEST(PanelState, Hints) {
    const auto tablet = connected(tabletWith(RotationChannel::open()));
    // The tablet drag wins.
    EXPECT_EQ(
        PanelStateModel::derive({mainScreen, sideScreen}, std::nullopt, tablet, true, {}).hint,
        PanelHint{HintDragging{}});
    EXPECT_EQ(
        PanelStateModel::derive({mainScreen, sideScreen}, std::nullopt, tablet, false, {}).hint,
        PanelHint{HintDragTabletOrScreen{true}});
    // Two screens, none movable (a mirror set).
    EXPECT_EQ(
        PanelStateModel::derive({mainScreen, mirroredScreen}, std::nullopt, tablet, false, {}).hint,
        PanelHint{HintTwoMacScreens{}});
    EXPECT_EQ(PanelStateModel::derive({mainScreen}, std::nullopt, tablet, false, {}).hint,
              PanelHint{HintDragToMatch{}});
    // Same inputs as the HintDragTabletOrScreen case except for the dragged id, so that id alone
    // changes the hint.
    EXPECT_EQ(
        PanelStateModel::derive({mainScreen, sideScreen}, std::nullopt, tablet, false, 2u).hint,
        PanelHint{HintDraggingScreen{}});
}

TEST(PanelState, NoticesAndDesignStates) {
    auto tablet = tabletWith(RotationChannel::open());
    // 2048 by 1280 is 0.8 of the mode's 2560 by 1600, which must trigger the warning.
    tablet.applied.picture = {2048, 1280};
    tablet.applied.mode = RealMode{{2560, 1600}, {2560, 1600}};
    EXPECT_TRUE(PanelStateModel::derive({mainScreen}, std::nullopt, connected(tablet), false, {})
                    .showsWarning);
    tablet.applied.picture = {2560, 1600};
    EXPECT_FALSE(PanelStateModel::derive({mainScreen}, std::nullopt, connected(tablet), false, {})
                     .showsWarning);
    // Zero points must not raise the warning while the picture still matches the mode's second
    // size. This mode stays in place for the checks below.
    tablet.applied.mode.points = {0, 0};
    EXPECT_FALSE(PanelStateModel::derive({mainScreen}, std::nullopt, connected(tablet), false, {})
                     .showsWarning);

    tablet.moveFailed = true;
    tablet.choices.resolution = LadderResolution{2};
    // The top edge, y 982, is the main screen's bottom edge, and x 100 to 1380 lies within its
    // width of 1512, hence belowLaptop.
    const LayoutTablet below{Rect{100, 982, 1280, 800}, WireRotation::standard};
    const auto model =
        PanelStateModel::derive({mainScreen, sideScreen}, below, connected(tablet), true, {});
    EXPECT_TRUE(model.showsCouldNotApply);
    // The comparison is exact, so an extra state fails as well as a missing one. The failed move
    // shows up only through showsCouldNotApply, not in this set.
    EXPECT_EQ(model.states,
              (std::set<S>{S::standard, S::dragging, S::belowLaptop, S::manual, S::twoMacScreens}));
}

TEST(SettingsPalette, ColoursFollowTheAppearanceOfTheirTokens) {
    EXPECT_EQ(SettingsPalette::text.resolve(Appearance::dark),
              BrandPalette::textPrimary.resolve(Appearance::dark));
    EXPECT_EQ(SettingsPalette::text.resolve(Appearance::light),
              BrandPalette::textPrimary.resolve(Appearance::light));
    const QColor quiet = SettingsPalette::quietText.resolve(Appearance::light);
    // QColor::rgb() reports full opacity whatever the alpha, so this compares the colour channels
    // only and the alpha needs its own check. The tolerance absorbs rounding: stored in 8 bits,
    // 0.7 would become 179/255, about 0.702.
    EXPECT_EQ(quiet.rgb(), BrandPalette::textSecondary.resolve(Appearance::light).rgb());
    EXPECT_NEAR(quiet.alphaF(), 0.7, 0.01);
}

} // namespace
} // namespace orvane
