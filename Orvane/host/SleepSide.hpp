#pragma once

// On which side of the tablet's picture the computer's screens lie, for the going-to-sleep
// session end: the side of the longest edge that a screen shares with the tablet's virtual
// display. Asked while the session stops for sleep, before the virtual display goes. Main
// thread; logs under "SleepSide".

#include "OrvaneTransport/WireEnums.hpp"
#include "Platform/displays/DisplayServices.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace orvane {

class SleepSide {
public:
    // A screen's bounds; absent when the screen cannot be read (it has no UUID).
    using ScreenReader =
        std::function<std::optional<platform::DisplayRect>(platform::DisplayID display)>;
    using BoundsReader = std::function<platform::DisplayRect(platform::DisplayID display)>;

    // Never fails: no tablet display, an unreadable list or an unreadable screen (the last two
    // logged) answer unknown.
    static transport::HostSide compute(std::optional<std::uint32_t> tabletDisplay,
                                       const platform::DisplayListCall& activeDisplays,
                                       const ScreenReader& screens, const BoundsReader& bounds);
    // The same over the display services.
    static transport::HostSide compute(std::optional<std::uint32_t> tabletDisplay,
                                       platform::DisplayServices& services);

    // The side of the longest shared edge; unknown without contact or when two sides tie.
    // Contacts are found on edges rounded to whole points, halves away from zero; lengths are
    // measured unrounded and then rounded the same way.
    static transport::HostSide sideFromContacts(const std::vector<platform::DisplayRect>& screens,
                                                platform::DisplayRect tablet);

    // The production screen reader: a display's bounds while it has a UUID.
    static ScreenReader screenReader(platform::DisplayServices& services);
};

} // namespace orvane
