/*
 * Pauses a running stream when the system announces sleep and tries to bring it back after the
 * wake. The policy functions only decide; the coordinator applies their answers to the host's
 * serving state, the attempt count and the notices. The pause and the recovery are separate tasks,
 * and each first waits for the other's last task, so that stopping and starting the session do not
 * overlap. What links a sleep to the next wake is the flag set in willSleep and read in didWake.
 */
#include "Orvane/host/SleepWakeCoordinator.hpp"

#include "Platform/system/Log.hpp"
#include "Platform/system/PlatformWords.hpp"

namespace orvane {

namespace {

const platform::Logger log{"SleepWakeCoordinator"};

// A default-made handle stands for no task, so there is nothing to wait for.
bool refersToTask(const platform::TaskHandle& handle) {
    return !(handle == platform::TaskHandle{});
}

} // namespace

RecoveryDecision RecoveryPolicy::willSleep(HostServingState current) const {
    // Recovering counts as active, so a computer that falls asleep again in the middle of a
    // recovery tries once more after the next wake.
    if (current == HostServingState::streaming || current == HostServingState::recovering) {
        return {RecoveryAction::pause, HostServingState::pausedAsleep, 0};
    }
    return {RecoveryAction::none, current, 0};
}

RecoveryDecision RecoveryPolicy::didWake(bool wasStreaming, HostServingState current) const {
    if (wasStreaming) {
        return {RecoveryAction::attemptRecover, HostServingState::recovering, 0};
    }
    return {RecoveryAction::none, current, 0};
}

RecoveryDecision RecoveryPolicy::afterAttempt(bool succeeded, bool pathSatisfied,
                                              std::int64_t attempt,
                                              HostServingState current) const {
    // Success is looked at first, so a network that is down does not turn a working start into a
    // retry.
    if (succeeded) {
        return {RecoveryAction::notifyRecovered, current, attempt};
    }
    if (!pathSatisfied) {
        // The network is down: the failure says nothing about the host.
        return {RecoveryAction::scheduleRetry, HostServingState::recovering, attempt};
    }
    // The count given is of earlier failures. With the limit of 5, attempt 3 becomes a retry with
    // count 4, and attempt 4 gives 4 + 1 = 5 and ends the recovery as failed.
    if (attempt + 1 >= maxCountedFailures) {
        return {RecoveryAction::notifyFailed, HostServingState::failed, attempt + 1};
    }
    return {RecoveryAction::scheduleRetry, HostServingState::recovering, attempt + 1};
}

std::shared_ptr<SleepWakeCoordinator> SleepWakeCoordinator::make(Collaborators collaborators) {
    // The callbacks and tasks use weak_from_this, which needs an object owned by a shared pointer;
    // the private Passkey keeps other code from constructing one directly. The collaborators are
    // references and must outlive the coordinator.
    return std::make_shared<SleepWakeCoordinator>(Passkey{}, collaborators);
}

SleepWakeCoordinator::SleepWakeCoordinator(Passkey, Collaborators collaborators)
    : c_(collaborators) {}

SleepWakeCoordinator::~SleepWakeCoordinator() {
    pauseTask_.cancel();
    recoveryTask_.cancel();
}

void SleepWakeCoordinator::start() {
    // Runs before a wake can be announced, because the recovery asks the monitor whether the
    // network is up.
    c_.pathMonitor.start();
    std::weak_ptr<SleepWakeCoordinator> weak = weak_from_this();
    // The notifier gets weak references, so it does not keep the coordinator alive, and an
    // announcement after its end does nothing.
    c_.notifier.start({
        .willSleep =
            [weak](std::shared_ptr<platform::SleepHold> hold) {
                if (auto self = weak.lock()) {
                    self->willSleep(std::move(hold));
                }
            },
        .didWake =
            [weak] {
                if (auto self = weak.lock()) {
                    self->didWake();
                }
            },
    });
}

void SleepWakeCoordinator::stop() {
    // The announcements end first, so that no new pause or recovery begins after the cancellations
    // below.
    c_.notifier.stop();
    recoveryTask_.cancel();
    pauseTask_.cancel();
    c_.pathMonitor.cancel();
}

void SleepWakeCoordinator::willSleep(std::shared_ptr<platform::SleepHold> hold) {
    c_.runtime.assertMainThread("SleepWakeCoordinator::willSleep");
    // The handle is copied before the cancellation because the pause still has to wait for that
    // task: cancelling asks it to end but does not mean that it has ended.
    const platform::TaskHandle interruptedRecovery = recoveryTask_;
    recoveryTask_.cancel();
    pauseTask_.cancel();

    const auto decision = policy_.willSleep(c_.host.servingState());
    wasStreaming_ = decision.action == RecoveryAction::pause;
    attempt_ = 0;
    if (decision.action != RecoveryAction::pause) {
        // Nothing to end: the system may sleep at once.
        if (hold) {
            hold->release();
        }
        return;
    }
    log.notice("sleep: pausing active stream");
    std::weak_ptr<SleepWakeCoordinator> weak = weak_from_this();
    const HostServingState nextState = decision.nextState;
    // The task owns the hold until the session has stopped, which is what delays the system's
    // sleep. The hold is released even when the coordinator has gone meanwhile, since otherwise
    // the system would be kept waiting.
    pauseTask_ = c_.runtime.startTask([weak, interruptedRecovery, hold, nextState](
                                          platform::CancellationToken) -> QCoro::Task<void> {
        // An attempt under way is waited for, never interrupted.
        if (refersToTask(interruptedRecovery)) {
            co_await interruptedRecovery.finished();
        }
        if (auto self = weak.lock()) {
            co_await self->c_.host.stopForSleep();
            // Set after the stop, because a stopping host puts its own idle state in place.
            self->c_.host.setServingState(nextState);
        }
        if (hold) {
            hold->release();
        }
    });
}

void SleepWakeCoordinator::didWake() {
    c_.runtime.assertMainThread("SleepWakeCoordinator::didWake");
    attempt_ = 0;
    // The flag from willSleep decides, not the present state: a stream that was not active before
    // sleep is not started by the wake.
    if (policy_.didWake(wasStreaming_, c_.host.servingState()).action !=
        RecoveryAction::attemptRecover) {
        return;
    }
    log.notice("wake: recovering paused stream");
    beginRecovery();
}

void SleepWakeCoordinator::beginRecovery() {
    c_.runtime.assertMainThread("SleepWakeCoordinator::beginRecovery");
    recoveryTask_.cancel();
    c_.host.setServingState(HostServingState::recovering);
    // A quick wake can arrive while the pause is still stopping the session; a start made then
    // would collide with that stop.
    const platform::TaskHandle precedingPause = pauseTask_;
    std::weak_ptr<SleepWakeCoordinator> weak = weak_from_this();
    recoveryTask_ = c_.runtime.startTask([weak, precedingPause](platform::CancellationToken token)
                                             -> QCoro::Task<void> {
        if (refersToTask(precedingPause)) {
            co_await precedingPause.finished();
        }
        // The first attempt runs at once and the interval comes only between attempts, so five
        // counted failures in a row include four waits of three seconds.
        while (!token.isCancelled()) {
            auto self = weak.lock();
            if (!self) {
                co_return;
            }
            const bool succeeded = co_await self->attemptRecovery();
            // A sleep or a stop during the attempt has taken over the state, so this result must
            // neither change it nor post a notice.
            if (token.isCancelled()) {
                co_return;
            }
            const bool pathUp = self->c_.pathMonitor.isSatisfied();
            const auto decision = self->policy_.afterAttempt(succeeded, pathUp, self->attempt_,
                                                             self->c_.host.servingState());
            switch (decision.action) {
            case RecoveryAction::notifyRecovered:
                log.notice("wake: recovery succeeded");
                // A start that ran has set streaming; one that was not needed (an encoder
                // already ran) has not, and the state must not stay in recovering.
                if (self->c_.host.servingState() == HostServingState::recovering) {
                    self->c_.host.setServingState(HostServingState::streaming);
                }
                self->postNotice(
                    "Orvane reconnected",
                    std::string(platform::platformText(platform::PlatformText::resumedAfterWake)));
                co_return;
            case RecoveryAction::notifyFailed:
                self->attempt_ = decision.nextAttempt;
                log.error("wake: recovery failed after %{public}ld attempts", self->attempt_);
                self->c_.host.setServingState(HostServingState::failed);
                self->postNotice("Orvane needs attention",
                                 "Streaming couldn't resume after waking. Open Orvane to retry.");
                co_return;
            case RecoveryAction::scheduleRetry:
                self->attempt_ = decision.nextAttempt;
                self->c_.host.setServingState(HostServingState::recovering);
                break;
            // The policy does not give these answers after an attempt; they are listed to complete
            // the switch.
            case RecoveryAction::none:
            case RecoveryAction::pause:
            case RecoveryAction::attemptRecover:
                co_return;
            }
            platform::Runtime& runtime = self->c_.runtime;
            // The strong reference is dropped before the wait, so the coordinator can be destroyed
            // during it; its destructor then cancels the token. The runtime reference was taken
            // beforehand for that reason.
            self.reset();
            try {
                co_await runtime.sleep(RecoveryPolicy::retryInterval, platform::Clock::continuous,
                                       token);
            } catch (const platform::CancellationError&) {
                // Seen by the loop's check.
            }
        }
    });
}

QCoro::Task<bool> SleepWakeCoordinator::attemptRecovery() {
    // An encoder already exists, so something else has started the session and a second start is
    // not needed.
    if (c_.host.hasEncoder()) {
        co_return true;
    }
    try {
        co_await c_.host.startForRecovery();
        co_return true;
    } catch (const platform::CancellationError&) {
        log.notice("wake: the recreate attempt was stopped");
        // The loop treats this like another failed attempt unless the recovery itself was
        // cancelled.
        co_return false;
    } catch (const std::exception& error) {
        log.error("wake: recreate attempt failed: %{public}s", std::string(error.what()));
        co_return false;
    }
}

void SleepWakeCoordinator::postNotice(const std::string& title, const std::string& body) {
    c_.notices.add({platform::makeNoticeIdentifier(), title, body},
                   [](std::optional<std::string> error) {
                       // A notice that cannot be delivered is only logged; the recovery's outcome
                       // stands.
                       if (error) {
                           log.error("recovery notification failed: %{public}s", *error);
                       }
                   });
}

} // namespace orvane
