#include "Platform/runtime/QtRuntime.hpp"

#include "Platform/runtime/PromptWakeUps.hpp"
#include "Platform/runtime/ShutdownDrain.hpp"
#include "Platform/runtime/SpinWait.hpp"
#include "Platform/runtime/ThreadSerialQueue.hpp"

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>
#include <QThread>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <utility>

namespace orvane::platform {

namespace {

clockid_t clockId(Clock clock) {
    switch (clock) {
    case Clock::media:
        return CLOCK_MONOTONIC;
    case Clock::continuous:
        return CLOCK_BOOTTIME;
    case Clock::wall:
        return CLOCK_REALTIME;
    }
    return CLOCK_MONOTONIC;
}

ClockTime readClock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::size_t indexOf(Clock clock) {
    return static_cast<std::size_t>(clock);
}

// How many rounds of main-queue jobs the destructor runs at most while tasks wind down.
constexpr int shutdownDrainRounds = 1000;
// How long the destructor waits for background work still running (a cancelled measurement
// stopping its process, say) before it leaves it behind.
constexpr auto backgroundWorkAtEnd = std::chrono::seconds(3);

} // namespace

QtRuntime::QtRuntime()
    : mainThread_(std::this_thread::get_id()) {
    auto* app = QCoreApplication::instance();
    if (!app || app->thread() != QThread::currentThread()) {
        std::fputs("QtRuntime must be made on the thread of the QCoreApplication\n", stderr);
        std::abort();
    }
    // Completions and sends pass between this thread and the network thread many times a
    // second; each waits for this thread's wake-up.
    requestPromptWakeUps();
    context_ = std::make_unique<QObject>();
    for (Clock clock : {Clock::media, Clock::continuous, Clock::wall}) {
        auto& timer = timers_[indexOf(clock)];
        timer.fd = timerfd_create(clockId(clock), TFD_NONBLOCK | TFD_CLOEXEC);
        if (timer.fd < 0) {
            std::perror("timerfd_create");
            std::abort();
        }
        timer.notifier = new QSocketNotifier(timer.fd, QSocketNotifier::Read, context_.get());
        QObject::connect(timer.notifier, &QSocketNotifier::activated, context_.get(),
                         [this, clock] { fireDue(clock); });
    }
}

QtRuntime::~QtRuntime() {
    beginShutdown();
    // Cancelled sleeps resume through the main queue, and background work that ends hands its
    // result there: run those jobs so the tasks can end.
    const auto giveUp = std::chrono::steady_clock::now() + backgroundWorkAtEnd;
    const ShutdownDrain drain{
        .running =
            [this] {
                std::lock_guard lock(background_->mutex);
                return background_->running;
            },
        .runQueued =
            [this] {
                {
                    std::lock_guard lock(queueMutex_);
                    if (queue_.empty()) {
                        return false;
                    }
                }
                drainMainQueue();
                return true;
            },
        .waitForBackground =
            [this] {
                std::unique_lock lock(background_->mutex);
                if (background_->running > 0) {
                    background_->ended.wait_for(lock, std::chrono::milliseconds(10));
                }
            },
        .timeIsUp = [giveUp] { return std::chrono::steady_clock::now() >= giveUp; },
    };
    if (const int left = drain.run(shutdownDrainRounds); left > 0) {
        std::fprintf(stderr,
                     "[com.orvane.mac:Runtime] %d background job(s) still running at the end; "
                     "left behind\n",
                     left);
    }
    endLink();
    context_.reset(); // deletes the notifiers and drops pending drain events
    for (auto& timer : timers_) {
        if (timer.fd >= 0) {
            ::close(timer.fd);
        }
    }
}

void QtRuntime::post(Job job) {
    bool schedule = false;
    {
        std::lock_guard lock(queueMutex_);
        queue_.push_back(std::move(job));
        posted_.fetch_add(1, std::memory_order_release);
        schedule = !std::exchange(drainScheduled_, true);
    }
    if (schedule) {
        scheduleDrain();
    }
}

void QtRuntime::scheduleDrain() {
    QMetaObject::invokeMethod(
        context_.get(), [this] { drainMainQueue(); }, Qt::QueuedConnection);
}

void QtRuntime::drainMainQueue() {
    // Run the jobs present now; jobs they post wait for the next turn of the event loop, so
    // that other events (sockets, timers) are not starved.
    std::deque<Job> batch;
    {
        std::lock_guard lock(queueMutex_);
        batch.swap(queue_);
        drainScheduled_ = false;
    }
    for (auto& job : batch) {
        runGuarded(job);
        job = nullptr;
    }
}

void QtRuntime::expectPost(Duration within) {
    const auto until = std::chrono::steady_clock::now() + within;
    // Posting wakes the main thread now, while the caller still works.
    bool schedule = false;
    {
        std::lock_guard lock(queueMutex_);
        const std::uint64_t own = posted_.load(std::memory_order_relaxed) + 1;
        queue_.push_back([this, own, until, poster = currentProcessor()] {
            stayAwakeUntilPosted(own, until, poster);
        });
        posted_.store(own, std::memory_order_release);
        schedule = !std::exchange(drainScheduled_, true);
    }
    if (schedule) {
        scheduleDrain();
    }
}

void QtRuntime::stayAwakeUntilPosted(std::uint64_t own, std::chrono::steady_clock::time_point until,
                                     int poster) {
    if (!worthSpinningFor(poster)) {
        // The poster shares this processor: it posts sooner when this thread goes to sleep.
        return;
    }
    {
        std::lock_guard lock(queueMutex_);
        // Something posted after this job already: it runs next, in its order.
        if (posted_.load(std::memory_order_relaxed) != own || drainScheduled_) {
            return;
        }
        // Posts meanwhile only queue their job: it is run from here.
        drainScheduled_ = true;
    }
    spinUntil(until, [this, own] { return posted_.load(std::memory_order_acquire) != own; });
    // Nothing was behind this job, so what came meanwhile is next in order.
    drainMainQueue();
}

bool QtRuntime::isMainThread() const {
    return std::this_thread::get_id() == mainThread_;
}

ClockTime QtRuntime::now(Clock clock) const {
    return readClock(clockId(clock));
}

std::shared_ptr<SerialQueue> QtRuntime::makeSerialQueue(std::string label, QualityOfService qos) {
    return makeThreadSerialQueue(std::move(label), qos,
                                 [this](const std::string& what) { reportFailure(what); });
}

QtRuntime::ClockTimer& QtRuntime::timerFor(Clock clock) {
    return timers_[indexOf(clock)];
}

Runtime::WakeId QtRuntime::scheduleWake(Clock clock, ClockTime deadline, Job job) {
    WakeId id = nextWake_++;
    wakes_.emplace(id, Wake{clock, deadline, std::move(job)});
    timerFor(clock).deadlines.emplace(deadline, id);
    rearm(clock);
    return id;
}

void QtRuntime::cancelWake(WakeId id) {
    auto found = wakes_.find(id);
    if (found == wakes_.end()) {
        return;
    }
    auto& deadlines = timerFor(found->second.clock).deadlines;
    auto [first, last] = deadlines.equal_range(found->second.deadline);
    for (auto it = first; it != last; ++it) {
        if (it->second == id) {
            deadlines.erase(it);
            break;
        }
    }
    Clock clock = found->second.clock;
    wakes_.erase(found);
    rearm(clock);
}

void QtRuntime::rearm(Clock clock) {
    auto& timer = timerFor(clock);
    itimerspec spec{};
    if (!timer.deadlines.empty()) {
        auto deadline = timer.deadlines.begin()->first;
        if (deadline.count() <= 0) {
            deadline = std::chrono::nanoseconds(1); // zero would disarm the timer
        }
        spec.it_value.tv_sec = static_cast<time_t>(deadline.count() / 1'000'000'000);
        spec.it_value.tv_nsec = static_cast<long>(deadline.count() % 1'000'000'000);
    }
    if (timerfd_settime(timer.fd, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) {
        reportFailure(std::string("timerfd_settime failed: ") + std::strerror(errno));
    }
}

void QtRuntime::fireDue(Clock clock) {
    auto& timer = timerFor(clock);
    std::uint64_t expirations = 0;
    [[maybe_unused]] auto ignored = ::read(timer.fd, &expirations, sizeof expirations);
    auto now = readClock(clockId(clock));
    // Take every due wake first: a job may schedule or cancel others.
    std::vector<Job> due;
    while (!timer.deadlines.empty() && timer.deadlines.begin()->first <= now) {
        auto id = timer.deadlines.begin()->second;
        timer.deadlines.erase(timer.deadlines.begin());
        auto found = wakes_.find(id);
        if (found != wakes_.end()) {
            due.push_back(std::move(found->second.job));
            wakes_.erase(found);
        }
    }
    rearm(clock);
    for (auto& job : due) {
        runGuarded(job);
    }
}

void QtRuntime::runOffMain(QualityOfService, Job job) {
    {
        std::lock_guard lock(background_->mutex);
        ++background_->running;
    }
    // Holds nothing of the runtime itself: the thread may run on after the runtime has ended.
    std::thread([background = background_, link = link(), job = std::move(job)]() mutable {
        pthread_setname_np(pthread_self(), "orvane.worker");
        try {
            // Its captures go before the count drops.
            const Job running = std::move(job);
            running();
        } catch (const std::exception& error) {
            link->reportFailure(std::string("job failed: ") + error.what());
        } catch (...) {
            link->reportFailure("job failed with an exception of unknown type");
        }
        {
            std::lock_guard lock(background->mutex);
            --background->running;
        }
        background->ended.notify_all();
    }).detach();
}

} // namespace orvane::platform
