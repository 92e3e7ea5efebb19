/*
 * Decides at launch whether the host uses an X server or the simulated platform. The arguments are
 * first reduced to a preference, which choosePlatform then combines with the DISPLAY value and the
 * answer of a probe. Problems are returned as data, not thrown: a bad argument gives an empty
 * optional, and an unusable server gives a choice whose failure is set, which the caller must
 * check before using it.
 */
#include "Platform/PlatformChoice.hpp"

#include "Platform/displays/X11Connection.hpp"
#include "Platform/system/Log.hpp"

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/xfixes.h>

namespace orvane::platform {

namespace {

constexpr std::string_view optionPrefix = "--platform=";

// The server must answer and offer what the X11 platform is built on: RandR 1.3 for the
// displays, DAMAGE and XFIXES for capture. A missing one is named as what it is.
bool probeX11(const std::string& display, std::string* why) {
    const auto connection = X11Connection::open(display, why);
    if (!connection) {
        return false;
    }
    auto* c = connection->get();
    std::vector<std::string> missing;
    // The extension is looked up before its request is sent, since xcb shuts down a connection on
    // which an unsupported extension is used. Without a reply the pointer is null and counts as a
    // missing RandR.
    XcbReply<xcb_randr_query_version_reply_t> randr(
        connection->hasExtension(&xcb_randr_id)
            ? xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr)
            : nullptr);
    // The query offers 1.5 and the server answers with the version it will speak: 1.2 is refused,
    // while 1.3 and 2.0 pass.
    if (!randr || randr->major_version < 1 ||
        (randr->major_version == 1 && randr->minor_version < 3)) {
        missing.emplace_back("RandR 1.3");
    }
    if (!connection->hasExtension(&xcb_damage_id)) {
        missing.emplace_back("DAMAGE");
    }
    if (!connection->hasExtension(&xcb_xfixes_id)) {
        missing.emplace_back("XFIXES");
    }
    // A server that goes away while it is asked answers nothing: its extensions are not missing.
    if (connection->failed()) {
        if (why != nullptr) {
            *why = "the X server " + display + " closed the connection";
        }
        return false;
    }
    if (missing.empty()) {
        return true;
    }
    if (why != nullptr) {
        std::string names;
        for (std::size_t i = 0; i < missing.size(); ++i) {
            // Three names become "RandR 1.3, DAMAGE and XFIXES", two become "DAMAGE and XFIXES".
            names += (i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ") + missing[i];
        }
        *why = "the X server " + display + " offers no " + names +
               (missing.size() == 1 ? " extension" : " extensions");
    }
    return false;
}

} // namespace

std::optional<PlatformPreference>
platformPreferenceFromArguments(const std::vector<std::string>& arguments, std::string* badValue) {
    PlatformPreference preference = PlatformPreference::automatic;
    // The last platform option wins, but a bad value ends the search at once, even after a good
    // one. An empty value, as in "--platform=", is bad too. Other arguments are passed over.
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
        // A default PlatformChoice is the simulated platform with no failure.
        return {};
    }
    // An unset DISPLAY and an empty one are treated alike from here on.
    const std::string display = displayEnvironment != nullptr ? displayEnvironment : "";
    if (display.empty()) {
        const std::string why = "DISPLAY is not set";
        if (preference == PlatformPreference::x11) {
            log.error("the X11 platform was asked for at launch, but %{public}s", why);
            return {PlatformKind::x11, display, why};
        }
        log.notice("using the simulated platform: %{public}s", why);
        return {};
    }
    std::string why;
    // An empty canOpen selects probeX11, so a caller can pass its own probe and need no X server.
    if ((canOpen ? canOpen : probeX11)(display, &why)) {
        log.notice("using the X11 platform on display %{public}s", display);
        return {PlatformKind::x11, display, std::nullopt};
    }
    // A probe may refuse without giving a reason, and the log and failure need some text.
    if (why.empty()) {
        why = "cannot open X display " + display;
    }
    if (preference == PlatformPreference::x11) {
        log.error("the X11 platform was asked for at launch, but %{public}s", why);
    } else {
        // The user has a screen, or had one: a host without it would be seen by nobody.
        log.error("DISPLAY names the X server %{public}s, but %{public}s "
                  "(--platform=simulated serves without a screen)",
                  display, why);
    }
    // Both preferences end with the same failure; only the log message differs.
    return {PlatformKind::x11, display, why};
}

} // namespace orvane::platform
