#pragma once

#include "Orvane/shared/ArrangedScreen.hpp"
#include "Orvane/shared/DisplayState.hpp"
#include "Orvane/shared/Geometry.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

// One screen of the computer as the display-settings window draws it.
struct MacScreen {
    std::uint32_t displayID = 0;
    std::string key;
    std::string name;
    Rect bounds;
    bool isBuiltin = false;
    std::optional<ScreenFixedReason> fixedReason;
    std::optional<std::uint32_t> mirrorGroup;

    bool operator==(const MacScreen&) const = default;
};

// How the display-settings controller reads the screens and the tablet display's state.
// Main thread only.
class ScreenArrangementReading {
public:
    virtual ~ScreenArrangementReading() = default;
    // The screens, main display first, without `excluding` when given.
    virtual std::vector<MacScreen> screens(std::optional<std::uint32_t> excluding) const = 0;
    virtual std::optional<DisplayState> readState(std::uint32_t displayID) const = 0;
};

} // namespace orvane
