#pragma once

#include "Platform/runtime/Runtime.hpp"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace orvane::platform {

// The virtual-time twin of QtRuntime, for tests: nothing runs and no clock moves until the test
// calls advance(), runUntilIdle() or systemSleep(). Everything runs on the thread that calls
// them, one entry at a time; no Qt event loop (and no QCoreApplication) is needed. A 30-second
// deadline takes microseconds of real time.
//
// Ordering rule. The runtime keeps one schedule of entries. Each entry has a clock, a due time
// on that clock and a sequence number drawn from one counter when the entry is added:
//  - a posted main-queue job, a task start, a serial-queue job, background work and the
//    wake-up of a cancelled sleep are due now (on the media clock);
//  - a sleep is due at its start plus its duration, on its own clock;
//  - a timer fire is due at its deadline on the media clock; a repeating timer adds its next
//    fire (previous deadline + interval) when the current fire has returned.
// advance(d) sets the target to now + d on the media clock and then, as long as an entry is due
// at or before the target, takes the earliest one — the smallest due time, ties broken by the
// smaller sequence number, i.e. insertion order — moves all clocks forward to its due time
// (never back) and runs it. Entries that it adds take part at once. When nothing is due any
// more, all clocks move to the target. runUntilIdle() is advance(0): it runs everything that is
// due now, including what those entries add for now.
// The clocks move together: each keeps its offset from the media clock, so due times on
// different clocks compare as media times. systemSleep(d) models the computer sleeping: the
// continuous and wall clocks jump ahead by d, the media clock stands still, and then everything
// that became due runs as in runUntilIdle() (continuous and wall sleeps that ended during the
// sleep run in their order, at the time of waking).
//
// Serial queues of this runtime run their jobs and timer handlers as entries of the same
// schedule, on the test's thread; while they run, isMainThread() is false and the queue's
// isCurrent() true. Background work runs the same way (isMainThread() false).
//
// Failures reported by tasks and jobs are written to stderr and kept for failures().
class VirtualRuntime final : public Runtime {
public:
    struct StartTimes {
        ClockTime media = std::chrono::hours(1);
        ClockTime continuous = std::chrono::hours(1);
        // 2025-01-01T00:00:00Z
        ClockTime wall = std::chrono::seconds(1'735'689'600);
    };

    VirtualRuntime();
    explicit VirtualRuntime(StartTimes start);
    // Cancels every live task and runs what that releases (due now), then drops the rest.
    ~VirtualRuntime() override;

    void advance(Duration duration);
    void runUntilIdle();
    void systemSleep(Duration duration);

    // Entries waiting in the schedule (due now or later).
    std::size_t pendingCount() const;
    // Media time until the earliest entry is due (zero when one is due now); none when idle.
    std::optional<Duration> timeToNextEntry() const;
    std::vector<std::string> failures() const;

    void post(Job job) override;
    bool isMainThread() const override;
    ClockTime now(Clock clock) const override;
    std::shared_ptr<SerialQueue> makeSerialQueue(std::string label, QualityOfService qos) override;

protected:
    WakeId scheduleWake(Clock clock, ClockTime deadline, Job job) override;
    void cancelWake(WakeId id) override;
    void runOffMain(QualityOfService qos, Job job) override;

private:
    friend class VirtualSerialQueue;
    friend class VirtualTimer;

    // What an entry runs as: the main queue, a serial queue (by identity) or background work.
    using Context = const void*;
    using Key = std::pair<ClockTime, std::uint64_t>;
    struct Entry {
        Job job;
        Context context = nullptr;
        WakeId id = 0;
    };

    // Whether the runtime still exists, for the timers and queues it handed out: a test may drop
    // the last handle of one on another thread (an encoder's own) after the runtime has gone.
    // Recursive: a job dropped by a cancel may hold another timer and cancel it in turn.
    struct Liveness {
        std::recursive_mutex mutex;
        bool alive = true;
    };

    WakeId add(Clock clock, ClockTime due, Context context, Job job);
    WakeId addNow(Context context, Job job);
    void remove(WakeId id);
    void advanceTo(ClockTime mediaTarget);
    Duration offsetOf(Clock clock) const;
    bool isCurrentContext(Context context) const;

    std::thread::id owner_;
    mutable std::mutex scheduleMutex_;
    ClockTime media_;
    Duration continuousOffset_;
    Duration wallOffset_;
    std::uint64_t nextSequence_ = 1;
    WakeId nextId_ = 1;
    std::array<std::map<Key, Entry>, 3> schedule_;
    std::map<WakeId, std::pair<Clock, Key>> index_;
    bool running_ = false;
    std::vector<std::string> failures_;
    std::shared_ptr<Liveness> liveness_ = std::make_shared<Liveness>();
};

} // namespace orvane::platform
