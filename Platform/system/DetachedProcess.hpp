#pragma once

// Starting a program that outlives the host: it runs in a session of its own, with standard
// input on /dev/null and every descriptor above 2 closed, so that nothing the host holds open
// (listening sockets, the sleep inhibitor, files) stays open in it. No shell and no PATH search
// is involved in starting it.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orvane::platform {

class ProcessLaunchError : public std::runtime_error {
public:
    explicit ProcessLaunchError(const std::string& text)
        : std::runtime_error(text) {}
    // The system's text, e.g. "No such file or directory".
    std::string description() const { return what(); }
};

// Starts `executable` with `arguments` (argv[0] is `arguments0`, then `arguments`) and returns
// its process id without waiting for it. The caller that keeps running reaps it; one that is
// about to quit leaves that to the system. Throws ProcessLaunchError.
pid_t launchDetachedProcess(const std::filesystem::path& executable, const std::string& arguments0,
                            const std::vector<std::string>& arguments);

// The path of the running program (/proc/self/exe); empty when it cannot be read.
std::filesystem::path runningExecutablePath();

} // namespace orvane::platform
