#pragma once

// What the popover shows, as plain values of the host state: the pill, the power control's title,
// caption and whether it can be pressed, the tablet area, and the facts line. Recomputed from the
// host state at every change; the widgets only draw it.

#include "Orvane/host/HostStateModel.hpp"
#include "Orvane/link/TrustedDeviceStore.hpp"
#include "Orvane/ui-main/PopoverStatus.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

enum class TabletArea {
    none,           // Screen Recording is missing
    modules,        // the tablet and its link
    addFirstTablet, // nothing paired, nothing connected
};

// What pressing the power control does for a serving state.
enum class PowerAction { start, stop, retry, none };

struct MenuBarState {
    StatusPill pill;
    std::string powerTitle;
    std::string caption;
    bool powerEnabled = false;
    bool connected = false;
    TabletArea tabletArea = TabletArea::addFirstTablet;
    // The modules' texts (tabletArea modules).
    std::string tabletName;
    std::optional<std::string> tabletDetail;
    std::string connectionSymbol;
    std::string connectionTitle;
    std::string connectionDetail;
    std::optional<std::string> factsLine;
    bool operator==(const MenuBarState&) const = default;
};

MenuBarState menuBarState(const HostStateModel& model,
                          const std::optional<std::string>& pairedTabletName,
                          std::string_view languageCode);

PowerAction powerAction(HostServingState state);

// The name of the tablet paired last; among tablets paired at the same instant the first in the
// sorted order. None when nothing is paired.
std::optional<std::string> latestPairedTabletName(const TrustedDeviceStore& store);

} // namespace orvane
