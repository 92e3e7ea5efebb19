#pragma once

// The plain values passed among the display-settings models and views.

#include "Orvane/link/RotationChannel.hpp"
#include "Orvane/negotiation/DisplaySettingsHosting.hpp"
#include "Orvane/shared/AppliedChoices.hpp"
#include "Orvane/shared/MacScreen.hpp"
#include "Orvane/shared/TabletDisplayChoices.hpp"
#include "Orvane/shared/TabletPosition.hpp"
#include "OrvaneTransport/WireEnums.hpp"

#include <string>
#include <variant>
#include <vector>

namespace orvane {

// Whether the user may drag `screen` on the arrangement canvas, judged against the other
// screens of `screens` (those with another key).
bool isMovable(const MacScreen& screen, const std::vector<MacScreen>& screens);

// The connected tablet as the panel shows it.
struct PanelTablet {
    std::string name;
    RotationChannel rotationChannel;
    TabletDisplayChoices choices;
    AppliedChoices applied;
    // The last move of the tablet's display could not be carried out.
    bool moveFailed = false;

    bool operator==(const PanelTablet&) const = default;
};

// A tablet is connected and its display shown.
struct PanelConnected {
    PanelTablet tablet;
    bool operator==(const PanelConnected&) const = default;
};
// The host shares no display.
struct PanelNotSharing {
    bool operator==(const PanelNotSharing&) const = default;
};
// Sharing, but no tablet is connected.
struct PanelNoTablet {
    bool operator==(const PanelNoTablet&) const = default;
};

using PanelConnection = std::variant<PanelConnected, PanelNotSharing, PanelNoTablet>;

// The shown tablet, when the connection is `connected`.
inline const PanelTablet* connectedTabletOf(const PanelConnection& connection) {
    const auto* connected = std::get_if<PanelConnected>(&connection);
    return connected ? &connected->tablet : nullptr;
}

// One edit of the display-settings window and what it writes into the tablet's choices.
struct RotationChange {
    transport::WireRotation rotation = transport::WireRotation::standard;
    bool operator==(const RotationChange&) const = default;
};
struct TextSizeChange {
    TextSizeChoice textSize = AutomaticTextSize{};
    bool operator==(const TextSizeChange&) const = default;
};
// A resolution comes with the text size that keeps the picture readable; both are written.
struct ResolutionChange {
    ResolutionChoice resolution = AutomaticResolution{};
    TextSizeChoice textSize = AutomaticTextSize{};
    bool operator==(const ResolutionChange&) const = default;
};
struct PositionChange {
    TabletPosition position = FreshPosition{};
    bool operator==(const PositionChange&) const = default;
};

using PanelChange = std::variant<RotationChange, TextSizeChange, ResolutionChange, PositionChange>;

// Writes the change into stored choices.
void applyChange(const PanelChange& change, TabletDisplayChoices& choices);

} // namespace orvane
