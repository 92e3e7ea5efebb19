/*
 * Starts a program in its own session without waiting for it, and finds the path of the running
 * one. The launch collects its settings in spawn actions and attributes, stops adding to them at
 * the first error, and releases both before it throws or returns the process id.
 */
#include "Platform/system/DetachedProcess.hpp"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <system_error>

extern char** environ;

namespace orvane::platform {

namespace {

std::string systemText(int error) {
    return std::system_category().message(error);
}

} // namespace

pid_t launchDetachedProcess(const std::filesystem::path& executable, const std::string& arguments0,
                            const std::vector<std::string>& arguments) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    // The posix_spawn family returns its error number directly, so errno is not consulted here.
    if (int error = posix_spawn_file_actions_init(&actions); error != 0) {
        throw ProcessLaunchError(systemText(error));
    }
    if (int error = posix_spawnattr_init(&attributes); error != 0) {
        posix_spawn_file_actions_destroy(&actions);
        throw ProcessLaunchError(systemText(error));
    }

    // From here one error variable carries the first failure past the remaining steps to the
    // common cleanup, so nothing may throw over these two C objects on an error code.
    int error = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (error == 0) {
        // Descriptors that are not close-on-exec would otherwise keep the host's ports bound
        // in the helper, and the new instance could not listen on them.
        error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    }
    // An empty mask, because blocked signals would otherwise be inherited across the launch.
    sigset_t noSignals;
    sigemptyset(&noSignals);
    sigset_t defaultSignals;
    sigemptyset(&defaultSignals);
    // Signals that are ignored stay ignored across exec, so these are put back to their default
    // action.
    sigaddset(&defaultSignals, SIGPIPE);
    sigaddset(&defaultSignals, SIGCHLD);
    sigaddset(&defaultSignals, SIGINT);
    sigaddset(&defaultSignals, SIGTERM);
    if (error == 0) {
        error = posix_spawnattr_setsigmask(&attributes, &noSignals);
    }
    if (error == 0) {
        error = posix_spawnattr_setsigdefault(&attributes, &defaultSignals);
    }
    if (error == 0) {
        // A session of its own: the end of the host's terminal or process group does not end it.
        error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                          POSIX_SPAWN_SETSIGDEF);
    }

    // The pointers borrow from the caller's strings, which outlive the spawn call; the closing
    // null ends the vector.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(arguments0.c_str()));
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = -1;
    if (error == 0) {
        error = posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environ);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        throw ProcessLaunchError(systemText(error));
    }
    return pid;
}

std::filesystem::path runningExecutablePath() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path{} : path;
}

} // namespace orvane::platform
