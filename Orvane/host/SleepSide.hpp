#pragma once

// On which side of the tablet's picture the computer's screens lie, for the going-to-sleep
// session end: the side of the longest edge that a screen shares with the tablet's virtual
// display. Asked while the session stops for sleep, before the virtual display goes. Main
// thread; logs under "SleepSide".

#include "Orvane/shared/AnchorScreen.hpp"
#include "Orvane/shared/Geometry.hpp"
#include "OrvaneTransport/WireEnums.hpp"
#include "Platform/displays/DisplayServices.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace orvane {

class SleepSide {
public:
    // A display's anchor screen; absent when it cannot be read.
    using AnchorScreenReader =
        std::function<std::optional<AnchorScreen>(platform::DisplayID display)>;
    using BoundsReader = std::function<Rect(platform::DisplayID display)>;

    // Never fails: no tablet display, an unreadable list or an unreadable screen (the last two
    // logged) answer unknown.
    static transport::HostSide compute(std::optional<std::uint32_t> tabletDisplay,
                                       const platform::DisplayListCall& activeDisplays,
                                       const AnchorScreenReader& anchorScreen,
                                       const BoundsReader& bounds);
    // The same over the display services, with the readers below.
    static transport::HostSide compute(std::optional<std::uint32_t> tabletDisplay,
                                       platform::DisplayServices& services);

    // The side of the longest shared edge; unknown without contact or when two sides tie.
    // Contacts are found on edges rounded to whole points; lengths are measured unrounded and
    // then rounded, halves away from zero.
    static transport::HostSide sideFromContacts(const std::vector<AnchorScreen>& screens,
                                                Rect tablet);

    // The production readers: a display's UUID text and bounds (absent without a UUID), and
    // its bounds.
    static AnchorScreenReader anchorScreenReader(platform::DisplayServices& services);
    static BoundsReader boundsReader(platform::DisplayServices& services);
};

} // namespace orvane
