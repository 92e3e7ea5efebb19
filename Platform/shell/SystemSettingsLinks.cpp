#include "Platform/shell/SystemSettingsLinks.hpp"

#include <algorithm>
#include <cctype>
#include <initializer_list>

namespace orvane::platform {

namespace {

// A settings program and the desktops it belongs to (lower case, as XDG_CURRENT_DESKTOP names
// them). One that works only inside its own desktop (it refuses to start elsewhere, or needs
// that desktop's settings daemon to apply anything) is never offered on another; one with no
// desktop works on any X desktop (the RandR tools).
struct Candidate {
    SettingsProgram program;
    std::vector<std::string_view> desktops;
    bool onlyOnItsDesktop = false;
};

std::string lowered(std::string_view text) {
    std::string result(text);
    std::ranges::transform(result, result.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// The names in a colon-separated desktop list ("ubuntu:GNOME"), lower case.
std::vector<std::string> desktopNames(std::string_view desktop) {
    std::vector<std::string> names;
    while (!desktop.empty()) {
        const auto end = desktop.find(':');
        const auto name = desktop.substr(0, end);
        if (!name.empty()) {
            names.push_back(lowered(name));
        }
        desktop = end == std::string_view::npos ? std::string_view() : desktop.substr(end + 1);
    }
    return names;
}

// The desktop's own programs first, then those of no desktop, then other desktops' that work
// anywhere; in the table's order within each.
std::vector<SettingsProgram> inOrderFor(std::initializer_list<Candidate> candidates,
                                        std::string_view desktop) {
    const auto names = desktopNames(desktop);
    const auto ofThisDesktop = [&](const Candidate& candidate) {
        return std::ranges::any_of(candidate.desktops, [&](std::string_view own) {
            return std::ranges::find(names, own) != names.end();
        });
    };
    std::vector<SettingsProgram> ordered;
    for (const auto& candidate : candidates) {
        if (ofThisDesktop(candidate)) {
            ordered.push_back(candidate.program);
        }
    }
    for (const auto& candidate : candidates) {
        if (candidate.desktops.empty()) {
            ordered.push_back(candidate.program);
        }
    }
    for (const auto& candidate : candidates) {
        if (!candidate.desktops.empty() && !candidate.onlyOnItsDesktop &&
            !ofThisDesktop(candidate)) {
            ordered.push_back(candidate.program);
        }
    }
    return ordered;
}

} // namespace

bool isSystemSettingsLink(std::string_view url) {
    return url.starts_with(SystemSettingsLinks::scheme);
}

std::vector<SettingsProgram> settingsProgramsFor(std::string_view url, std::string_view desktop) {
    namespace L = SystemSettingsLinks;
    if (!isSystemSettingsLink(url)) {
        return {};
    }
    constexpr bool only = true;
    if (url == L::displays) {
        return inOrderFor(
            {
                {{"gnome-control-center", {"display"}}, {"gnome", "unity"}, only},
                {{"budgie-control-center", {"display"}}, {"budgie"}, only},
                {{"systemsettings", {"kcm_kscreen"}}, {"kde"}},
                {{"systemsettings5", {"kcm_kscreen"}}, {"kde"}},
                {{"kcmshell6", {"kcm_kscreen"}}, {"kde"}},
                {{"kcmshell5", {"kcm_kscreen"}}, {"kde"}},
                {{"xfce4-display-settings", {}}, {"xfce"}, only},
                {{"lxqt-config-monitor", {}}, {"lxqt"}},
                {{"cinnamon-settings", {"display"}}, {"x-cinnamon", "cinnamon"}, only},
                {{"mate-display-properties", {}}, {"mate"}, only},
                {{"arandr", {}}, {}},
                {{"lxrandr", {}}, {}},
            },
            desktop);
    }
    if (url == L::accessibility) {
        return inOrderFor(
            {
                {{"gnome-control-center", {"universal-access"}}, {"gnome", "unity"}, only},
                {{"systemsettings", {"kcm_access"}}, {"kde"}},
                {{"xfce4-accessibility-settings", {}}, {"xfce"}, only},
                {{"cinnamon-settings", {"accessibility"}}, {"x-cinnamon", "cinnamon"}, only},
            },
            desktop);
    }
    if (url == L::loginItems) {
        return inOrderFor(
            {
                {{"gnome-session-properties", {}}, {"gnome", "unity"}},
                {{"systemsettings", {"kcm_autostart"}}, {"kde"}},
                {{"xfce4-session-settings", {}}, {"xfce"}, only},
                {{"cinnamon-settings", {"startup"}}, {"x-cinnamon", "cinnamon"}, only},
                {{"lxqt-config-session", {}}, {"lxqt"}},
            },
            desktop);
    }
    // Screen Recording and every other pane: the privacy pages where there are some, else the
    // settings program itself.
    return inOrderFor(
        {
            {{"gnome-control-center", {"privacy"}}, {"gnome", "unity"}, only},
            {{"systemsettings", {}}, {"kde"}},
            {{"xfce4-settings-manager", {}}, {"xfce"}, only},
            {{"cinnamon-settings", {}}, {"x-cinnamon", "cinnamon"}, only},
        },
        desktop);
}

} // namespace orvane::platform
