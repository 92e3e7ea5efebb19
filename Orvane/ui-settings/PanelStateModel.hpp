#pragma once

// The one value every row, the header and the hint line of the display-settings window read,
// derived from the controller's connection, screens and tablet and from what is being dragged.
// Plain and recomputed at every evaluation.

#include "Orvane/ui-settings/DisplayLayout.hpp"
#include "Orvane/ui-settings/DisplaySettingsRecords.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace orvane {

enum class PanelDesignState {
    standard,
    rotatedTall,
    dragging,
    belowLaptop,
    manual,
    olderTabletApp,
    noTablet,
    twoMacScreens,
};

struct HintDragTabletOrScreen {
    bool drawnSmaller = false;
    bool operator==(const HintDragTabletOrScreen&) const = default;
};
struct HintDragToMatch {
    bool operator==(const HintDragToMatch&) const = default;
};
struct HintDragging {
    bool operator==(const HintDragging&) const = default;
};
struct HintTwoMacScreens {
    bool operator==(const HintTwoMacScreens&) const = default;
};
struct HintNoTablet {
    bool operator==(const HintNoTablet&) const = default;
};
struct HintDraggingScreen {
    bool operator==(const HintDraggingScreen&) const = default;
};

using PanelHint = std::variant<HintDragTabletOrScreen, HintDragToMatch, HintDragging,
                               HintTwoMacScreens, HintNoTablet, HintDraggingScreen>;

enum class RotationSecondLine { whichWay, updateTablet };

struct PanelHeader {
    // The tablet's name; none for the no-tablet header.
    std::optional<std::string> tabletName;
    bool operator==(const PanelHeader&) const = default;
};

struct PanelStateModel {
    // The area the panel lays the miniature out in.
    static constexpr double layoutWidth = 452;
    static constexpr double layoutHeight = 218;

    std::set<PanelDesignState> states;
    PanelHeader header;
    bool controlsEnabled = false;
    bool isRotationEnabled = false;
    transport::WireRotation shownRotation = transport::WireRotation::standard;
    RotationSecondLine rotationSecondLine = RotationSecondLine::whichWay;
    PanelHint hint = HintNoTablet{};
    bool showsWarning = false;
    bool showsCouldNotApply = false;

    bool operator==(const PanelStateModel&) const = default;

    // The panel's state from the controller's fields and the canvas's drag state.
    static PanelStateModel derive(const std::vector<MacScreen>& screens,
                                  const std::optional<LayoutTablet>& tablet,
                                  const PanelConnection& connection, bool isDragging,
                                  std::optional<std::uint32_t> draggedScreen);

    static std::set<PanelDesignState> designStates(const PanelTablet& tablet,
                                                   const DisplayLayout& layout, bool isDragging);
    static PanelStateModel withoutTablet(const DisplayLayout& layout, bool isDraggingScreen);
};

} // namespace orvane
