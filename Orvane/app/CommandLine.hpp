#pragma once

// The program's command line, read before anything starts: `--help` and `--version` are
// answered and the program ends; an option it does not know ends it with status 2, before it
// writes a file, listens or runs adb. Qt's own options (-style, -display, ...) pass through to
// Qt.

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
    bool operator==(const CommandLine&) const = default;

    static constexpr int usageStatus = 2;

    // `arguments` without the program's name.
    static CommandLine parse(const std::vector<std::string>& arguments);
    static std::string usageText();
};

} // namespace orvane
