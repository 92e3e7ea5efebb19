// orvane-tablet: the reference tablet client. See usageText() for its flags and events.

#include "tools/tablet/TabletClient.hpp"
#include "tools/tablet/TabletOptions.hpp"
#include "tools/tablet/TabletScript.hpp"

#include <csignal>
#include <iostream>

int main(int argc, char** argv) {
    using namespace orvane::tablet;
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (!arguments.empty() && (arguments[0] == "--help" || arguments[0] == "-h")) {
        std::cout << usageText();
        return 0;
    }
    TabletOptions options;
    std::vector<ScriptStep> script;
    try {
        options = parseOptions(arguments);
        script = parseScript(options.script);
    } catch (const UsageError& error) {
        std::cerr << "orvane-tablet: " << error.what() << "\n\n" << usageText();
        return static_cast<int>(ExitStatus::usage);
    }
    // A host that goes away must end the run through the socket's errors, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    TabletClient client(std::move(options), std::move(script), std::cout);
    return static_cast<int>(client.run());
}
