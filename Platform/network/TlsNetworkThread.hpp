#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

namespace orvane::platform {

// The one thread that owns every TLS socket of the process, so that encryption and socket writes
// never run on the main thread. It runs its own epoll loop rather than an event loop of the UI
// toolkit: a job handed to it costs a queue push and, only when the thread sleeps, one eventfd
// write, so a caller with one send in flight waits as little as possible between sends; it
// asks for prompt wake-ups (requestPromptWakeUps) for the same reason. Jobs
// posted to it run one at a time in the order they were posted, from whichever thread.
//
// The thread also watches descriptors (level-triggered: a handler is called again as long as
// what it waits for is there) and runs timers; both are its own, used from the thread only.
// Their handlers own what they serve: dropping a handler lets its owner go.
//
// It starts on first use and lives until the QCoreApplication is destroyed; then the jobs posted
// before run, every watcher and timer is dropped (their owners close their sockets), it stops,
// and later jobs are dropped.
class TlsNetworkThread {
public:
    using Job = std::function<void()>;
    using TimerId = std::uint64_t;

    static TlsNetworkThread& instance();

    TlsNetworkThread(const TlsNetworkThread&) = delete;
    TlsNetworkThread& operator=(const TlsNetworkThread&) = delete;

    // Runs `job` on the thread, after the jobs posted before it. Any thread.
    void post(Job job);
    // Runs `job` on the thread and waits for it; inline when already there. False when the
    // thread has stopped and the job did not run.
    bool runAndWait(const Job& job);
    bool isCurrent() const;
    // Thread only. Whether jobs wait behind the one running now (posted before it ended).
    bool hasJobsWaiting() const {
        return jobsLeftInBatch_ > 0 || hasJobs_.load(std::memory_order_acquire);
    }

    // Thread only. Watches `descriptor` with no interest yet; `handler` is called while the
    // descriptor is ready for what setInterest asks (an error or hang-up counts as ready).
    // Replaces an earlier watch of the same descriptor.
    void watch(int descriptor, Job handler);
    // Thread only. With neither, the descriptor is not polled at all (a hang-up is not reported
    // either, so that nothing spins while its owner waits for something else).
    void setInterest(int descriptor, bool read, bool write);
    // Thread only. Before the descriptor is closed: the handler is dropped (after its current
    // call, when it is the caller).
    void unwatch(int descriptor);

    // Thread only. Whether someone is expected to hand work over in a moment (the caller of a
    // send that just completed, with its next send): then the thread stays awake for it a little
    // while after this turn instead of going to sleep at once. Not while a socket is full: the
    // thread would only hold a processor the peer's side may need, and answer the socket late.
    // Nor when the last job came from a thread that ran on this thread's processor: it could
    // only hand the next one over once this thread stops.
    void expectJobSoon(bool expected) { expectingJob_ = expected; }

    // Thread only. Runs `job` once, `delay` from now, unless stopped first.
    TimerId startTimer(std::chrono::milliseconds delay, Job job);
    // Thread only. Unknown or fired timers are ignored.
    void stopTimer(TimerId id);

    // Runs the jobs posted so far, drops every watcher and timer, and stops the thread; later
    // jobs are dropped. Called once, at the application's end.
    void stop();

private:
    using Clock = std::chrono::steady_clock;
    struct Watch {
        int descriptor = -1;
        std::uint64_t id = 0;
        bool read = false;
        bool write = false;
        bool polled = false;
        Job handler;
    };

    TlsNetworkThread();
    ~TlsNetworkThread() = default;

    void run();
    void runJobs();
    void lingerForJobs();
    void fireTimers();
    int nextTimeout() const;
    void dispatch(std::uint64_t id);
    void wake();
    void dropEverything();

    int epoll_ = -1;
    int wakeup_ = -1;

    std::mutex mutex_; // guards the fields up to the thread
    std::deque<Job> jobs_;
    bool stopped_ = false;
    bool sleeping_ = false;
    std::atomic<bool> hasJobs_{false}; // read while lingering without the lock
    // The processor the last job was posted from; no lingering for work from this one.
    std::atomic<int> posterProcessor_{-1};
    std::thread thread_;
    std::thread::id threadId_;

    // Thread only.
    bool quit_ = false;
    bool expectingJob_ = false;
    std::size_t jobsLeftInBatch_ = 0;
    std::uint64_t nextId_ = 1;
    std::unordered_map<int, std::uint64_t> watchIds_;
    std::unordered_map<std::uint64_t, std::unique_ptr<Watch>> watches_;
    // Unwatched during this turn of the loop; their handlers may still be running. (Not shared
    // pointers copied per call: a listening socket may first become readable when no descriptor
    // is free, and the sanitizers' first type check of a shared count needs one.)
    std::vector<std::unique_ptr<Watch>> retired_;
    std::set<std::pair<Clock::time_point, TimerId>> deadlines_;
    std::map<TimerId, std::pair<Clock::time_point, Job>> timers_;
};

} // namespace orvane::platform
