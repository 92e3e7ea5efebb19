#pragma once

// The system settings links the windows open ("x-apple.systempreferences:..." names a pane of
// the settings) and the desktop programs that show the same page here. A program is started
// with its argument vector, never through a shell.

#include <string>
#include <string_view>
#include <vector>

namespace orvane::platform {

namespace SystemSettingsLinks {
inline constexpr std::string_view scheme = "x-apple.systempreferences:";
inline constexpr std::string_view displays =
    "x-apple.systempreferences:com.apple.Displays-Settings.extension";
inline constexpr std::string_view screenRecording =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
inline constexpr std::string_view accessibility =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
inline constexpr std::string_view loginItems =
    "x-apple.systempreferences:com.apple.LoginItems-Settings.extension";
} // namespace SystemSettingsLinks

struct SettingsProgram {
    std::string program;
    std::vector<std::string> arguments;
    bool operator==(const SettingsProgram&) const = default;
};

bool isSystemSettingsLink(std::string_view url);

// The programs to try for a settings link on `desktop` (XDG_CURRENT_DESKTOP's value, such as
// "ubuntu:GNOME"): that desktop's own first, then those that serve any X desktop (for the
// displays, the RandR tools), then other desktops' that work outside them; never a program that
// works only inside a desktop that is not running. A desktop's settings program at its start
// page for a pane it has no page for; empty for any other link.
std::vector<SettingsProgram> settingsProgramsFor(std::string_view url,
                                                 std::string_view desktop = {});

} // namespace orvane::platform
