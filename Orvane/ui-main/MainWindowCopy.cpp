/*
 * Maps each case of MainWindowCopy to its text and back. text() holds the wording in one switch,
 * most of it as literals and some asked of platformText(). mainWindowCopyFromText() has no table
 * of its own: it walks allMainWindowCopies() and compares with text(). A new case therefore needs
 * both an entry in the array and a branch in the switch, or it is missing from the lookup or has
 * no text.
 */
#include "Orvane/ui-main/MainWindowCopy.hpp"

#include "Platform/system/PlatformWords.hpp"

namespace orvane {

const std::array<MainWindowCopy, 30>& allMainWindowCopies() {
    using C = MainWindowCopy;
    // Static, because a reference to it is returned. The size is fixed at 30 here and in the
    // return type: one entry too many does not compile, while one too few compiles and leaves the
    // last element value-initialised, which is windowTitle a second time.
    static constexpr std::array<MainWindowCopy, 30> all{
        C::windowTitle,
        C::firstRunWindowTitle,
        C::openRow,
        C::thisMac,
        C::pairedNotConnected,
        C::connectedOverWiFi,
        C::connectedOverUSB,
        C::chipWiFi,
        C::chipUSB,
        C::addTablet,
        C::tablets,
        C::pairedHeading,
        C::pairedEmpty,
        C::remove,
        C::pairedRemoveConfirmTitle,
        C::pairedRemoveConfirmMessage,
        C::cancel,
        C::done,
        C::settingsHeading,
        C::displaySettings,
        C::displaySettingsDetail,
        C::openAtLogin,
        C::openAtLoginDetail,
        C::loginNeedsApproval,
        C::openLoginItems,
        C::checkForUpdatesTitle,
        C::checkForUpdatesDetail,
        C::checkNow,
        C::tabletAppTitle,
        C::tabletAppDetail,
    };
    return all;
}

std::string_view text(MainWindowCopy copy) {
    using C = MainWindowCopy;
    // There is no default branch, so a compiler that warns about unhandled enumerators can point
    // to a forgotten case.
    switch (copy) {
    case C::windowTitle:
        return "Orvane";
    case C::firstRunWindowTitle:
        return "Welcome to Orvane";
    case C::openRow:
        return "Open Orvane…";
    case C::thisMac:
        return platform::platformText(platform::PlatformText::thisComputer);
    case C::pairedNotConnected:
        return "Paired · not connected";
    case C::connectedOverWiFi:
        return "Connected over Wi-Fi";
    case C::connectedOverUSB:
        return "Connected over USB";
    case C::chipWiFi:
        return "Wi-Fi";
    case C::chipUSB:
        return "USB";
    case C::addTablet:
        return "Add a tablet";
    case C::tablets:
        return "Tablets";
    case C::pairedHeading:
        return "Paired tablets";
    case C::pairedEmpty:
        return "No tablet approved yet. A tablet asks for approval the first time it connects.";
    case C::remove:
        return "Remove";
    case C::pairedRemoveConfirmTitle:
        return "Remove this tablet?";
    case C::pairedRemoveConfirmMessage:
        return "It will need your approval again the next time it connects.";
    case C::cancel:
        return "Cancel";
    case C::done:
        return "Done";
    case C::settingsHeading:
        return "Settings";
    case C::displaySettings:
        return "Display Settings…";
    case C::displaySettingsDetail:
        return "Choose how the tablet is used as a display.";
    case C::openAtLogin:
        return "Open at login";
    case C::openAtLoginDetail:
        return platform::platformText(platform::PlatformText::openAtLoginDetail);
    case C::loginNeedsApproval:
        return platform::platformText(platform::PlatformText::loginNeedsApproval);
    case C::openLoginItems:
        return platform::platformText(platform::PlatformText::openLoginItems);
    case C::checkForUpdatesTitle:
        return "Check for updates";
    case C::checkForUpdatesDetail:
        return "Look for a newer version of Orvane.";
    case C::checkNow:
        return "Check now";
    case C::tabletAppTitle:
        return "Get the tablet app";
    case C::tabletAppDetail:
        return "Free on Google Play for Android tablets.";
    }
    // Reached only with a value that has no branch above, such as an integer cast to the enum; the
    // result is an empty view, not an error.
    return {};
}

std::optional<MainWindowCopy> mainWindowCopyFromText(std::string_view value) {
    // The whole text must match: "Tablets" gives C::tablets, while "Tablets" with a trailing space
    // passes it by. Should two cases share a text, the one earlier in the array wins.
    for (const auto copy : allMainWindowCopies()) {
        if (text(copy) == value) {
            return copy;
        }
    }
    return std::nullopt;
}

} // namespace orvane
