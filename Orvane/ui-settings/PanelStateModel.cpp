/*
 * Reduces the connection, the screens and the drag state to one plain value. derive() lays out the
 * screens, then either fills the model from the connected tablet, with designStates() supplying
 * the set of states, or hands over to withoutTablet(). Nothing is stored here between calls.
 */
#include "Orvane/ui-settings/PanelStateModel.hpp"

#include <algorithm>

namespace orvane {

namespace {

bool isOlderTabletApp(const RotationChannel& channel) {
    return channel.closure == RotationChannel::Closure::noDisplaySection;
}

} // namespace

PanelStateModel PanelStateModel::derive(const std::vector<MacScreen>& screens,
                                        const std::optional<LayoutTablet>& tablet,
                                        const PanelConnection& connection, bool isDragging,
                                        std::optional<std::uint32_t> draggedScreen) {
    std::vector<LayoutScreen> layoutScreens;
    for (const MacScreen& screen : screens) {
        layoutScreens.push_back(
            LayoutScreen{screen.displayID, screen.name, screen.bounds, screen.isBuiltin});
    }
    const DisplayLayout layout =
        DisplayLayout::compute(layoutScreens, tablet, layoutWidth, layoutHeight);

    const bool draggingScreen = draggedScreen.has_value();
    const bool canMoveScreen =
        !draggingScreen && std::any_of(screens.begin(), screens.end(),
                                       [&](const MacScreen& s) { return isMovable(s, screens); });

    const PanelTablet* shown = connectedTabletOf(connection);
    // The layout is computed before this return because withoutTablet() counts its screens.
    if (!shown) {
        return withoutTablet(layout, draggingScreen);
    }
    const std::size_t n = layout.screens.size();
    PanelStateModel model;
    model.states = designStates(*shown, layout, isDragging);
    model.header = PanelHeader{shown->name};
    model.controlsEnabled = true;
    model.isRotationEnabled = !isOlderTabletApp(shown->rotationChannel);
    model.shownRotation = shown->applied.rotation;
    model.rotationSecondLine = isOlderTabletApp(shown->rotationChannel)
                                   ? RotationSecondLine::updateTablet
                                   : RotationSecondLine::whichWay;
    // The order decides which hint wins: isDragging first, then a dragged screen, then what can be
    // moved. With no movable screen, two or more screens give HintTwoMacScreens and fewer give
    // HintDragToMatch.
    if (isDragging) {
        model.hint = HintDragging{};
    } else if (draggingScreen) {
        model.hint = HintDraggingScreen{};
    } else if (!canMoveScreen) {
        model.hint = n >= 2 ? PanelHint{HintTwoMacScreens{}} : PanelHint{HintDragToMatch{}};
    } else {
        model.hint = HintDragTabletOrScreen{n >= 2};
    }
    // Warns when the picture has fewer pixels across than the mode has points: 1600 over 2000 is
    // 0.8 and warns, 2000 over 2000 is 1 and does not. A width of zero gives no warning and skips
    // the division.
    const double pointsWidth = static_cast<double>(shown->applied.mode.points.width);
    model.showsWarning =
        pointsWidth > 0 && static_cast<double>(shown->applied.picture.width) / pointsWidth < 1;
    model.showsCouldNotApply = shown->applied.couldNotApply || shown->moveFailed;
    return model;
}

// The states are not exclusive: a mode taller than wide with standard rotation gives both standard
// and rotatedTall. An older tablet app does not get standard, even when its rotation has that
// value.
std::set<PanelDesignState> PanelStateModel::designStates(const PanelTablet& tablet,
                                                         const DisplayLayout& layout,
                                                         bool isDragging) {
    std::set<PanelDesignState> states;
    const bool older = isOlderTabletApp(tablet.rotationChannel);
    if (!older && tablet.applied.rotation == transport::WireRotation::standard) {
        states.insert(PanelDesignState::standard);
    }
    if (tablet.applied.mode.points.width < tablet.applied.mode.points.height) {
        states.insert(PanelDesignState::rotatedTall);
    }
    if (isDragging) {
        states.insert(PanelDesignState::dragging);
    }
    if (layout.tabletIsBelowLaptop) {
        states.insert(PanelDesignState::belowLaptop);
    }
    // One choice that is not automatic is enough; the other may still be automatic.
    if (!std::holds_alternative<AutomaticTextSize>(tablet.choices.textSize) ||
        !std::holds_alternative<AutomaticResolution>(tablet.choices.resolution)) {
        states.insert(PanelDesignState::manual);
    }
    if (older) {
        states.insert(PanelDesignState::olderTabletApp);
    }
    if (layout.screens.size() >= 2) {
        states.insert(PanelDesignState::twoMacScreens);
    }
    return states;
}

// Controls and rotation stay disabled through the model's defaults. A screen can be dragged
// without a tablet, so that hint takes precedence here too.
PanelStateModel PanelStateModel::withoutTablet(const DisplayLayout& layout, bool isDraggingScreen) {
    PanelStateModel model;
    model.states = {PanelDesignState::noTablet};
    if (layout.screens.size() >= 2) {
        model.states.insert(PanelDesignState::twoMacScreens);
    }
    model.header = PanelHeader{};
    model.hint = isDraggingScreen ? PanelHint{HintDraggingScreen{}} : PanelHint{HintNoTablet{}};
    return model;
}

} // namespace orvane
