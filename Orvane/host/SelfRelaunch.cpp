#include "Orvane/host/SelfRelaunch.hpp"

#include "Platform/system/DetachedProcess.hpp"
#include "Platform/system/Log.hpp"

#include <thread>
#include <unistd.h>

namespace orvane {

namespace {

const platform::Logger relaunchLog{"SelfRelaunch"};
const platform::Logger modelLog{"HostStateModel"};

} // namespace

std::vector<std::string> relaunchHelperArguments(pid_t waitFor,
                                                 const std::filesystem::path& program) {
    return {"-c",
            std::string(relaunchHelperScript),
            "orvane-relaunch",
            std::to_string(waitFor),
            program.string(),
            std::string(resumeStreamArgument)};
}

pid_t launchRelaunchHelper(pid_t waitFor, const std::filesystem::path& program) {
    if (program.empty()) {
        throw platform::ProcessLaunchError("the running program’s path cannot be read");
    }
    const pid_t helper = platform::launchDetachedProcess("/bin/sh", "/bin/sh",
                                                         relaunchHelperArguments(waitFor, program));
    relaunchLog.notice("relaunch helper started; quitting so it can open a fresh Orvane");
    return helper;
}

void launchRelaunchHelper() {
    // The helper outlives this process, which quits right after; nobody reaps it here.
    launchRelaunchHelper(::getpid(), platform::runningExecutablePath());
}

SelfRelaunch::SelfRelaunch(Collaborators collaborators)
    : c_(std::move(collaborators)) {}

void SelfRelaunch::relaunchAfterEncoderHang() {
    const auto now = c_.now();
    bool refuse = c_.updateOwnsRestart && c_.updateOwnsRestart();
    if (!refuse) {
        // A date in the future (the clock was set back) counts as recent.
        if (auto last = c_.store.lastRelaunch(); last && now - *last < minimumInterval) {
            refuse = true;
        }
    }
    if (refuse) {
        modelLog.notice("not restarting by itself: it already did within ten minutes, or an "
                        "update owns the restart");
        c_.tick();
        return;
    }
    if (relaunchRequested_) {
        // A helper already runs for this process; nothing is relaunched twice.
        c_.tick();
        return;
    }
    // The date is on disk before the helper runs: the quit may end in a hard exit, and a date
    // that never reached the file would let the next run relaunch again at once.
    const auto previous = c_.store.stored();
    if (!c_.store.recordRelaunch(now)) {
        modelLog.error("not restarting by itself: the time of this relaunch could not be saved");
        c_.tick();
        return;
    }
    if (startRelaunchHelper()) {
        c_.quitForRelaunch();
        return;
    }
    // No relaunch happened: the date would hold off the next one for ten minutes.
    c_.store.putBack(previous);
    c_.tick();
}

bool SelfRelaunch::startRelaunchHelper() {
    if (relaunchRequested_) {
        return false;
    }
    try {
        c_.launchHelper();
    } catch (const platform::ProcessLaunchError& error) {
        modelLog.error("could not start the relaunch helper: %{public}s", error.description());
        return false;
    }
    relaunchRequested_ = true;
    return true;
}

void SelfRelaunch::restartApp() {
    if (!(c_.updateOwnsRestart && c_.updateOwnsRestart()) && startRelaunchHelper()) {
        c_.quitForRelaunch();
        return;
    }
    c_.tick();
}

void quitForRelaunch(const std::function<void()>& armExit, const std::function<void()>& terminate) {
    armExit();
    terminate();
}

void armHardExit(platform::Duration delay) {
    std::thread([delay] {
        std::this_thread::sleep_for(delay);
        ::_exit(0);
    }).detach();
}

} // namespace orvane
