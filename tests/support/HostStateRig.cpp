/*
 * Lets a test drive a host state model through plain fields. The constructor wires the model's
 * questions to lambdas that read the rig's fields when asked, and its requests to lambdas that
 * count them, so a test sets a field, refreshes, then looks at the model or a counter.
 */
#include "tests/support/HostStateRig.hpp"

#include "Platform/system/DetachedProcess.hpp"

#include <stdexcept>

namespace orvane::testsupport {

QCoro::Task<void> ScriptedStreamHost::start(VideoCodec) {
    // Thrown before the state is touched, so a failed start leaves the host as it was; whoever
    // awaits the task gets the exception.
    if (startError) {
        throw std::runtime_error(*startError);
    }
    encoder = true;
    state = HostServingState::streaming;
    co_return;
}

QCoro::Task<void> ScriptedStreamHost::stop(StreamStopReason) {
    encoder = false;
    state = HostServingState::idle;
    co_return;
}

HostStateRig::HostStateRig() {
    HostStateModel::Collaborators c{
        .runtime = runtime,
        .streamHost = host,
        .server = nullptr,
        .sendStats = {},
        .forwardState = {},
        .canCheckForUpdates = {},
        .updateOwnsRestart = [this] { return updateOwnsRestart; },
        .releaseDeferredUpdate = {},
        .restartRecovery = {},
        .firstRunDefaults = defaults,
        .authorization = {.preflight = [this] { return screenRecordingGranted; },
                          .requestAccess = [this] { ++screenRecordingRequests; }},
        .inputAuthorization = {.preflight = [this] { return accessibilityGranted; },
                               .requestAccess = [this] { ++accessibilityRequests; }},
        .preferredLanguage = [this] { return language; },
        .relaunch =
            SelfRelaunch::Collaborators{
                .store = AutoRelaunchStore(defaults),
                .updateOwnsRestart = [this] { return updateOwnsRestart; },
                .launchHelper =
                    [this] {
                        // The count comes after the throw, so helperLaunches stays 0 while
                        // helperStarts is false.
                        if (!helperStarts) {
                            throw platform::ProcessLaunchError("no helper in this test");
                        }
                        ++helperLaunches;
                    },
                .quitForRelaunch = [this] { ++quitsForRelaunch; },
                .tick = {},
                .now = [] { return platform::DefaultsDate{}; },
            },
    };
    model = HostStateModel::make(std::move(c));
}

HostStateRig::~HostStateRig() {
    // Runs queued work while the members it may use still exist.
    runtime.runUntilIdle();
}

// The error is cleared only once the runtime is idle; cleared earlier, a start still queued would
// succeed.
void HostStateRig::failStart(const std::string& message) {
    host.startError = message;
    model->start();
    runtime.runUntilIdle();
    host.startError.reset();
}

void HostStateRig::hangEncoders() {
    // Uses the model's own threshold, so the rig follows a changed limit.
    host.abandoned = HostStateModel::hangsBeforeRestart;
    model->refresh();
}

} // namespace orvane::testsupport
