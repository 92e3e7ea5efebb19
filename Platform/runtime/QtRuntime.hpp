#pragma once

#include "Platform/runtime/Runtime.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

class QObject;
class QSocketNotifier;

namespace orvane::platform {

// The real runtime on the Qt event loop. Construct it on the thread of the QCoreApplication
// (which must exist); that thread is the main queue. Destroy it there too, after the work
// made from it: its destructor cancels the live tasks and runs the main-queue jobs that this
// releases, so that cancelled tasks reach their end.
//
// The constructing thread asks for prompt wake-ups (requestPromptWakeUps).
//
// Sleeps wait on one timerfd per clock, watched by the event loop: CLOCK_MONOTONIC for the
// media clock (stands still while the computer sleeps), CLOCK_BOOTTIME for the continuous clock
// (counts the time asleep) and CLOCK_REALTIME for the wall clock. Background work runs on a
// detached thread per call; the destructor waits a little for work still running (cancelled
// tasks should make it end), and what runs on past that can no longer reach the runtime.
//
// expectPost posts a job that, when it is the last one queued, keeps the main thread spinning
// until the next job is posted (for at most the time given) and runs what was posted at once;
// not when the main thread runs on the processor the announcing thread ran on, which would
// only have to wait for the spin to end.
class QtRuntime final : public Runtime {
public:
    QtRuntime();
    ~QtRuntime() override;

    void post(Job job) override;
    void expectPost(Duration within) override;
    bool isMainThread() const override;
    ClockTime now(Clock clock) const override;
    std::shared_ptr<SerialQueue> makeSerialQueue(std::string label, QualityOfService qos) override;

protected:
    WakeId scheduleWake(Clock clock, ClockTime deadline, Job job) override;
    void cancelWake(WakeId id) override;
    void runOffMain(QualityOfService qos, Job job) override;

private:
    struct ClockTimer {
        int fd = -1;
        QSocketNotifier* notifier = nullptr;
        std::multimap<ClockTime, WakeId> deadlines;
    };
    struct Wake {
        Clock clock;
        ClockTime deadline;
        Job job;
    };

    void drainMainQueue();
    void scheduleDrain();
    // `poster`: the processor the thread that announced the post ran on.
    void stayAwakeUntilPosted(std::uint64_t own, std::chrono::steady_clock::time_point until,
                              int poster);
    void fireDue(Clock clock);
    void rearm(Clock clock);
    ClockTimer& timerFor(Clock clock);

    std::thread::id mainThread_;
    std::unique_ptr<QObject> context_;

    std::mutex queueMutex_;
    std::deque<Job> queue_;
    bool drainScheduled_ = false;
    // Jobs posted so far; written under the lock, read without it while staying awake.
    std::atomic<std::uint64_t> posted_{0};

    // Main thread only.
    std::array<ClockTimer, 3> timers_;
    std::map<WakeId, Wake> wakes_;
    WakeId nextWake_ = 1;

    // Background work running now; shared with its threads, which may outlive the runtime.
    struct BackgroundWork {
        std::mutex mutex;
        std::condition_variable ended;
        int running = 0;
    };
    std::shared_ptr<BackgroundWork> background_ = std::make_shared<BackgroundWork>();
};

} // namespace orvane::platform
