#pragma once

// Relaunching the application after repeated encoder hangs. A small shell helper, started just
// before the application quits, waits until the old process has gone and then starts the
// program again with "--resume-stream". A relaunch by itself happens at most once per run, at
// most once in ten minutes across runs, and never while a software update owns the restart;
// otherwise the windows offer the user a restart, which uses the same helper.

#include "Orvane/host/AutoRelaunchStore.hpp"
#include "Platform/runtime/Clock.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace orvane {

inline constexpr std::string_view resumeStreamArgument = "--resume-stream";

// Waits (every 0.2 s, at most 200 times) until the process of its first argument has gone, then
// runs the rest of its arguments as a command. The arguments are never part of the script's
// text, so a path with spaces, quotes or any other character arrives unchanged.
inline constexpr std::string_view relaunchHelperScript = "pid=$1\n"
                                                         "shift\n"
                                                         "polls=0\n"
                                                         "while kill -0 \"$pid\" 2>/dev/null; do\n"
                                                         "    [ \"$polls\" -ge 200 ] && exit 1\n"
                                                         "    sleep 0.2\n"
                                                         "    polls=$((polls + 1))\n"
                                                         "done\n"
                                                         "exec \"$@\"";

// The arguments of "/bin/sh" for the helper: "-c", the script, its name "orvane-relaunch", the
// process id to wait for, the program and "--resume-stream".
std::vector<std::string> relaunchHelperArguments(pid_t waitFor,
                                                 const std::filesystem::path& program);

// Starts the helper for the running process and program, detached; logs that it started.
// Throws platform::ProcessLaunchError.
void launchRelaunchHelper();
// The same for a given process and program (tests); returns the helper's process id.
pid_t launchRelaunchHelper(pid_t waitFor, const std::filesystem::path& program);

// The relaunch decisions of the host state model.
class SelfRelaunch {
public:
    static constexpr std::chrono::seconds minimumInterval{600};
    static constexpr std::chrono::seconds hardExitDelay{20};

    struct Collaborators {
        AutoRelaunchStore store;
        // UpdateController::updateOwnsRestart.
        std::function<bool()> updateOwnsRestart;
        // launchRelaunchHelper; throws platform::ProcessLaunchError.
        std::function<void()> launchHelper;
        // quitForRelaunch.
        std::function<void()> quitForRelaunch;
        // HostStateModel::tick.
        std::function<void()> tick;
        std::function<platform::DefaultsDate()> now;
    };

    explicit SelfRelaunch(Collaborators collaborators);

    // The stream host's restart-required handler, on the main thread.
    void relaunchAfterEncoderHang();
    // Starts the helper at most once per run; true when this call started it.
    bool startRelaunchHelper();
    // The windows' restart button: no ten-minute rule, no recorded date.
    void restartApp();

    // True once a helper was started in this run; never false again.
    bool relaunchRequested() const { return relaunchRequested_; }

private:
    Collaborators c_;
    bool relaunchRequested_ = false;
};

// Arms the hard exit (the process ends `SelfRelaunch::hardExitDelay` later whatever happens)
// and asks the application to terminate, so that the helper can start the new instance even
// when the termination stalls.
void quitForRelaunch(const std::function<void()>& armHardExit,
                     const std::function<void()>& terminate);
// The production hard exit: a detached thread that ends the process with status 0, without
// clean-up, after `delay`.
void armHardExit(platform::Duration delay = SelfRelaunch::hardExitDelay);

} // namespace orvane
