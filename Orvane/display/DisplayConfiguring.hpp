#pragma once

#include "Orvane/shared/AnchorScreen.hpp"
#include "Orvane/shared/ArrangedScreen.hpp"
#include "Orvane/shared/DisplayState.hpp"
#include "Orvane/shared/Geometry.hpp"
#include "Orvane/shared/PixelSize.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace orvane {

// Reading and changing one display's mode and origin, and the screens around it. Main thread
// only; nothing throws: reads answer none or empty, changes answer false after logging.
class DisplayConfiguring {
public:
    virtual ~DisplayConfiguring() = default;
    virtual RealModes realModes(std::uint32_t displayID) const = 0;
    virtual std::optional<DisplayState> readState(std::uint32_t displayID) const = 0;
    // Mode and origin change together in one permanent transaction.
    virtual bool apply(const RealMode& mode, std::optional<Point> origin,
                       std::uint32_t displayID) = 0;
    // The active displays but `excluding`, the main display first, without display ids.
    virtual std::vector<AnchorScreen> anchorScreens(std::uint32_t excluding) const = 0;
    virtual std::optional<double> measurePointsPerMillimetre(std::uint32_t excluding) const = 0;
};

// The whole arrangement of the computer's screens, for the arrangement runner.
class ScreenArranging {
public:
    virtual ~ScreenArranging() = default;
    virtual std::vector<ArrangedScreen> arrangedScreens() const = 0;
    // All origins in one permanent transaction, in ascending display id.
    virtual bool setOrigins(const std::map<std::uint32_t, Point>& origins) = 0;
};

// Taking a display out of a mirror set.
class DisplayMirroring {
public:
    virtual ~DisplayMirroring() = default;
    // The display that `displayID` mirrors; 0 when it mirrors nothing.
    virtual std::uint32_t mirroredDisplay(std::uint32_t displayID) const = 0;
    // True when the display was taken out of mirroring in a completed configuration.
    virtual bool switchToExtended(std::uint32_t displayID) = 0;
};

} // namespace orvane
