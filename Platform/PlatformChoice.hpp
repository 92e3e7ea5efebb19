#pragma once

// Which platform the host runs on: the X server's displays, capture and input when DISPLAY
// names a server, the simulated platform when it names none. A server that DISPLAY names but that
// cannot be opened, does not answer or lacks RandR 1.3, DAMAGE or XFIXES ends the launch: a host
// that fell back to the simulated platform there would serve from a screen nobody sees (a logout
// while the session starts, a DISPLAY that has gone stale) and keep the user's lock. The launch
// option "--platform=x11" or "--platform=simulated" forces either ("--platform=auto" is the
// default).

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane::platform {

enum class PlatformKind { simulated, x11 };
enum class PlatformPreference { automatic, simulated, x11 };

struct PlatformChoice {
    PlatformKind kind = PlatformKind::simulated;
    // The X display to open (x11 only).
    std::string displayName;
    // Set when the X server was forced or named by DISPLAY but cannot be used: the host cannot
    // start.
    std::optional<std::string> failure;
    bool operator==(const PlatformChoice&) const = default;
};

// The preference the launch arguments give; absent when an argument names no platform we know
// (the text of the bad value is then in `badValue`).
std::optional<PlatformPreference>
platformPreferenceFromArguments(const std::vector<std::string>& arguments,
                                std::string* badValue = nullptr);

// Tries the server named by `displayEnvironment` (the DISPLAY variable, may be null) when the
// preference allows, and logs which platform was chosen or why none can be. `canOpen` answers
// whether a display can be opened and, when not, why; by default it opens an X connection and
// closes it.
using DisplayProbe = std::function<bool(const std::string& display, std::string* why)>;
PlatformChoice choosePlatform(PlatformPreference preference, const char* displayEnvironment,
                              DisplayProbe canOpen = {});

} // namespace orvane::platform
