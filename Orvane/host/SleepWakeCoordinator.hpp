#pragma once

// Ends an active streaming session cleanly before the computer sleeps and brings it back after
// it wakes: before sleep the session stops with the sleep reason (the system waits for that);
// after wake a start is tried every three seconds, counting only the failures that happen while
// the network is up, and the fifth such failure gives up with a notice. A recovery that works
// is announced with a notice too. Main thread only.

#include "Orvane/host/HostServingState.hpp"
#include "Platform/runtime/Runtime.hpp"
#include "Platform/system/NetworkPathMonitor.hpp"
#include "Platform/system/SleepWakeNotifier.hpp"
#include "Platform/system/UserNotifications.hpp"

#include <QCoroTask>
#include <chrono>
#include <cstdint>
#include <memory>

namespace orvane {

// What the coordinator needs of the stream host.
class SleepWakeHost {
public:
    virtual ~SleepWakeHost() = default;
    virtual HostServingState servingState() const = 0;
    virtual void setServingState(HostServingState state) = 0;
    // Whether the encode controller holds an encoder now.
    virtual bool hasEncoder() const = 0;
    // Starts a session with the reconciler's resume codec; throws when the start fails.
    virtual QCoro::Task<void> startForRecovery() = 0;
    // Stops the session with the sleep reason; never fails.
    virtual QCoro::Task<void> stopForSleep() = 0;
};

enum class RecoveryAction {
    none,
    pause,
    attemptRecover,
    scheduleRetry,
    notifyRecovered,
    notifyFailed
};

struct RecoveryDecision {
    RecoveryAction action = RecoveryAction::none;
    HostServingState nextState = HostServingState::idle;
    std::int64_t nextAttempt = 0;
    bool operator==(const RecoveryDecision&) const = default;
};

// The decision rules; holds no state. "Unchanged" answers carry the state or count given.
struct RecoveryPolicy {
    static constexpr std::int64_t maxCountedFailures = 5;
    static constexpr std::chrono::seconds retryInterval{3};

    RecoveryDecision willSleep(HostServingState current) const;
    RecoveryDecision didWake(bool wasStreaming, HostServingState current) const;
    RecoveryDecision afterAttempt(bool succeeded, bool pathSatisfied, std::int64_t attempt,
                                  HostServingState current) const;
};

class SleepWakeCoordinator : public std::enable_shared_from_this<SleepWakeCoordinator> {
    struct Passkey {};

public:
    struct Collaborators {
        platform::Runtime& runtime;
        SleepWakeHost& host;
        platform::SleepWakeNotifier& notifier;
        platform::NetworkPathMonitor& pathMonitor;
        platform::UserNotificationCenter& notices;
    };

    static std::shared_ptr<SleepWakeCoordinator> make(Collaborators collaborators);
    SleepWakeCoordinator(Passkey, Collaborators collaborators);
    ~SleepWakeCoordinator();

    SleepWakeCoordinator(const SleepWakeCoordinator&) = delete;
    SleepWakeCoordinator& operator=(const SleepWakeCoordinator&) = delete;

    // Starts the path monitor and the sleep and wake observation.
    void start();
    // Ends the observation, cancels the pause and the recovery, cancels the path monitor.
    void stop();

    // The system announcements (also called by the observation).
    void willSleep(std::shared_ptr<platform::SleepHold> hold = nullptr);
    void didWake();

    // Starts a recovery; the host state's retry sets the attempt count to 0 first.
    void beginRecovery();
    std::int64_t attempt() const { return attempt_; }
    void setAttempt(std::int64_t attempt) { attempt_ = attempt; }

    bool wasStreaming() const { return wasStreaming_; }
    const platform::TaskHandle& pauseTask() const { return pauseTask_; }
    const platform::TaskHandle& recoveryTask() const { return recoveryTask_; }

private:
    QCoro::Task<bool> attemptRecovery();
    void postNotice(const std::string& title, const std::string& body);

    Collaborators c_;
    RecoveryPolicy policy_;
    bool wasStreaming_ = false;
    std::int64_t attempt_ = 0;
    platform::TaskHandle pauseTask_;
    platform::TaskHandle recoveryTask_;
};

} // namespace orvane
