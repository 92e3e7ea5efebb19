#pragma once

#include "Orvane/shared/MacScreen.hpp"
#include "Platform/displays/DisplayServices.hpp"

namespace orvane {

// Lists the computer's screens for the display-settings window, main display first. Screens
// without a display number or without a UUID are left out. Main thread only.
class MacScreenReader final : public ScreenArrangementReading {
public:
    explicit MacScreenReader(platform::DisplayServices& services);

    std::vector<MacScreen> screens(std::optional<std::uint32_t> excluding) const override;
    std::optional<DisplayState> readState(std::uint32_t displayID) const override;

    std::optional<MacScreen> macScreen(const platform::ScreenEntry& entry) const;

private:
    platform::DisplayServices& services_;
};

} // namespace orvane
