#pragma once

// The English texts of the main window, its sheets and the paired-tablets list, with the few the
// popover and the hero share with them; shown verbatim, never translated. A case is identified
// by its text.

#include <array>
#include <optional>
#include <string_view>

namespace orvane {

enum class MainWindowCopy {
    windowTitle,
    firstRunWindowTitle,
    openRow,
    thisMac,
    pairedNotConnected,
    connectedOverWiFi,
    connectedOverUSB,
    chipWiFi,
    chipUSB,
    addTablet,
    tablets,
    pairedHeading,
    pairedEmpty,
    remove,
    pairedRemoveConfirmTitle,
    pairedRemoveConfirmMessage,
    cancel,
    done,
    settingsHeading,
    displaySettings,
    displaySettingsDetail,
    openAtLogin,
    openAtLoginDetail,
    loginNeedsApproval,
    openLoginItems,
    checkForUpdatesTitle,
    checkForUpdatesDetail,
    checkNow,
    tabletAppTitle,
    tabletAppDetail,
};

// Every case in declaration order.
const std::array<MainWindowCopy, 30>& allMainWindowCopies();

std::string_view text(MainWindowCopy copy);

// The case whose text equals `text` exactly.
std::optional<MainWindowCopy> mainWindowCopyFromText(std::string_view text);

} // namespace orvane
