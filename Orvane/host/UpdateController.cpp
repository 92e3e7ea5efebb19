/*
 * Routes the updater's callbacks into a record of held work, `deferred_`, and empties it from the
 * host's tick. shouldPostponeRelaunch and willShowUpdate fill the record, and
 * releaseDeferredUpdate acts on at most one item per call. `launchAlertPending_` carries a mark
 * from the launch check to the next alert, which then need not wait for activation.
 */
#include "Orvane/host/UpdateController.hpp"

#include "Platform/system/Log.hpp"

#include <utility>

namespace orvane {

namespace {

const platform::Logger log{"Update"};

} // namespace

bool sessionCountsAsLive(bool starting, bool encoderExists, HostServingState state) {
    switch (state) {
    case HostServingState::streaming:
    case HostServingState::pausedAsleep:
    case HostServingState::recovering:
        return true;
    // These states do not settle the answer alone: idle with `starting` set is still live, and so
    // is failed while an encoder exists.
    case HostServingState::idle:
    case HostServingState::failed:
        break;
    }
    return starting || encoderExists;
}

DeferredUpdateAction DeferredUpdate::release(bool sessionLive, bool applicationActive) {
    if (sessionLive) {
        return NoHeldUpdateWork{};
    }
    // The relaunch goes before the alert: with both held, this call returns the relaunch and
    // leaves the alert for a later one. The exchange empties the slot, so the same relaunch is not
    // handed out twice.
    if (heldRelaunch) {
        return RunHeldRelaunch{std::exchange(heldRelaunch, nullptr)};
    }
    if (isPresentationHeld && (applicationActive || !presentationWaitsForActivation)) {
        isPresentationHeld = false;
        return ShowHeldAlert{};
    }
    return NoHeldUpdateWork{};
}

UpdateController::UpdateController(platform::SoftwareUpdaterFactory makeUpdater,
                                   std::function<bool()> isSessionActive,
                                   platform::ApplicationShell& shell)
    : makeUpdater_(std::move(makeUpdater))
    , isSessionActive_(std::move(isSessionActive))
    , shell_(shell) {}

UpdateController::~UpdateController() = default;

void UpdateController::startUpdater() {
    if (updater_ || !makeUpdater_) {
        return;
    }
    updater_ = makeUpdater_(*this);
    if (updater_) {
        launchCheck();
    }
}

void UpdateController::launchCheck() {
    if (updater_->automaticallyChecksForUpdates()) {
        launchAlertPending_ = true;
        updater_->checkForUpdatesInBackground();
        log.info("launch update check started");
    } else {
        log.info("automatic update checks are off; no launch check");
    }
}

void UpdateController::releaseDeferredUpdate() {
    auto action = deferred_.release(sessionActive(), shell_.isActive());
    if (auto* run = std::get_if<RunHeldRelaunch>(&action)) {
        // release has already emptied `heldRelaunch`, so without this flag updateOwnsRestart could
        // answer false while the relaunch runs.
        relaunchingForUpdate_ = true;
        if (run->relaunch) {
            run->relaunch();
        }
    } else if (std::holds_alternative<ShowHeldAlert>(action)) {
        log.info("showing the held-back update alert");
        if (updater_) {
            // Only the fact that an alert was held is kept, not the alert, so a new check has to
            // bring it up.
            updater_->checkForUpdates();
        }
    }
}

bool UpdateController::updateOwnsRestart() const {
    return static_cast<bool>(deferred_.heldRelaunch) || relaunchingForUpdate_ || installsOnQuit_;
}

bool UpdateController::shouldPostponeRelaunch(std::function<void()> installAndRelaunch) {
    if (sessionActive()) {
        // A later postponement replaces an earlier one.
        deferred_.heldRelaunch = std::move(installAndRelaunch);
        return true;
    }
    relaunchingForUpdate_ = true;
    return false;
}

void UpdateController::didFinishUpdateCycle(std::optional<std::string>) {
    launchAlertPending_ = false;
}

bool UpdateController::willInstallUpdateOnQuit(std::function<void()>) {
    installsOnQuit_ = true;
    return false;
}

bool UpdateController::shouldShowScheduledUpdate(bool inImmediateFocus) {
    if (sessionActive()) {
        return false;
    }
    if (inImmediateFocus) {
        return true;
    }
    // Shown by the updater only while the application shows no window.
    return shell_.activationPolicy() == platform::ActivationPolicy::accessory;
}

void UpdateController::willShowUpdate(bool showsItself) {
    // Read and cleared before the early return, so an alert the updater shows itself also uses up
    // the mark.
    const bool followsLaunchCheck = std::exchange(launchAlertPending_, false);
    if (showsItself) {
        return;
    }
    deferred_.isPresentationHeld = true;
    // An alert that follows the launch check is shown without waiting for activation.
    deferred_.presentationWaitsForActivation = !followsLaunchCheck;
    log.info("update alert held back until no session is live");
}

} // namespace orvane
