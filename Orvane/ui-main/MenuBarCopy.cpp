/*
 * Turns each popover text case into its English words and finds the case again from those words.
 * The lookup walks the full list and compares against the switch, so the two must cover the same
 * cases: one missing from the list can be drawn but never found from its text. Nothing here keeps
 * changing state; the list is a constant and the texts come back as views.
 */
#include "Orvane/ui-main/MenuBarCopy.hpp"

#include "Platform/system/PlatformWords.hpp"

namespace orvane {

const std::array<MenuBarCopy, 31>& allMenuBarCopies() {
    using C = MenuBarCopy;
    // Static storage keeps the returned reference valid after the call. The size is fixed by hand:
    // with fewer than 31 entries the rest would silently become the enum's zero value, appName,
    // while one entry too many fails to compile. A new case therefore needs the enum, this list,
    // the size here and in the header, and the switch below.
    static constexpr std::array<MenuBarCopy, 31> all{
        C::appName,
        C::pillIdle,
        C::pillListening,
        C::pillLive,
        C::pillPaused,
        C::pillRecovering,
        C::pillError,
        C::pillNeedsPermission,
        C::captionNeedsPermission,
        C::captionWaiting,
        C::captionStreaming,
        C::tabletHeading,
        C::connectionHeading,
        C::connectionNone,
        C::connectionNoneDetail,
        C::connectionUSB,
        C::extendedDisplay,
        C::addFirstTitle,
        C::addFirstDetail,
        C::setUpTablet,
        C::quit,
        C::factsModeUnknown,
        C::factsLimitedByTablet,
        C::factsDecoderProblem,
        C::factsSoftware,
        C::factsLimitedByMac,
        C::factsNotConfirmed,
        C::factsNowFps,
        C::factsExhausted,
        C::factsTimedOut,
        C::factsNoCommonMode,
    };
    return all;
}

// The switch has no default on purpose of checking: a compiler that warns about unhandled enum
// values can then point out a case added without a text.
std::string_view text(MenuBarCopy copy) {
    switch (copy) {
    case MenuBarCopy::appName:
        return "Orvane";
    case MenuBarCopy::pillIdle:
        return "Idle";
    case MenuBarCopy::pillListening:
        return "Listening";
    case MenuBarCopy::pillLive:
        return "Live";
    case MenuBarCopy::pillPaused:
        return "Paused";
    case MenuBarCopy::pillRecovering:
        return "Recovering";
    case MenuBarCopy::pillError:
        return "Error";
    case MenuBarCopy::pillNeedsPermission:
        return "Needs permission";
    case MenuBarCopy::captionNeedsPermission:
        return "Unavailable until permission is on";
    case MenuBarCopy::captionWaiting:
        return "Waiting for a tablet";
    case MenuBarCopy::captionStreaming:
        return "Streaming";
    case MenuBarCopy::tabletHeading:
        return "Tablet";
    case MenuBarCopy::connectionHeading:
        return "Connection";
    case MenuBarCopy::connectionNone:
        return "None yet";
    case MenuBarCopy::connectionNoneDetail:
        return "Plug in USB or join Wi-Fi";
    case MenuBarCopy::connectionUSB:
        return "USB cable";
    case MenuBarCopy::extendedDisplay:
        return "Extended display";
    case MenuBarCopy::addFirstTitle:
        return "Add your first tablet";
    case MenuBarCopy::addFirstDetail:
        return "Scan to get the free tablet app, then open it.";
    case MenuBarCopy::setUpTablet:
        return "Set up a tablet…";
    case MenuBarCopy::quit:
        return "Quit Orvane";
    case MenuBarCopy::factsModeUnknown:
        return "Video mode unknown";
    case MenuBarCopy::factsLimitedByTablet:
        return "limited by the tablet";
    case MenuBarCopy::factsDecoderProblem:
        return "changed after a decoder problem";
    case MenuBarCopy::factsSoftware:
        return "software decoding";
    case MenuBarCopy::factsLimitedByMac:
        // The wording comes from the platform layer, so the reverse lookup matches whatever that
        // layer returns here.
        return platform::platformText(platform::PlatformText::limitedByThisComputer);
    case MenuBarCopy::factsNotConfirmed:
        return "display not confirmed";
    case MenuBarCopy::factsNowFps:
        // This is a format pattern, returned with its placeholder unfilled. The reverse lookup
        // accepts "now %d fps" but not a finished line such as "now 60 fps".
        return "now %d fps";
    case MenuBarCopy::factsExhausted:
        return "No video mode worked on the tablet";
    case MenuBarCopy::factsTimedOut:
        return "The tablet's picture didn't start in time";
    case MenuBarCopy::factsNoCommonMode:
        return "No video mode in common with the tablet";
    }
    // Reached only by a value outside the enum, which gets an empty view.
    return {};
}

// A linear search with an exact, case-sensitive comparison: "Idle" gives pillIdle, "idle" gives
// nothing. If two cases ever shared a text, the one earlier in the list would win.
std::optional<MenuBarCopy> menuBarCopyFromText(std::string_view value) {
    for (const auto copy : allMenuBarCopies()) {
        if (text(copy) == value) {
            return copy;
        }
    }
    return std::nullopt;
}

} // namespace orvane
