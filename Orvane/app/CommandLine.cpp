/*
 * Reads the arguments once from left to right, sorting each into the host's list or Qt's, and
 * stops at the first one it has to refuse. A value given as a separate argument is taken together
 * with its option, so the loop does not read it again as an option. After the loop, help found
 * anywhere replaces a refusal, and an outcome other than `run` leaves both lists empty. Nothing is
 * printed or ended here: the caller acts on the returned action and problem text.
 */
#include "Orvane/app/CommandLine.hpp"

#include "Orvane/host/SelfRelaunch.hpp"
#include "Platform/PlatformChoice.hpp"
#include "Platform/system/LoginItems.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace orvane {

namespace {

// Qt reads these itself (QGuiApplication, QApplication and the xcb platform); each takes the
// next argument as its value. Qt also takes them with two dashes.
using namespace std::string_view_literals;
// Qt's "platform" is not among them: the host's own option has that name.
constexpr std::array qtOptionsWithValue = {
    "platformpluginpath"sv,
    "platformtheme"sv,
    "plugin"sv,
    "display"sv,
    "name"sv,
    "session"sv,
    "style"sv,
    "stylesheet"sv,
    "qwindowgeometry"sv,
    "qwindowtitle"sv,
    "qwindowicon"sv,
    "geometry"sv,
    "title"sv,
};
// These take no value, so the argument after one is read on its own: "-reverse foo" is refused
// over "foo".
constexpr std::array qtFlags = {"reverse"sv, "widgetcount"sv, "nograb"sv, "dograb"sv, "sync"sv};

// An option's name without its one or two dashes ("=value" and all); empty for an argument that
// is no option.
std::string_view qtName(std::string_view argument) {
    // Two dashes are tested first because "--style" also starts with "-"; removing just one would
    // leave "-style", which matches no name. The result points into the caller's string and is
    // valid only as long as that string.
    if (argument.starts_with("--")) {
        argument.remove_prefix(2);
    } else if (argument.starts_with("-")) {
        argument.remove_prefix(1);
    } else {
        // An empty name matches neither table nor the platform option, so the argument falls
        // through to the refusal at the end of the loop.
        return {};
    }
    return argument;
}

template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::ranges::find(names, name) != names.end();
}

} // namespace

CommandLine CommandLine::parse(const std::vector<std::string>& arguments) {
    constexpr std::string_view platformName = "platform";
    constexpr std::string_view platformWithValue = "platform=";
    // Builds a fresh result, so assigning it drops the lists gathered so far and an earlier
    // `version` action.
    const auto refusal = [](std::string problem) {
        return CommandLine{Action::refuse, std::move(problem), {}, {}};
    };
    CommandLine result;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            // Asking for help wins over anything else on the line.
            return CommandLine{Action::help, {}, {}, {}};
        }
        if (argument == "--version") {
            // Does not return yet: an argument further on may still ask for help or be refused.
            result.action = Action::version;
            continue;
        }
        // Only the exact spelling counts here, and the argument is passed on unchanged.
        if (argument == resumeStreamArgument || argument == platform::loginLaunchArgument) {
            result.hostArguments.push_back(argument);
            continue;
        }
        // `name` and `argument` refer to the vector's own string, so both still mean the option
        // after `++i` has moved on to its value.
        const std::string_view name = qtName(argument);
        if (name == platformName || name.starts_with(platformWithValue)) {
            std::string value;
            if (name == platformName) {
                // Tested before the index moves, so a trailing "--platform" is refused instead of
                // reading past the end.
                if (i + 1 >= arguments.size()) {
                    result = refusal("orvane: " + argument + " needs a value");
                    break;
                }
                value = arguments[++i];
            } else {
                value = std::string(name.substr(platformWithValue.size()));
            }
            // Brings every spelling to one form: "-platform x11" and "--platform=x11" both become
            // "--platform=x11".
            const std::string option = "--platform=" + value;
            std::string badValue;
            // The list holds this one option, so the check judges this value alone, whatever else
            // is on the line.
            if (!platform::platformPreferenceFromArguments({option}, &badValue)) {
                result =
                    refusal("orvane: unknown platform “" + badValue + "” (x11, simulated or auto)");
                break;
            }
            result.hostArguments.push_back(option);
            continue;
        }
        if (among(qtFlags, name)) {
            result.toolkitArguments.push_back(argument);
            continue;
        }
        if (among(qtOptionsWithValue, name)) {
            if (i + 1 >= arguments.size()) {
                result = refusal("orvane: " + argument + " needs a value");
                break;
            }
            // The option keeps the dashes it was typed with, and its value follows directly as an
            // entry of its own, the pairing Qt expects.
            result.toolkitArguments.push_back(argument);
            result.toolkitArguments.push_back(arguments[++i]);
            continue;
        }
        // Reached when no branch above took the argument. An empty argument has no dash and is
        // reported as unexpected.
        result = refusal(argument.starts_with("-")
                             ? "orvane: unknown option " + argument + " (see orvane --help)"
                             : "orvane: unexpected argument " + argument + " (see orvane --help)");
        break;
    }
    // A refusal stands even after --version: the line as a whole cannot be run.
    for (std::size_t j = 0; result.action == Action::refuse && j < arguments.size(); ++j) {
        // The loop stopped at the refused argument and has not seen what follows. For "--bogus
        // --help" it ends at index 0, and the request is found here at index 1.
        if (arguments[j] == "--help" || arguments[j] == "-h") {
            return CommandLine{Action::help, {}, {}, {}};
        }
    }
    // "--version -style fusion" thus gives the same result as "--version" alone.
    if (result.action != Action::run) {
        result.hostArguments.clear();
        result.toolkitArguments.clear();
    }
    return result;
}

std::string CommandLine::usageText() {
    // A raw string: line breaks and indentation are printed as they stand, and the text ends with
    // its own newline. The list is written by hand, so a change to the options in `parse` needs
    // one here too.
    return R"(usage: orvane [options]
Makes an Android tablet with the Orvane app an extended display of this
computer: a virtual display, streamed as H.264 or HEVC video over TLS, with
the tablet's touch and pen as input. One host runs per user; starting it
again while it runs brings up its window and ends.

options
  --platform=x11        use the X server named by DISPLAY; end when it
                        cannot be used
  --platform=simulated  simulated displays, capture and input, no screen
  --platform=auto       the X server when DISPLAY names one (as x11), else
                        simulated (the default); "--platform x11" works too
  --launched-at-login   as the autostart entry starts it: no window at
                        launch while the desktop's tray shows the host
  --resume-stream       start sharing at once (the host passes it when it
                        restarts itself)
  --version             print the version and end
  -h, --help            print this text and end
  Qt's own options (-style, -display, ...) are passed to Qt.

ports
  9000  TCP, TLS with the tablet's certificate: the stream; advertised as
        _orvane._tcp where an Avahi daemon runs
  9001  TCP on 127.0.0.1: the USB readiness reply. With adb installed, a
        tablet on the USB cable reaches both through adb reverse forwarding.

without a screen
  Without DISPLAY the host runs on the simulated platform: it starts
  serving tablets at once, logs where it listens, and asks about a tablet
  that pairs for the first time on the terminal it runs in (without a
  terminal, the tablet is refused). A launch on a screen does not hand over
  to such a host: it says so and ends.

SIGTERM, SIGINT and SIGHUP quit as the tray's Quit does: a connected tablet
is told that sharing stopped, then the host stops its services and removes
its virtual display. A SIGHUP ignored when the host starts (nohup) stays
ignored.
)";
}

} // namespace orvane
