/*
 * Reads display modes, rotation, bounds and mirroring through the display services and changes
 * them in transactions. Modes are matched by their point and pixel sides, so a RealMode obtained
 * from a read can be handed to apply, which looks up the platform's own mode again. Changes follow
 * one path: check the input, begin a configuration, configure, complete it permanently; a failed
 * configure step cancels the whole transaction. The anchor and arranged screen lists put the main
 * display first and leave out displays without a key.
 */
#include "Orvane/display/DisplayConfigurator.hpp"

#include "Orvane/display/DisplayLists.hpp"
#include "Orvane/shared/ScreenMeasurement.hpp"
#include "Platform/system/NumberText.hpp"

#include <cmath>
#include <limits>

namespace orvane {

using platform::ConfigureOption;
using platform::DisplayError;
using platform::errorCode;

DisplayConfigurator::DisplayConfigurator(platform::DisplayServices& services)
    : services_(services) {}

// Keeps the four sides and drops the rest, such as usableForDesktop, so platform modes that differ
// elsewhere yield equal sides here.
RealMode DisplayConfigurator::realMode(const platform::DisplayMode& mode) {
    return {{mode.width, mode.height}, {mode.pixelWidth, mode.pixelHeight}};
}

std::optional<int> DisplayConfigurator::wholeDegrees(double degrees) {
    // NaN and infinities must be gone before the cast below, because converting a double that int
    // cannot hold is undefined behaviour.
    if (!std::isfinite(degrees)) {
        return std::nullopt;
    }
    // Rounding comes before the range check, so the check sees the very value that is cast: 89.6
    // becomes 90 and -0.5 becomes -1.
    const double whole = platform::roundHalfAwayFromZero(degrees);
    if (whole < std::numeric_limits<int>::min() || whole > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    return static_cast<int>(whole);
}

std::optional<std::pair<std::int32_t, std::int32_t>>
DisplayConfigurator::platformOrigin(Point origin) {
    auto convert = [](double value) -> std::optional<std::int32_t> {
        if (!std::isfinite(value)) {
            return std::nullopt;
        }
        // The range is tested after truncation, so 2147483647.9 passes as 2147483647 while
        // 2147483648.0 is refused. Negative values move toward zero too: -10.7 becomes -10.
        const double truncated = std::trunc(value);
        if (truncated < std::numeric_limits<std::int32_t>::min() ||
            truncated > std::numeric_limits<std::int32_t>::max()) {
            return std::nullopt;
        }
        return static_cast<std::int32_t>(truncated);
    };
    const auto x = convert(origin.x);
    const auto y = convert(origin.y);
    if (!x || !y) {
        return std::nullopt;
    }
    return std::pair{*x, *y};
}

// True means the caller must stop. It runs the same conversion as platformOrigin, so once it has
// returned false for an origin, dereferencing platformOrigin for that origin has a value to read.
bool DisplayConfigurator::refuseOrigin(Point origin) const {
    if (platformOrigin(origin)) {
        return false;
    }
    log_.error("origin %{public}s lies outside the display coordinate range",
               platform::pointText(origin.x, origin.y));
    return true;
}

std::vector<platform::DisplayMode> DisplayConfigurator::usableModes(std::uint32_t displayID) const {
    std::vector<platform::DisplayMode> usable;
    for (const auto& mode : services_.allModes(displayID, true)) {
        if (mode.usableForDesktop) {
            usable.push_back(mode);
        }
    }
    return usable;
}

RealModes DisplayConfigurator::realModes(std::uint32_t displayID) const {
    RealModes modes;
    for (const auto& mode : usableModes(displayID)) {
        modes.listed.insert(realMode(mode));
    }
    return modes;
}

std::optional<DisplayState> DisplayConfigurator::readState(std::uint32_t displayID) const {
    // A display without a current mode reads as none with no log entry, unlike the unusable
    // rotation below.
    const auto mode = services_.currentMode(displayID);
    if (!mode) {
        return std::nullopt;
    }
    const double reported = services_.rotation(displayID);
    const auto degrees = wholeDegrees(reported);
    if (!degrees) {
        log_.error("display %{public}u reports a rotation of %{public}s degrees, which is not an "
                   "angle",
                   displayID, platform::doubleText(reported));
        return std::nullopt;
    }
    const platform::DisplayRect bounds = services_.bounds(displayID);
    return DisplayState{realMode(*mode), {bounds.x, bounds.y}, *degrees};
}

bool DisplayConfigurator::apply(const RealMode& mode, std::optional<Point> origin,
                                std::uint32_t displayID) {
    std::optional<platform::DisplayMode> chosen;
    // Several platform modes can share the same sides; the first one in the platform's order wins.
    for (const auto& candidate : usableModes(displayID)) {
        if (realMode(candidate) == mode) {
            chosen = candidate;
            break;
        }
    }
    if (!chosen) {
        log_.error("mode %{public}s at %{public}s is not listed", mode.points.description(),
                   mode.backing.description());
        return false;
    }
    // Mode and origin are both settled before the transaction begins, so a refusal here leaves no
    // configuration to cancel.
    if (origin && refuseOrigin(*origin)) {
        return false;
    }
    const auto begun = services_.beginConfiguration();
    // Both the error and the handle are tested, since the handle is optional and is dereferenced
    // right after.
    if (begun.error != DisplayError::success || !begun.configuration) {
        log_.error("could not begin a display configuration");
        return false;
    }
    const auto configuration = *begun.configuration;
    if (const auto error = services_.configureMode(configuration, displayID, *chosen);
        error != DisplayError::success) {
        log_.error("configuring the mode failed: %{public}d", errorCode(error));
        // From here until completion the configuration is open, so each early return has to cancel
        // it first.
        services_.cancelConfiguration(configuration);
        return false;
    }
    // Without an origin the transaction carries the mode change alone and no position is sent.
    if (origin) {
        // The dereference relies on refuseOrigin having accepted this same origin above.
        const auto [x, y] = *platformOrigin(*origin);
        if (const auto error = services_.configureOrigin(configuration, displayID, x, y);
            error != DisplayError::success) {
            log_.error("configuring the origin failed: %{public}d", errorCode(error));
            services_.cancelConfiguration(configuration);
            return false;
        }
    }
    if (const auto error =
            services_.completeConfiguration(configuration, ConfigureOption::permanently);
        error != DisplayError::success) {
        // A failed completion is the platform's to clean up; it is not cancelled.
        log_.error("completing the display configuration failed: %{public}d", errorCode(error));
        return false;
    }
    return true;
}

std::vector<std::uint32_t> DisplayConfigurator::activeDisplayIDs() const {
    // listDisplays reports failure by throwing; it is turned into an empty list here because the
    // interface promises that reads do not throw.
    try {
        return listDisplays(activeDisplayList(services_));
    } catch (const DisplayListError&) {
        return {};
    }
}

std::optional<std::string> DisplayConfigurator::displayKey(std::uint32_t displayID) const {
    return services_.uuid(displayID);
}

Rect DisplayConfigurator::boundsOf(std::uint32_t displayID) const {
    const platform::DisplayRect bounds = services_.bounds(displayID);
    return {bounds.x, bounds.y, bounds.width, bounds.height};
}

namespace {

// The main display first, the others in the list's order.
std::vector<std::uint32_t> mainFirst(std::vector<std::uint32_t> ids, std::uint32_t main) {
    auto it = std::find(ids.begin(), ids.end(), main);
    if (it != ids.end()) {
        // Rotating the range that ends just past the main display moves it to the front and shifts
        // those before it by one: with main 7, 4 5 7 9 becomes 7 4 5 9. If main is absent, as when
        // it was excluded, the order stays as it was.
        std::rotate(ids.begin(), it, it + 1);
    }
    return ids;
}

} // namespace

std::vector<AnchorScreen> DisplayConfigurator::anchorScreens(std::uint32_t excluding) const {
    return anchorScreens(activeDisplayIDs(), excluding);
}

std::vector<AnchorScreen>
DisplayConfigurator::anchorScreens(const std::vector<std::uint32_t>& displayIDs,
                                   std::uint32_t excluding) const {
    std::vector<std::uint32_t> ids = displayIDs;
    // Works on a copy, so the caller's list keeps the excluded id.
    std::erase(ids, excluding);
    std::vector<AnchorScreen> screens;
    for (std::uint32_t id : mainFirst(std::move(ids), services_.mainDisplay())) {
        if (auto key = displayKey(id)) {
            screens.push_back({std::move(*key), boundsOf(id), std::nullopt});
        }
    }
    return screens;
}

std::optional<double>
DisplayConfigurator::measurePointsPerMillimetre(std::uint32_t excluding) const {
    std::vector<ScreenMeasurement> measurements;
    for (std::uint32_t id : activeDisplayIDs()) {
        // Pairs the width in the bounds with the width of the screen size. The excluded display is
        // measured as well; leaving it out is left to ScreenMeasurement, which receives its id.
        measurements.push_back({id, services_.bounds(id).width, services_.screenSize(id).width});
    }
    return ScreenMeasurement::pointsPerMillimetre(services_.mainDisplay(), measurements, excluding);
}

std::vector<ArrangedScreen> DisplayConfigurator::arrangedScreens() const {
    std::vector<ArrangedScreen> screens;
    for (std::uint32_t id : mainFirst(activeDisplayIDs(), services_.mainDisplay())) {
        auto key = displayKey(id);
        if (!key) {
            continue;
        }
        ArrangedScreen screen{id, std::move(*key), boundsOf(id), std::nullopt, std::nullopt};
        const bool inMirrorSet = services_.isInMirrorSet(id);
        // Being the main display takes precedence over being mirrored, so a main display in a
        // mirror set is reported as main but still gets a mirrorGroup below.
        if (services_.isMain(id)) {
            screen.fixedReason = ScreenFixedReason::main;
        } else if (inMirrorSet) {
            screen.fixedReason = ScreenFixedReason::mirrored;
        }
        if (inMirrorSet) {
            const std::uint32_t source = services_.mirrorsDisplay(id);
            // A member that mirrors nothing is the set's source and uses its own id, so the set
            // shares one group: if 5 mirrors 3, both get group 3.
            screen.mirrorGroup = source != 0 ? source : id;
        }
        screens.push_back(std::move(screen));
    }
    return screens;
}

bool DisplayConfigurator::setOrigins(const std::map<std::uint32_t, Point>& origins) {
    // Every origin is checked before anything begins, so one bad entry refuses the whole map. An
    // empty map passes and still runs an empty transaction.
    for (const auto& [id, origin] : origins) {
        if (refuseOrigin(origin)) {
            return false;
        }
    }
    const auto begun = services_.beginConfiguration();
    if (begun.error != DisplayError::success || !begun.configuration) {
        log_.error("could not begin a display configuration");
        return false;
    }
    const auto configuration = *begun.configuration;
    // Ascending display id, so that the same map always configures in the same order.
    for (const auto& [id, origin] : origins) {
        const auto [x, y] = *platformOrigin(origin);
        if (const auto error = services_.configureOrigin(configuration, id, x, y);
            error != DisplayError::success) {
            log_.error("configuring an origin failed: %{public}d", errorCode(error));
            // Cancelling drops the origins already configured in this loop too, so the screens
            // move together or not at all.
            services_.cancelConfiguration(configuration);
            return false;
        }
    }
    if (const auto error =
            services_.completeConfiguration(configuration, ConfigureOption::permanently);
        error != DisplayError::success) {
        log_.error("completing the display configuration failed: %{public}d", errorCode(error));
        return false;
    }
    return true;
}

SystemDisplayMirroring::SystemDisplayMirroring(platform::DisplayServices& services)
    : services_(services) {}

std::uint32_t SystemDisplayMirroring::mirroredDisplay(std::uint32_t displayID) const {
    return services_.mirrorsDisplay(displayID);
}

bool SystemDisplayMirroring::switchToExtended(std::uint32_t displayID) {
    const auto begun = services_.beginConfiguration();
    if (begun.error != DisplayError::success || !begun.configuration) {
        log_.error("CGBeginDisplayConfiguration failed with error %{public}d",
                   errorCode(begun.error));
        return false;
    }
    const auto configuration = *begun.configuration;
    // A source of 0 stands for no display, which ends mirroring for displayID; mirroredDisplay
    // uses the same value for a display that mirrors nothing.
    if (const auto error = services_.configureMirror(configuration, displayID, 0);
        error != DisplayError::success) {
        services_.cancelConfiguration(configuration);
        log_.error("CGConfigureDisplayMirrorOfDisplay failed with error %{public}d for display "
                   "%{public}u",
                   errorCode(error), displayID);
        return false;
    }
    if (const auto error =
            services_.completeConfiguration(configuration, ConfigureOption::permanently);
        error != DisplayError::success) {
        log_.error("CGCompleteDisplayConfiguration failed with error %{public}d", errorCode(error));
        return false;
    }
    return true;
}

} // namespace orvane
