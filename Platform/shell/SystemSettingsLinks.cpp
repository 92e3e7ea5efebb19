#include "Platform/shell/SystemSettingsLinks.hpp"

namespace orvane::platform {

bool isSystemSettingsLink(std::string_view url) {
    return url.starts_with(SystemSettingsLinks::scheme);
}

std::vector<SettingsProgram> settingsProgramsFor(std::string_view url) {
    namespace L = SystemSettingsLinks;
    if (!isSystemSettingsLink(url)) {
        return {};
    }
    if (url == L::displays) {
        return {
            {"gnome-control-center", {"display"}},
            {"systemsettings", {"kcm_kscreen"}},
            {"xfce4-display-settings", {}},
            {"cinnamon-settings", {"display"}},
            {"mate-display-properties", {}},
            {"lxqt-config-monitor", {}},
            {"arandr", {}},
        };
    }
    if (url == L::accessibility) {
        return {
            {"gnome-control-center", {"universal-access"}},
            {"systemsettings", {"kcm_access"}},
            {"xfce4-accessibility-settings", {}},
            {"cinnamon-settings", {"accessibility"}},
        };
    }
    if (url == L::loginItems) {
        return {
            {"gnome-session-properties", {}}, {"systemsettings", {"kcm_autostart"}},
            {"xfce4-session-settings", {}},   {"cinnamon-settings", {"startup"}},
            {"lxqt-config-session", {}},
        };
    }
    // Screen Recording and every other pane: the privacy pages where there are some, else the
    // settings program itself.
    return {
        {"gnome-control-center", {"privacy"}},
        {"systemsettings", {}},
        {"xfce4-settings-manager", {}},
        {"cinnamon-settings", {}},
    };
}

} // namespace orvane::platform
