#pragma once

#include "Orvane/display/DisplayConfiguring.hpp"
#include "Platform/displays/DisplayServices.hpp"
#include "Platform/system/Log.hpp"

#include <string>

namespace orvane {

// The one place that reads and changes the computer's display arrangement. Keeps no state:
// every call asks the display services afresh. Logs under "DisplayConfigurator".
//
// Coordinates reach the platform as signed 32-bit integers, truncated toward zero; an origin
// that is not finite or does not fit is refused (logged, false) before anything is begun. A
// rotation that is not finite or does not fit a whole number of degrees reads as no state.
class DisplayConfigurator final : public DisplayConfiguring, public ScreenArranging {
public:
    explicit DisplayConfigurator(platform::DisplayServices& services);

    RealModes realModes(std::uint32_t displayID) const override;
    std::optional<DisplayState> readState(std::uint32_t displayID) const override;
    bool apply(const RealMode& mode, std::optional<Point> origin, std::uint32_t displayID) override;
    std::vector<AnchorScreen> anchorScreens(std::uint32_t excluding) const override;
    // The same for a given list of displays: the main display first, the others in list order.
    std::vector<AnchorScreen> anchorScreens(const std::vector<std::uint32_t>& displayIDs,
                                            std::uint32_t excluding) const;
    std::optional<double> measurePointsPerMillimetre(std::uint32_t excluding) const override;

    std::vector<ArrangedScreen> arrangedScreens() const override;
    bool setOrigins(const std::map<std::uint32_t, Point>& origins) override;

    // The modes usable for the desktop, low-resolution duplicates included, in the platform's
    // order.
    std::vector<platform::DisplayMode> usableModes(std::uint32_t displayID) const;
    // The active displays in the platform's order; empty when the list cannot be read.
    std::vector<std::uint32_t> activeDisplayIDs() const;
    // The display's UUID text, the key of a screen everywhere in the host.
    std::optional<std::string> displayKey(std::uint32_t displayID) const;

    // The mode's sides as a RealMode.
    static RealMode realMode(const platform::DisplayMode& mode);
    // Whole degrees, halves away from zero; none when not finite or out of range.
    static std::optional<int> wholeDegrees(double degrees);
    // Each coordinate truncated toward zero; none when either is not finite or out of range.
    static std::optional<std::pair<std::int32_t, std::int32_t>> platformOrigin(Point origin);

private:
    Rect boundsOf(std::uint32_t displayID) const;
    bool refuseOrigin(Point origin) const;

    platform::DisplayServices& services_;
    platform::Logger log_{"DisplayConfigurator"};
};

// Takes a display out of its mirror set. Logs under "VirtualDisplay".
class SystemDisplayMirroring final : public DisplayMirroring {
public:
    explicit SystemDisplayMirroring(platform::DisplayServices& services);

    std::uint32_t mirroredDisplay(std::uint32_t displayID) const override;
    // Always begins, configures and completes a configuration, without asking first.
    bool switchToExtended(std::uint32_t displayID) override;

private:
    platform::DisplayServices& services_;
    platform::Logger log_{"VirtualDisplay"};
};

} // namespace orvane
