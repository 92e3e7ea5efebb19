/*
 * Runs coroutine tasks on a runtime's main queue, lets them sleep until a clock deadline and ends
 * them by cancellation. startTask() posts runTask(), which awaits the body and then resolves the
 * completion shared with the handles. A sleep in the body suspends in SleepAwaiter until its wake
 * or its token's cancellation resumes it. beginShutdown() cancels the live tasks, but the main
 * queue must still run afterwards for their sleeps to end. endLink() comes last and cuts off
 * RuntimeLink, through which threads that may outlive the runtime reach it.
 */
#include "Platform/runtime/Runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace orvane::platform {

namespace detail {
// The shared lock is held through the call, so close() waits for it to return; once the link is
// closed the job is dropped without running.
void RuntimeLink::post(std::function<void()> job) const {
    std::shared_lock lock(mutex_);
    if (runtime_) {
        runtime_->post(std::move(job));
    }
}
bool RuntimeLink::onMainThread() const {
    std::shared_lock lock(mutex_);
    return runtime_ && runtime_->isMainThread();
}
void RuntimeLink::reportFailure(const std::string& what) const {
    std::shared_lock lock(mutex_);
    if (runtime_) {
        runtime_->reportFailure(what);
    } else {
        std::fprintf(stderr, "[com.orvane.mac:Runtime] after the end: %s\n", what.c_str());
    }
}
void RuntimeLink::close() {
    std::unique_lock lock(mutex_);
    runtime_ = nullptr;
}
std::shared_ptr<RuntimeLink> linkOf(Runtime& runtime) {
    return runtime.link_;
}
} // namespace detail

struct TaskHandle::State {
    explicit State(Runtime& runtime)
        : finished(runtime) {}
    CancellationSource source;
    Completion<void> finished;
};

void TaskHandle::cancel() const {
    if (state_) {
        state_->source.cancel();
    }
}

bool TaskHandle::isCancelled() const {
    return state_ && state_->source.isCancelled();
}

bool TaskHandle::isDone() const {
    return state_ && state_->finished.isResolved();
}

Completion<void> TaskHandle::finished() const {
    // A completion needs a runtime, which an empty handle does not have: a programming error.
    if (!state_) {
        std::fputs("TaskHandle::finished() called on an empty handle\n", stderr);
        std::abort();
    }
    return state_->finished;
}

// Suspends a coroutine until a wake on the main thread or a cancellation of its token. Both
// paths end on the main thread, so `finished` needs no lock; the cancellation path reaches the
// main thread through post() and holds the state weakly, so that no cycle outlives the sleep.
class SleepAwaiter {
    struct State {
        std::coroutine_handle<> handle;
        bool finished = false;
        bool cancelled = false;
        Runtime::WakeId wake = 0;
        CancellationRegistration registration;
    };

public:
    SleepAwaiter(Runtime& runtime, Clock clock, ClockTime deadline, CancellationToken token)
        : runtime_(runtime)
        , clock_(clock)
        , deadline_(deadline)
        , token_(std::move(token)) {}

    // When this is true nothing suspends and state_ stays null, which await_resume() takes as
    // cancelled.
    bool await_ready() const { return token_.isCancelled() || runtime_.isShuttingDown(); }

    void await_suspend(std::coroutine_handle<> handle) {
        state_ = std::make_shared<State>();
        state_->handle = handle;
        // Scheduled before onCancel() so that the cancellation job finds the wake id set. If
        // deadline and cancellation coincide, whichever job runs second finds `finished` set, or
        // the state gone, and does nothing.
        state_->wake = runtime_.scheduleWake(clock_, deadline_, [state = state_] {
            if (state->finished) {
                return;
            }
            state->finished = true;
            state->registration.reset();
            // Resuming may destroy the awaiter along with its coroutine; the captured `state`
            // keeps this State alive meanwhile.
            state->handle.resume();
        });
        std::weak_ptr<State> weak = state_;
        Runtime* runtime = &runtime_;
        // An already cancelled token calls this at once, still inside await_suspend(); posting
        // puts the resume off until the registration is stored.
        state_->registration = token_.onCancel([runtime, weak] {
            runtime->post([runtime, weak] {
                auto state = weak.lock();
                if (!state || state->finished) {
                    return;
                }
                state->finished = true;
                state->cancelled = true;
                runtime->cancelWake(state->wake);
                state->registration.reset();
                state->handle.resume();
            });
        });
    }

    void await_resume() const {
        if (!state_ || state_->cancelled) {
            throw CancellationError{};
        }
    }

private:
    Runtime& runtime_;
    Clock clock_;
    ClockTime deadline_;
    CancellationToken token_;
    std::shared_ptr<State> state_;
};

namespace {

// Takes its parameters by value because the frame outlives the call that starts it.
// CancellationError is caught first: it is a std::exception too and would otherwise be reported as
// a failure.
QCoro::Task<void> runTask(Runtime* runtime, std::shared_ptr<TaskHandle::State> state,
                          Runtime::TaskBody body, CancellationToken token) {
    try {
        co_await body(token);
    } catch (const CancellationError&) {
        // A cancelled task ended the way it should.
    } catch (const std::exception& error) {
        runtime->reportFailure(std::string("task failed: ") + error.what());
    } catch (...) {
        runtime->reportFailure("task failed with an exception of unknown type");
    }
    state->finished.resolve();
}

} // namespace

Runtime::Runtime() = default;
Runtime::~Runtime() {
    endLink();
}

// ~QtRuntime calls this while its own post() still works; the second call, from ~Runtime, changes
// nothing.
void Runtime::endLink() {
    link_->close();
}

void Runtime::expectPost(Duration) {}

std::uint64_t Runtime::mediaMicros() const {
    // Rounds down, so 1,999 ns gives 1; a negative reading gives 0 instead of wrapping to a huge
    // number.
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now(Clock::media));
    return micros.count() < 0 ? 0 : static_cast<std::uint64_t>(micros.count());
}

double Runtime::mediaSeconds() const {
    return std::chrono::duration<double>(now(Clock::media)).count();
}

std::chrono::system_clock::time_point Runtime::wallTime() const {
    return std::chrono::system_clock::time_point{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(now(Clock::wall))};
}

QCoro::Task<void> Runtime::sleep(Duration duration, Clock clock, CancellationToken token) {
    assertMainThread("Runtime::sleep");
    // The deadline is fixed here: begun at 5 s, a sleep of 200 ms is due at 5.2 s on that same
    // clock.
    co_await SleepAwaiter(*this, clock, now(clock) + duration, std::move(token));
}

TaskHandle Runtime::startTask(TaskBody body) {
    auto state = std::make_shared<TaskHandle::State>(*this);
    {
        std::lock_guard lock(mutex_);
        std::erase_if(liveTasks_, [](const auto& weak) { return weak.expired(); });
        liveTasks_.push_back(state);
    }
    // Checked after the task is listed: beginShutdown() sets the flag before it reads the list, so
    // a task started meanwhile is cancelled by one side or both.
    if (isShuttingDown()) {
        state->source.cancel();
    }
    post([this, state, body = std::move(body)]() mutable {
        // The returned Task is dropped at once: the coroutine frees itself when it ends, and it
        // keeps `body` (with a lambda's captures) alive until then.
        runTask(this, state, std::move(body), state->source.token());
    });
    return TaskHandle{state};
}

void Runtime::setFailureHandler(FailureHandler handler) {
    std::lock_guard lock(mutex_);
    failureHandler_ = std::move(handler);
}

void Runtime::reportFailure(const std::string& what) const {
    FailureHandler handler;
    {
        std::lock_guard lock(mutex_);
        // Copied so that it runs without the lock: a handler may start a task or set another
        // handler, and both take mutex_.
        handler = failureHandler_;
    }
    if (handler) {
        handler(what);
        return;
    }
    std::fprintf(stderr, "[com.orvane.mac:Runtime] %s\n", what.c_str());
}

void Runtime::beginShutdown() {
    shuttingDown_.store(true, std::memory_order_release);
    std::vector<std::shared_ptr<TaskHandle::State>> tasks;
    {
        std::lock_guard lock(mutex_);
        for (auto& weak : liveTasks_) {
            if (auto task = weak.lock()) {
                tasks.push_back(std::move(task));
            }
        }
        liveTasks_.clear();
    }
    // Done outside the lock, since callbacks registered with the tokens run inside cancel() and
    // may call back into the runtime.
    for (auto& task : tasks) {
        task->source.cancel();
    }
}

// Keeps an exception within its job, so that the jobs after it in a batch still run.
void Runtime::runGuarded(const Job& job) const {
    try {
        job();
    } catch (const std::exception& error) {
        reportFailure(std::string("job failed: ") + error.what());
    } catch (...) {
        reportFailure("job failed with an exception of unknown type");
    }
}

void Runtime::mainThreadViolation(std::string_view where) {
    std::fprintf(stderr, "[com.orvane.mac:Runtime] %.*s called off the main thread\n",
                 static_cast<int>(where.size()), where.data());
    std::abort();
}

} // namespace orvane::platform
