#pragma once

// Runs a helper program as a child process and collects what it printed. The program is given
// by its path and an argument vector: no shell, no PATH search, so nothing in an argument can
// change what runs. Blocking; call it off the main thread.
//
// Both output pipes are read while the child runs, so a child that prints more than a pipe
// holds never stalls. Once the child has exited, reading goes on only for a short drain: a
// grandchild that inherited the pipes and keeps them open cannot hold the caller. A child that
// overruns its time limit gets SIGTERM, then SIGKILL when it is still there after the grace;
// so does one whose caller's token is cancelled (the host quitting, say). The child is always
// reaped before the call returns.

#include "Platform/runtime/Cancellation.hpp"
#include "Platform/runtime/Clock.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvane::platform {

struct ChildProcessLimits {
    // How long the child may run before it is asked to terminate.
    Duration timeLimit = std::chrono::seconds(8);
    // How long SIGTERM is given before SIGKILL.
    Duration terminationGrace = std::chrono::seconds(1);
    // How long the pipes are still read after the child has exited.
    Duration drainAfterExit = std::chrono::milliseconds(200);
    bool operator==(const ChildProcessLimits&) const = default;
};

struct ChildProcessResult {
    // The exit code when the child exited by itself.
    std::optional<int> exitCode;
    // The signal that ended the child, when one did.
    std::optional<int> signal;
    // Raw bytes, as the child wrote them.
    std::string standardOutput;
    std::string standardError;
    // True when the time limit ran out and the child was terminated.
    bool timedOut = false;
    // True when the caller's token was cancelled while the child ran and it was terminated.
    bool cancelled = false;
    // Set when the program could not be started (the system's text, e.g. "No such file or
    // directory"); nothing else is then set.
    std::optional<std::string> launchError;

    bool launched() const { return !launchError.has_value(); }
    // Exited by itself with code 0.
    bool succeeded() const { return !timedOut && !cancelled && exitCode == 0; }
    bool operator==(const ChildProcessResult&) const = default;
};

// Runs `executable` with `arguments` (argv[0] is the executable's path; `arguments` follow).
// Standard input is /dev/null; the environment is inherited. Cancelling `token` (from any
// thread) ends the child as an overrun time limit does, at once.
ChildProcessResult runChildProcess(const std::filesystem::path& executable,
                                   const std::vector<std::string>& arguments,
                                   const ChildProcessLimits& limits = {},
                                   const CancellationToken& token = {});

} // namespace orvane::platform
