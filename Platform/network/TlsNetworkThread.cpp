#include "Platform/network/TlsNetworkThread.hpp"

#include "Platform/runtime/PromptWakeUps.hpp"
#include "Platform/runtime/SpinWait.hpp"

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <openssl/crypto.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace orvane::platform {
namespace {

// The id of the wake-up descriptor among the watches' ids, which start at 1.
constexpr std::uint64_t wakeupId = 0;
constexpr int eventBatch = 64;
// How long the thread stays awake for an expected job. A caller with one send in flight hands
// the next one over as soon as its completion reaches it, tens of microseconds later; a wake-up
// from sleep costs as much again or more, on the caller's side too (an eventfd write).
constexpr auto linger = std::chrono::microseconds(100);

std::atomic<TlsNetworkThread*> running{nullptr};

void stopAtApplicationEnd() {
    if (TlsNetworkThread* thread = running.exchange(nullptr)) {
        thread->stop();
    }
}

} // namespace

TlsNetworkThread& TlsNetworkThread::instance() {
    // Made once and never freed: the application's end stops it (stopAtApplicationEnd), and
    // code that still holds a connection after that finds its jobs dropped instead of a dangling
    // thread.
    static TlsNetworkThread* const thread = [] {
        auto* made = new TlsNetworkThread;
        running.store(made);
        qAddPostRoutine(stopAtApplicationEnd);
        return made;
    }();
    return *thread;
}

TlsNetworkThread::TlsNetworkThread()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC))
    , wakeup_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = wakeupId;
    if (epoll_ < 0 || wakeup_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeup_, &event) != 0) {
        throw std::runtime_error("couldn't create the TLS network thread's poller");
    }
    thread_ = std::thread([this] { run(); });
    threadId_ = thread_.get_id();
}

void TlsNetworkThread::post(Job job) {
    bool wakeUp = false;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return;
        }
        jobs_.push_back(std::move(job));
        hasJobs_.store(true, std::memory_order_release);
        posterProcessor_.store(currentProcessor(), std::memory_order_relaxed);
        wakeUp = std::exchange(sleeping_, false);
    }
    if (wakeUp) {
        wake();
    }
}

void TlsNetworkThread::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeup_, &one, sizeof one);
}

bool TlsNetworkThread::runAndWait(const Job& job) {
    if (isCurrent()) {
        job();
        return true;
    }
    struct Rendezvous {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        bool ran = false;
    };
    auto rendezvous = std::make_shared<Rendezvous>();
    // A job dropped at stop still wakes the waiter: its destructor runs then.
    struct Signal {
        std::shared_ptr<Rendezvous> r;
        ~Signal() {
            if (r) {
                std::lock_guard lock(r->mutex);
                r->finished = true;
                r->done.notify_one();
            }
        }
    };
    auto signal = std::shared_ptr<Signal>(new Signal{rendezvous});
    post([&job, signal]() {
        job();
        std::lock_guard lock(signal->r->mutex);
        signal->r->ran = true;
    });
    signal.reset();
    std::unique_lock lock(rendezvous->mutex);
    rendezvous->done.wait(lock, [&] { return rendezvous->finished; });
    return rendezvous->ran;
}

bool TlsNetworkThread::isCurrent() const {
    return std::this_thread::get_id() == threadId_;
}

void TlsNetworkThread::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return;
        }
        stopped_ = true;
        // After every job posted so far; nothing can be posted after it.
        jobs_.push_back([this] { quit_ = true; });
        hasJobs_.store(true, std::memory_order_release);
        sleeping_ = false;
    }
    wake();
    thread_.join();
}

void TlsNetworkThread::run() {
    pthread_setname_np(pthread_self(), "network.tls");
    requestPromptWakeUps();
    // A write to a peer that has gone must fail with EPIPE, not end the process: the library
    // writes to its sockets without MSG_NOSIGNAL. Blocked for this thread only.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    epoll_event events[eventBatch];
    while (!quit_) {
        runJobs();
        if (quit_) {
            break;
        }
        fireTimers();
        if (std::exchange(expectingJob_, false)) {
            lingerForJobs();
        }
        int timeout = nextTimeout();
        {
            std::lock_guard lock(mutex_);
            if (!jobs_.empty()) {
                timeout = 0;
            } else if (timeout != 0) {
                sleeping_ = true;
            }
        }
        const int count = ::epoll_wait(epoll_, events, eventBatch, timeout);
        {
            std::lock_guard lock(mutex_);
            sleeping_ = false;
        }
        for (int i = 0; i < count; ++i) {
            if (events[i].data.u64 == wakeupId) {
                std::uint64_t value = 0;
                [[maybe_unused]] const ssize_t read = ::read(wakeup_, &value, sizeof value);
            } else {
                dispatch(events[i].data.u64);
            }
        }
        retired_.clear();
    }
    dropEverything();
    // OpenSSL's state of this thread (random generators, error queue), freed before the thread
    // ends so that the process never ends with it.
    OPENSSL_thread_stop();
}

void TlsNetworkThread::runJobs() {
    std::deque<Job> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(jobs_);
        hasJobs_.store(false, std::memory_order_relaxed);
    }
    for (std::size_t index = 0; index < batch.size(); ++index) {
        jobsLeftInBatch_ = batch.size() - index - 1;
        batch[index]();
        batch[index] = nullptr;
        if (quit_) {
            break;
        }
    }
    jobsLeftInBatch_ = 0;
}

void TlsNetworkThread::lingerForJobs() {
    // The thread that hands work over last ran here: it runs sooner when this one sleeps.
    if (!worthSpinningFor(posterProcessor_.load(std::memory_order_relaxed))) {
        return;
    }
    spinUntil(Clock::now() + linger, [this] { return hasJobs_.load(std::memory_order_acquire); });
}

void TlsNetworkThread::dispatch(std::uint64_t id) {
    const auto found = watches_.find(id);
    if (found == watches_.end()) {
        // Unwatched by a handler that ran before it in this batch.
        return;
    }
    // An entry the handler unwatches is kept until the turn ends.
    found->second->handler();
}

void TlsNetworkThread::watch(int descriptor, Job handler) {
    unwatch(descriptor);
    auto entry = std::make_unique<Watch>();
    entry->descriptor = descriptor;
    entry->id = nextId_++;
    entry->handler = std::move(handler);
    watchIds_[descriptor] = entry->id;
    watches_[entry->id] = std::move(entry);
}

void TlsNetworkThread::setInterest(int descriptor, bool read, bool write) {
    const auto id = watchIds_.find(descriptor);
    if (id == watchIds_.end()) {
        return;
    }
    Watch& entry = *watches_.at(id->second);
    if (entry.read == read && entry.write == write) {
        return;
    }
    entry.read = read;
    entry.write = write;
    if (!read && !write) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, descriptor, nullptr);
        entry.polled = false;
        return;
    }
    epoll_event event{};
    event.events = (read ? EPOLLIN : 0U) | (write ? EPOLLOUT : 0U);
    event.data.u64 = entry.id;
    ::epoll_ctl(epoll_, entry.polled ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, descriptor, &event);
    entry.polled = true;
}

void TlsNetworkThread::unwatch(int descriptor) {
    const auto id = watchIds_.find(descriptor);
    if (id == watchIds_.end()) {
        return;
    }
    const auto found = watches_.find(id->second);
    if (found->second->polled) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, descriptor, nullptr);
    }
    watchIds_.erase(id);
    // The handler may be the caller: it is released at the end of the turn.
    retired_.push_back(std::move(found->second));
    watches_.erase(found);
}

TlsNetworkThread::TimerId TlsNetworkThread::startTimer(std::chrono::milliseconds delay, Job job) {
    const TimerId id = nextId_++;
    const Clock::time_point deadline = Clock::now() + delay;
    deadlines_.emplace(deadline, id);
    timers_.emplace(id, std::make_pair(deadline, std::move(job)));
    return id;
}

void TlsNetworkThread::stopTimer(TimerId id) {
    const auto found = timers_.find(id);
    if (found == timers_.end()) {
        return;
    }
    deadlines_.erase({found->second.first, id});
    // The job may own what stops it; it goes once this returns.
    const Job released = std::move(found->second.second);
    timers_.erase(found);
}

void TlsNetworkThread::fireTimers() {
    const Clock::time_point now = Clock::now();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        const TimerId id = deadlines_.begin()->second;
        deadlines_.erase(deadlines_.begin());
        const auto found = timers_.find(id);
        const Job job = std::move(found->second.second);
        timers_.erase(found);
        job();
    }
}

int TlsNetworkThread::nextTimeout() const {
    if (deadlines_.empty()) {
        return -1;
    }
    const auto left = deadlines_.begin()->first - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    // Rounded up, so that a timer never wakes the loop just before it is due.
    return static_cast<int>(
        std::min<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 60'000));
}

void TlsNetworkThread::dropEverything() {
    // The owners' destructors may unwatch or stop timers: they find the tables empty.
    auto watches = std::move(watches_);
    auto retired = std::move(retired_);
    auto timers = std::move(timers_);
    watches_.clear();
    retired_.clear();
    watchIds_.clear();
    timers_.clear();
    deadlines_.clear();
    for (auto& [id, entry] : watches) {
        if (entry->polled) {
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, entry->descriptor, nullptr);
        }
    }
    watches.clear();
    retired.clear();
    timers.clear();
}

} // namespace orvane::platform
