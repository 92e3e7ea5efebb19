#pragma once

// The system's sleep and wake announcements. Before sleeping the system waits for the holds it
// handed out (up to a limit of its own), so the host can end its session first: whoever gets a
// SleepHold releases it, or drops it, once that work is done.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace orvane::platform {

class SleepHold {
public:
    explicit SleepHold(std::function<void()> release)
        : release_(std::move(release)) {}
    ~SleepHold() { release(); }
    SleepHold(const SleepHold&) = delete;
    SleepHold& operator=(const SleepHold&) = delete;

    void release() {
        if (auto release = std::exchange(release_, nullptr)) {
            release();
        }
    }

private:
    std::function<void()> release_;
};

struct SleepWakeHandlers {
    // On the main thread, before the system sleeps.
    std::function<void(std::shared_ptr<SleepHold>)> willSleep;
    // On the main thread, after the system woke.
    std::function<void()> didWake;
};

class SleepWakeNotifier {
public:
    virtual ~SleepWakeNotifier() = default;
    virtual void start(SleepWakeHandlers handlers) = 0;
    virtual void stop() = 0;
};

// systemd-logind on the system bus: PrepareForSleep, with a delay inhibitor held while awake.
// Without logind it logs one line and announces nothing. Main thread of a running
// QCoreApplication.
class LogindSleepWakeNotifier final : public SleepWakeNotifier {
public:
    // `busAddress`: a D-Bus address to use instead of the system bus (tests).
    explicit LogindSleepWakeNotifier(std::optional<std::string> busAddress = std::nullopt);
    ~LogindSleepWakeNotifier() override;
    LogindSleepWakeNotifier(const LogindSleepWakeNotifier&) = delete;
    LogindSleepWakeNotifier& operator=(const LogindSleepWakeNotifier&) = delete;

    void start(SleepWakeHandlers handlers) override;
    void stop() override;

    // Whether an inhibitor is held now (tests).
    bool holdsInhibitor() const;

    class Receiver;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The twin for tests: the test announces sleep and wake.
class ManualSleepWake final : public SleepWakeNotifier {
public:
    void start(SleepWakeHandlers handlers) override {
        handlers_ = std::move(handlers);
        started = true;
    }
    void stop() override {
        handlers_ = {};
        started = false;
    }

    // Announces sleep; true while the hold handed out has not been released.
    void announceSleep() {
        auto released = std::make_shared<bool>(false);
        holdReleased = released;
        if (handlers_.willSleep) {
            handlers_.willSleep(std::make_shared<SleepHold>([released] { *released = true; }));
        } else {
            *released = true;
        }
    }
    void announceWake() {
        if (handlers_.didWake) {
            handlers_.didWake();
        }
    }
    bool isHoldReleased() const { return !holdReleased || *holdReleased; }

    bool started = false;

private:
    SleepWakeHandlers handlers_;
    std::shared_ptr<bool> holdReleased;
};

} // namespace orvane::platform
