#pragma once

// The program's command line, read before anything starts: `--help` and `--version` are
// answered and the program ends; an option it does not know ends it with status 2, before it
// writes a file, listens or runs adb. The line is split in two: the host's own options, and
// Qt's (-style, -display, ...), which alone are handed to Qt. The platform option is the host's
// in every spelling (one or two dashes, its value after "=" or as the next argument): Qt would
// take it for its own plugin option and end the program over a value it does not know.

#include <string>
#include <vector>

namespace orvane {

struct CommandLine {
    enum class Action {
        run,     // start the host
        help,    // print usageText() on standard output and end with 0
        version, // print the version on standard output and end with 0
        refuse,  // print `problem` on standard error and end with 2
    };
    Action action = Action::run;
    // One line, without its newline, for `refuse`.
    std::string problem;
    // For `run`: the host's own options, the platform as "--platform=VALUE".
    std::vector<std::string> hostArguments;
    // For `run`: Qt's options with their values, in their order on the line.
    std::vector<std::string> toolkitArguments;
    bool operator==(const CommandLine&) const = default;

    static constexpr int usageStatus = 2;

    // `arguments` without the program's name.
    static CommandLine parse(const std::vector<std::string>& arguments);
    static std::string usageText();
};

} // namespace orvane
