#include "Orvane/app/CommandLine.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using orvane::CommandLine;
using Action = CommandLine::Action;

struct Case {
    std::vector<std::string> arguments;
    Action action;
    std::string problem = {};
};

TEST(CommandLine, AnswersRunsOrRefusesEachLine) {
    const std::vector<Case> cases = {
        {{}, Action::run},
        // What the autostart entry and the relaunch helper pass.
        {{"--launched-at-login"}, Action::run},
        {{"--resume-stream"}, Action::run},
        {{"--platform=x11", "--resume-stream"}, Action::run},
        {{"--platform=simulated"}, Action::run},
        {{"--platform=auto"}, Action::run},
        // Qt's own options, with their values, in either dash form.
        {{"-style", "fusion", "--launched-at-login"}, Action::run},
        {{"--display", ":1"}, Action::run},
        {{"-reverse"}, Action::run},
        {{"--help"}, Action::help},
        {{"-h"}, Action::help},
        // Help wins wherever it stands, also over an option it does not know.
        {{"--launched-at-login", "--help"}, Action::help},
        {{"--bogus", "--help"}, Action::help},
        {{"--version"}, Action::version},
        {{"--bogus"}, Action::refuse, "orvane: unknown option --bogus (see orvane --help)"},
        {{"--version", "--helpme"},
         Action::refuse,
         "orvane: unknown option --helpme (see orvane --help)"},
        {{"-x"}, Action::refuse, "orvane: unknown option -x (see orvane --help)"},
        {{"tablet"}, Action::refuse, "orvane: unexpected argument tablet (see orvane --help)"},
        // A near miss of a known option is still unknown.
        {{"--resume-stream=1"},
         Action::refuse,
         "orvane: unknown option --resume-stream=1 (see orvane --help)"},
        {{"--platform=wayland"},
         Action::refuse,
         "orvane: unknown platform “wayland” (x11, simulated or auto)"},
        // The platform option is the host's in every spelling, never Qt's plugin option.
        {{"--platform", "x11"}, Action::run},
        {{"-platform", "simulated"}, Action::run},
        {{"--platform", "wayland"},
         Action::refuse,
         "orvane: unknown platform “wayland” (x11, simulated or auto)"},
        {{"-platform", "xcb"},
         Action::refuse,
         "orvane: unknown platform “xcb” (x11, simulated or auto)"},
        {{"--platform"}, Action::refuse, "orvane: --platform needs a value"},
        // A value Qt wants must be there: the next option is not taken as one silently.
        {{"-style"}, Action::refuse, "orvane: -style needs a value"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& argument : c.arguments) {
            line += argument + " ";
        }
        const CommandLine parsed = CommandLine::parse(c.arguments);
        EXPECT_EQ(parsed.action, c.action) << line;
        EXPECT_EQ(parsed.problem, c.problem) << line;
    }
}

// What runs is split in two: the host's own options, and Qt's with their values, which alone
// reach Qt.
TEST(CommandLine, SplitsTheHostsOptionsFromQts) {
    struct Split {
        std::vector<std::string> arguments;
        std::vector<std::string> host;
        std::vector<std::string> toolkit;
    };
    const std::vector<Split> splits = {
        {{}, {}, {}},
        {{"--platform", "x11"}, {"--platform=x11"}, {}},
        {{"-platform", "simulated", "-style", "fusion", "--launched-at-login"},
         {"--platform=simulated", "--launched-at-login"},
         {"-style", "fusion"}},
        {{"--platform=auto", "-reverse", "--resume-stream", "--display", ":1"},
         {"--platform=auto", "--resume-stream"},
         {"-reverse", "--display", ":1"}},
        // A value of Qt's is Qt's, whatever it reads like.
        {{"-title", "--resume-stream"}, {}, {"-title", "--resume-stream"}},
    };
    for (const Split& split : splits) {
        std::string line;
        for (const auto& argument : split.arguments) {
            line += argument + " ";
        }
        const CommandLine parsed = CommandLine::parse(split.arguments);
        ASSERT_EQ(parsed.action, Action::run) << line;
        EXPECT_EQ(parsed.hostArguments, split.host) << line;
        EXPECT_EQ(parsed.toolkitArguments, split.toolkit) << line;
    }
}

TEST(CommandLine, UsageNamesEveryOptionThePortsAndTheLaunchWithoutAScreen) {
    const std::string usage = CommandLine::usageText();
    for (const char* word :
         {"--platform=x11", "--platform=simulated", "--launched-at-login", "--resume-stream",
          "--version", "--help", "9000", "9001", "without a screen", "SIGHUP"}) {
        EXPECT_NE(usage.find(word), std::string::npos) << word;
    }
    // Every line fits a terminal of 80 columns.
    std::size_t begin = 0;
    while (begin < usage.size()) {
        const std::size_t end = usage.find('\n', begin);
        ASSERT_NE(end, std::string::npos) << "ends with a newline";
        EXPECT_LE(end - begin, 80U) << usage.substr(begin, end - begin);
        begin = end + 1;
    }
}

} // namespace
