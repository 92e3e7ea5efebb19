/*
 * Builds the screen list by turning each platform entry into a MacScreen through macScreen, which
 * drops entries it cannot identify, and then moving the main display to the front. Mirrored
 * displays stay in the list and share a group id that shows which belong together. The reader
 * keeps no screen data between calls.
 */
#include "Orvane/display/MacScreenReader.hpp"

#include "Orvane/display/DisplayConfigurator.hpp"

#include <algorithm>

namespace orvane {

MacScreenReader::MacScreenReader(platform::DisplayServices& services)
    : services_(services) {}

std::optional<MacScreen> MacScreenReader::macScreen(const platform::ScreenEntry& entry) const {
    if (!entry.screenNumber) {
        return std::nullopt;
    }
    const std::uint32_t id = *entry.screenNumber;
    auto key = services_.uuid(id);
    if (!key) {
        return std::nullopt;
    }
    const platform::DisplayRect bounds = services_.bounds(id);
    MacScreen screen{id,
                     std::move(*key),
                     entry.localizedName,
                     {bounds.x, bounds.y, bounds.width, bounds.height},
                     services_.isBuiltin(id),
                     std::nullopt,
                     std::nullopt};
    const bool inMirrorSet = services_.isInMirrorSet(id);
    // Main wins over mirrored when both hold; the mirror group below is still set in that case.
    if (services_.isMain(id)) {
        screen.fixedReason = ScreenFixedReason::main;
    } else if (inMirrorSet) {
        screen.fixedReason = ScreenFixedReason::mirrored;
    }
    // A mirror source of 0 makes the display use its own id: with display 5 mirroring 2, both get
    // group 2.
    if (inMirrorSet) {
        const std::uint32_t source = services_.mirrorsDisplay(id);
        screen.mirrorGroup = source != 0 ? source : id;
    }
    return screen;
}

std::vector<MacScreen> MacScreenReader::screens(std::optional<std::uint32_t> excluding) const {
    std::vector<MacScreen> screens;
    for (const auto& entry : services_.screens()) {
        // With no id to exclude, the comparison holds for each screen and nothing more is dropped.
        if (auto screen = macScreen(entry); screen && screen->displayID != excluding) {
            screens.push_back(std::move(*screen));
        }
    }
    const std::uint32_t main = services_.mainDisplay();
    auto it = std::find_if(screens.begin(), screens.end(),
                           [main](const MacScreen& screen) { return screen.displayID == main; });
    // Rotating keeps the order of the others: A, B, main, C becomes main, A, B, C.
    if (it != screens.end()) {
        std::rotate(screens.begin(), it, it + 1);
    }
    return screens;
}

std::optional<DisplayState> MacScreenReader::readState(std::uint32_t displayID) const {
    return DisplayConfigurator(services_).readState(displayID);
}

} // namespace orvane
