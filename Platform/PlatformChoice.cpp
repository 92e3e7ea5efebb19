#include "Platform/PlatformChoice.hpp"

#include "Platform/displays/X11Connection.hpp"
#include "Platform/system/Log.hpp"

namespace orvane::platform {

namespace {

constexpr std::string_view optionPrefix = "--platform=";

bool probeX11(const std::string& display, std::string* why) {
    return X11Connection::open(display, why) != nullptr;
}

} // namespace

std::optional<PlatformPreference>
platformPreferenceFromArguments(const std::vector<std::string>& arguments, std::string* badValue) {
    PlatformPreference preference = PlatformPreference::automatic;
    for (const auto& argument : arguments) {
        if (!argument.starts_with(optionPrefix)) {
            continue;
        }
        const auto value = argument.substr(optionPrefix.size());
        if (value == "x11") {
            preference = PlatformPreference::x11;
        } else if (value == "simulated") {
            preference = PlatformPreference::simulated;
        } else if (value == "auto") {
            preference = PlatformPreference::automatic;
        } else {
            if (badValue != nullptr) {
                *badValue = value;
            }
            return std::nullopt;
        }
    }
    return preference;
}

PlatformChoice choosePlatform(PlatformPreference preference, const char* displayEnvironment,
                              DisplayProbe canOpen) {
    const Logger log("Platform");
    if (preference == PlatformPreference::simulated) {
        log.notice("using the simulated platform (asked for at launch)");
        return {};
    }
    const std::string display = displayEnvironment != nullptr ? displayEnvironment : "";
    std::string why;
    if (display.empty()) {
        why = "DISPLAY is not set";
    } else if (!(canOpen ? canOpen : probeX11)(display, &why)) {
        if (why.empty()) {
            why = "cannot open X display " + display;
        }
    } else {
        log.notice("using the X11 platform on display %{public}s", display);
        return {PlatformKind::x11, display, std::nullopt};
    }
    if (preference == PlatformPreference::x11) {
        log.error("the X11 platform was asked for at launch, but %{public}s", why);
        return {PlatformKind::x11, display, why};
    }
    log.notice("using the simulated platform: %{public}s", why);
    return {};
}

} // namespace orvane::platform
