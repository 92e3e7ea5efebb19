#pragma once

// The host's runtime: the main queue, clocks, cancellable sleeps, main-thread tasks, background
// work and serial queues with timers. Components receive a `Runtime&` at construction and never
// learn whether it is the real one (QtRuntime, on the Qt event loop) or the virtual-time twin
// (VirtualRuntime, for tests). The runtime must outlive every component, task, queue and timer
// made from it.
//
// Coroutines are QCoro::Task<T> (QCoro 0.8). What callers must know of them:
//  - A Task starts eagerly: calling a coroutine runs its body at once, on the calling thread, up
//    to its first suspension. Use startTask() to start work from the main queue instead.
//  - Destroying a Task object does not stop its coroutine: a suspended coroutine goes on when it
//    is resumed and frees itself at its end. Nothing cancels it but its token.
//  - An exception leaving a coroutine is kept in its Task and rethrown to whoever co_awaits it;
//    when nobody does, it is lost. startTask() catches and reports it instead.
//  - A coroutine that is never resumed is never freed. Every awaitable of this runtime resumes
//    its coroutine exactly once (a sleep by its deadline or its token, a Completion when it is
//    resolved), so keep tokens cancellable and Completions resolved.
//  - A coroutine lambda's captures live in the lambda object, not in the coroutine frame: a
//    lambda given to startTask() is kept alive by the task until it ends; anywhere else, pass
//    what the coroutine needs as parameters (they are copied into the frame).
//
// Every awaitable below resumes its coroutine on the main queue (posted, never inside the
// thread or callback that completes it), so a coroutine started on the main queue stays there.

#include "Platform/runtime/Cancellation.hpp"
#include "Platform/runtime/Clock.hpp"
#include "Platform/runtime/SerialQueue.hpp"

#include <QCoroTask>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace orvane::platform {

class Runtime;

namespace detail {
// A Completion's hold on its runtime. Work that outlives the runtime (a background job still
// running when the program ends) may still resolve a Completion: its posts are then dropped
// instead of reaching a destroyed runtime.
class RuntimeLink {
public:
    explicit RuntimeLink(Runtime& runtime)
        : runtime_(&runtime) {}
    RuntimeLink(const RuntimeLink&) = delete;
    RuntimeLink& operator=(const RuntimeLink&) = delete;

    // Any thread. Posts `job` to the main queue; drops it once the runtime has ended.
    void post(std::function<void()> job) const;
    // False once the runtime has ended.
    bool onMainThread() const;
    // Any thread. Hands `what` to the runtime's failure handler, or to stderr once it has ended.
    void reportFailure(const std::string& what) const;
    // Called by the runtime as it ends; waits for posts under way.
    void close();

private:
    mutable std::shared_mutex mutex_;
    Runtime* runtime_;
};
std::shared_ptr<RuntimeLink> linkOf(Runtime& runtime);
} // namespace detail

// A one-shot result that any thread may resolve and main-thread coroutines await. Copies share
// one state. The first resolve() or fail() wins; later ones change nothing and return false.
// Any number of coroutines may await it; each resumes on the main queue, in the order they
// came, and gets a copy of the value (or the exception rethrown). Awaiting on the main thread
// an already resolved Completion continues at once.
template <class T = void> class Completion {
    struct Nothing {};
    using Stored = std::conditional_t<std::is_void_v<T>, Nothing, T>;

    struct State {
        explicit State(Runtime& r)
            : link(detail::linkOf(r)) {}
        std::shared_ptr<detail::RuntimeLink> link;
        std::mutex mutex;
        std::variant<std::monostate, Stored, std::exception_ptr> outcome;
        std::vector<std::coroutine_handle<>> waiters;
    };

public:
    explicit Completion(Runtime& runtime)
        : state_(std::make_shared<State>(runtime)) {}

    template <class U = T>
    requires(!std::is_void_v<U>) bool resolve(U value) const {
        return settle<1>(Stored(std::move(value)));
    }
    template <class U = T>
    requires std::is_void_v<U>
    bool resolve() const { return settle<1>(Nothing{}); }
    bool fail(std::exception_ptr error) const { return settle<2>(std::move(error)); }

    bool isResolved() const {
        std::lock_guard lock(state_->mutex);
        return state_->outcome.index() != 0;
    }

    class Awaiter {
    public:
        explicit Awaiter(std::shared_ptr<State> state)
            : state_(std::move(state)) {}
        bool await_ready() const {
            std::lock_guard lock(state_->mutex);
            return state_->outcome.index() != 0 && state_->link->onMainThread();
        }
        void await_suspend(std::coroutine_handle<> handle) const {
            std::unique_lock lock(state_->mutex);
            if (state_->outcome.index() == 0) {
                state_->waiters.push_back(handle);
                return;
            }
            lock.unlock();
            state_->link->post([handle] { handle.resume(); });
        }
        T await_resume() const {
            std::lock_guard lock(state_->mutex);
            if (state_->outcome.index() == 2) {
                std::rethrow_exception(std::get<2>(state_->outcome));
            }
            if constexpr (!std::is_void_v<T>) {
                return std::get<1>(state_->outcome);
            }
        }

    private:
        std::shared_ptr<State> state_;
    };

    Awaiter operator co_await() const { return Awaiter{state_}; }

private:
    template <std::size_t index, class V> bool settle(V&& outcome) const {
        std::vector<std::coroutine_handle<>> waiters;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->outcome.index() != 0) {
                return false;
            }
            state_->outcome.template emplace<index>(std::forward<V>(outcome));
            waiters.swap(state_->waiters);
        }
        for (auto handle : waiters) {
            state_->link->post([handle] { handle.resume(); });
        }
        return true;
    }

    std::shared_ptr<State> state_;
};

// The handle of a task started with Runtime::startTask. Copies refer to the same task; a
// default-constructed handle refers to none. Dropping every handle does not stop the task.
class TaskHandle {
public:
    TaskHandle() = default;

    // Cancels the task's token (any thread). The task's sleeps end at once with
    // CancellationError; code that polls the token sees it.
    void cancel() const;
    bool isCancelled() const;
    // True once the task's body has ended (normally, by cancellation or by an error).
    bool isDone() const;
    // Awaitable on the main queue: resumes when the task has ended. Never fails. The handle
    // must refer to a task (an empty handle aborts).
    Completion<void> finished() const;

    bool operator==(const TaskHandle& other) const { return state_ == other.state_; }

    struct State; // the runtime's bookkeeping of one task

private:
    friend class Runtime;
    explicit TaskHandle(std::shared_ptr<State> state)
        : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

class Runtime {
public:
    using Job = std::function<void()>;
    using TaskBody = std::function<QCoro::Task<void>(CancellationToken)>;
    using FailureHandler = std::function<void(const std::string&)>;

    Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    virtual ~Runtime();

    // ---- Main queue ---------------------------------------------------------------------
    // Runs `job` later on the main queue, after the jobs posted before it; never inline, also
    // when called on the main thread. Safe from any thread.
    virtual void post(Job job) = 0;
    // Any thread. Says that this thread is about to post a job that should run as soon as it
    // is posted (the caller's next step waits for it): the real runtime wakes the main thread
    // now and keeps it awake until something is posted or `within` has passed, so that the job
    // does not also wait for the main thread's wake-up, which takes tens of microseconds where
    // waking an idle processor is slow (virtual machines). Only a hint: nothing need follow.
    // The virtual runtime ignores it.
    virtual void expectPost(Duration within);
    // True on the main thread (for the virtual runtime: on the test's thread, outside serial
    // queue jobs, timer handlers and background work).
    virtual bool isMainThread() const = 0;
    // For main-bound code: aborts with a message when called off the main thread. Checked in
    // debug builds only.
    void assertMainThread([[maybe_unused]] std::string_view where) const {
#ifndef NDEBUG
        if (!isMainThread()) {
            mainThreadViolation(where);
        }
#endif
    }

    // ---- Clocks -------------------------------------------------------------------------
    virtual ClockTime now(Clock clock) const = 0;
    // The media clock in whole microseconds (seconds × 1,000,000 cut to an integer): the unit
    // of every ...WallClockMicros field.
    std::uint64_t mediaMicros() const;
    // The media clock in seconds.
    double mediaSeconds() const;
    std::chrono::system_clock::time_point wallTime() const;

    // ---- Sleeping -----------------------------------------------------------------------
    // Main thread only. Ends normally once `duration` has passed on `clock`, or throws
    // CancellationError as soon as `token` is cancelled (at once when it already is). A zero or
    // negative duration still suspends and resumes through the main queue. On the real runtime
    // a continuous sleep counts time the computer spends asleep and a media sleep does not.
    QCoro::Task<void> sleep(Duration duration, Clock clock, CancellationToken token = {});

    // ---- Tasks --------------------------------------------------------------------------
    // Starts `body` as a task on the main queue: posted, never run inline. The body gets the
    // task's token (already cancelled when cancel() came before the start). The task is kept
    // alive until it ends; the body (and a lambda's captures) live as long. An exception that
    // escapes it is reported through the failure handler; CancellationError is not.
    TaskHandle startTask(TaskBody body);

    // Awaitable: resumes the awaiting coroutine on the main queue (posted), from whatever thread
    // it runs on. On the main thread it yields to the jobs posted before.
    class MainHop {
    public:
        explicit MainHop(Runtime& runtime)
            : runtime_(runtime) {}
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) const {
            runtime_.post([handle] { handle.resume(); });
        }
        void await_resume() const noexcept {}

    private:
        Runtime& runtime_;
    };
    MainHop resumeOnMain() {
        return MainHop{*this};
    }

    // Runs `work` off the main thread and hands its result (or its exception) to the awaiting
    // coroutine on the main queue. The work runs to its end even when nobody awaits any more.
    template <class T>
    Completion<T> runInBackground(QualityOfService qos, std::function<T()> work) {
        Completion<T> result(*this);
        runOffMain(qos, [result, work = std::move(work)] {
            try {
                if constexpr (std::is_void_v<T>) {
                    work();
                    result.resolve();
                } else {
                    result.resolve(work());
                }
            } catch (...) {
                result.fail(std::current_exception());
            }
        });
        return result;
    }

    // ---- Serial queues ------------------------------------------------------------------
    // A serial queue with its own worker. On the real runtime the worker thread is named after
    // the label without a leading "com.orvane.mac.", cut to the 15 bytes Linux allows
    // ("com.orvane.mac.encode.watchdog" runs as "encode.watchdog").
    virtual std::shared_ptr<SerialQueue> makeSerialQueue(std::string label,
                                                         QualityOfService qos) = 0;

    // ---- Failures of detached work ------------------------------------------------------
    // Where errors escaping tasks and posted jobs go. By default a line on stderr; the
    // application routes them to its log. Called on the thread where the error was caught.
    void setFailureHandler(FailureHandler handler);
    void reportFailure(const std::string& what) const;

protected:
    using WakeId = std::uint64_t;
    // Runs `job` on the main thread once `clock` reads `deadline` or later. Main thread only.
    virtual WakeId scheduleWake(Clock clock, ClockTime deadline, Job job) = 0;
    // Drops a wake that has not run. Main thread only.
    virtual void cancelWake(WakeId id) = 0;
    // Runs `job` on some thread other than the main thread.
    virtual void runOffMain(QualityOfService qos, Job job) = 0;

    // For the destructors of the implementations: cancels every live task and makes later
    // sleeps end at once with CancellationError, so that suspended tasks can run to their end.
    void beginShutdown();
    bool isShuttingDown() const {
        return shuttingDown_.load(std::memory_order_acquire);
    }
    // Runs a job, reporting what escapes it.
    void runGuarded(const Job& job) const;
    // For the destructors of the implementations, once no more main-queue jobs will run:
    // Completions resolved from here on post nothing.
    void endLink();
    const std::shared_ptr<detail::RuntimeLink>& link() const { return link_; }

private:
    friend class SleepAwaiter;
    friend std::shared_ptr<detail::RuntimeLink> detail::linkOf(Runtime& runtime);
    [[noreturn]] static void mainThreadViolation(std::string_view where);

    std::atomic<bool> shuttingDown_{false};
    mutable std::mutex mutex_;
    FailureHandler failureHandler_;
    std::vector<std::weak_ptr<TaskHandle::State>> liveTasks_;
    std::shared_ptr<detail::RuntimeLink> link_ = std::make_shared<detail::RuntimeLink>(*this);
};

} // namespace orvane::platform
