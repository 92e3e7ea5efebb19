/*
 * Runs a serial queue on one detached thread: callers add jobs and timers to a core shared under
 * one mutex and wake the worker, which alone runs them. The queue handle, its timer handles and
 * the worker each hold the core, so it outlives whichever goes first. The mutex is released around
 * jobs and handlers, which may therefore call back into the queue.
 */
#include "Platform/runtime/ThreadSerialQueue.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

namespace orvane::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

struct TimerCore {
    std::atomic<bool> cancelled{false};
    // Guarded by the queue's mutex.
    SteadyClock::time_point deadline;
    std::optional<Duration> interval;
    // Touched only by the worker (and destroyed there or with the queue's core).
    std::function<void()> handler;
};

// The label and failureSink are set before the worker starts and not changed afterwards, so they
// are read without the mutex; jobs, timers and handleGone need it.
struct QueueCore {
    std::string label;
    std::function<void(const std::string&)> failureSink;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    std::vector<std::shared_ptr<TimerCore>> timers;
    bool handleGone = false;
};

thread_local const QueueCore* currentQueue = nullptr;

// An exception leaving the thread's function would end the process through std::terminate, so it
// becomes a text for the sink here and the worker goes on.
void runReporting(const QueueCore& core, const std::function<void()>& job) {
    try {
        job();
    } catch (const std::exception& error) {
        if (core.failureSink) {
            core.failureSink("job on " + core.label + " failed: " + error.what());
        }
    } catch (...) {
        if (core.failureSink) {
            core.failureSink("job on " + core.label + " failed with an exception of unknown type");
        }
    }
}

// Each pass does one thing and starts over, because the state may have changed while the mutex was
// free: drop cancelled timers, else run a job, else fire a due timer, else end or wait. A due fire
// thus waits until the job list is empty.
void workerLoop(std::shared_ptr<QueueCore> core) {
    pthread_setname_np(pthread_self(), threadNameForLabel(core->label).c_str());
    currentQueue = core.get();
    std::unique_lock lock(core->mutex);
    for (;;) {
        // Handlers of cancelled timers are released here, on the worker, so that a cancel from
        // another thread never destroys a handler while it runs.
        std::vector<std::shared_ptr<TimerCore>> dropped;
        // Stable, so that timers stay in the order they were made, which settles the order of
        // equal deadlines below.
        auto cancelled =
            std::stable_partition(core->timers.begin(), core->timers.end(), [](const auto& timer) {
                return !timer->cancelled.load(std::memory_order_acquire);
            });
        dropped.assign(cancelled, core->timers.end());
        core->timers.erase(cancelled, core->timers.end());
        if (!dropped.empty()) {
            lock.unlock();
            dropped.clear();
            lock.lock();
            continue;
        }

        if (!core->jobs.empty()) {
            auto job = std::move(core->jobs.front());
            core->jobs.pop_front();
            lock.unlock();
            runReporting(*core, job);
            // Frees the job's captures before the mutex is taken again: a destructor among them
            // may call async() or cancel a timer, which would lock the same mutex and deadlock.
            job = nullptr;
            lock.lock();
            continue;
        }

        auto now = SteadyClock::now();
        std::shared_ptr<TimerCore> due;
        std::optional<SteadyClock::time_point> earliest;
        for (auto& timer : core->timers) {
            if (!earliest || timer->deadline < *earliest) {
                earliest = timer->deadline;
                due = timer;
            }
        }
        if (due && due->deadline <= now) {
            if (due->interval && due->interval->count() > 0) {
                // Keep the grid: the next fire is the first multiple of the interval after now.
                auto step = std::chrono::duration_cast<SteadyClock::duration>(*due->interval);
                auto late = now - due->deadline;
                // With a deadline of 100 ms, a step of 20 ms and now at 150 ms, late / step is 2,
                // so three steps are added and the next fire is at 160 ms. A fire exactly on time
                // moves by one step.
                due->deadline += step * (late / step + 1);
            } else {
                std::erase(core->timers, due);
            }
            lock.unlock();
            // A cancel that came after the choice above still stops this fire.
            if (!due->cancelled.load(std::memory_order_acquire)) {
                runReporting(*core, due->handler);
            }
            due.reset();
            lock.lock();
            continue;
        }

        // A timer still listed keeps the worker alive after the queue's handle has gone; no job
        // can be left at this point.
        if (core->handleGone && core->timers.empty()) {
            break;
        }
        if (earliest) {
            // The mutex stays held from the checks above until the wait releases it, so no
            // notification falls in between. An early or spurious wake-up only costs another pass.
            core->wake.wait_until(lock, *earliest);
        } else {
            core->wake.wait(lock);
        }
    }
    currentQueue = nullptr;
}

class ThreadTimer final : public TimerSource {
public:
    ThreadTimer(std::shared_ptr<QueueCore> core, std::shared_ptr<TimerCore> timer)
        : core_(std::move(core))
        , timer_(std::move(timer)) {}
    ~ThreadTimer() override { cancel(); }

    void cancel() override {
        if (timer_->cancelled.exchange(true, std::memory_order_acq_rel)) {
            return;
        }
        // The notification needs the lock: without it, the worker could have checked the flag just
        // before, be about to wait, and miss the wake-up.
        std::lock_guard lock(core_->mutex);
        core_->wake.notify_one();
    }
    bool isCancelled() const override { return timer_->cancelled.load(std::memory_order_acquire); }

private:
    std::shared_ptr<QueueCore> core_;
    std::shared_ptr<TimerCore> timer_;
};

class ThreadSerialQueue final : public SerialQueue {
public:
    ThreadSerialQueue(std::string label, QualityOfService qos,
                      std::function<void(const std::string&)> failureSink)
        : core_(std::make_shared<QueueCore>())
        , qos_(qos) {
        core_->label = std::move(label);
        core_->failureSink = std::move(failureSink);
        // Detached: a worker stuck in a hung call is abandoned, never joined.
        std::thread(workerLoop, core_).detach();
    }

    ~ThreadSerialQueue() override {
        std::lock_guard lock(core_->mutex);
        core_->handleGone = true;
        core_->wake.notify_one();
    }

    const std::string& label() const override { return core_->label; }
    QualityOfService qualityOfService() const override { return qos_; }

    void async(std::function<void()> job) override {
        std::lock_guard lock(core_->mutex);
        core_->jobs.push_back(std::move(job));
        core_->wake.notify_one();
    }

    bool isCurrent() const override { return currentQueue == core_.get(); }

    std::shared_ptr<TimerSource> makeTimer(TimerSchedule schedule,
                                           std::function<void()> handler) override {
        auto timer = std::make_shared<TimerCore>();
        timer->handler = std::move(handler);
        timer->interval = schedule.interval;
        timer->deadline = SteadyClock::now() +
                          std::chrono::duration_cast<SteadyClock::duration>(schedule.firstFire);
        {
            std::lock_guard lock(core_->mutex);
            core_->timers.push_back(timer);
            core_->wake.notify_one();
        }
        return std::make_shared<ThreadTimer>(core_, std::move(timer));
    }

private:
    std::shared_ptr<QueueCore> core_;
    QualityOfService qos_;
};

} // namespace

std::string threadNameForLabel(const std::string& label) {
    constexpr std::string_view prefix = "com.orvane.mac.";
    std::string name = label;
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
        name.erase(0, prefix.size());
    }
    if (name.size() > 15) {
        // name[cut] is the first byte to go. With 14 ASCII bytes and then a two-byte character,
        // byte 15 is a continuation byte, so cut drops to 14 and the whole character goes.
        std::size_t cut = 15;
        // Back off over UTF-8 continuation bytes so that the name stays whole characters.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        name.resize(cut);
    }
    return name;
}

std::shared_ptr<SerialQueue>
makeThreadSerialQueue(std::string label, QualityOfService qos,
                      std::function<void(const std::string&)> failureSink) {
    return std::make_shared<ThreadSerialQueue>(std::move(label), qos, std::move(failureSink));
}

} // namespace orvane::platform
