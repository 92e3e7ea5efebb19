#pragma once

#include "Platform/runtime/Runtime.hpp"
#include "Platform/runtime/SerialQueue.hpp"

#include <coroutine>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace orvane {

// A one-shot signal of a value: the first resolve() wins, later ones change nothing and answer
// false. Any number of coroutines may await value(); each gets a copy of the first value.
// Copies of a signal share one state, so a signal can be handed out and kept at the same time
// (an encoder generation's start result and its teardown outcome travel this way).
//
// Resolve and await from any thread. A waiter resumes on its own executor, never inside
// resolve(): one that awaited on the main thread is posted to the main queue, one that awaited
// with value(queue) is queued on that serial queue, any other runs as background work. Waiters
// are handed on in the order in which they came, after the lock is released. Awaiting a
// resolved signal on the waiter's own executor continues at once.
template <class T> class OnceSignal {
    struct Waiter {
        std::coroutine_handle<> handle;
        std::shared_ptr<platform::SerialQueue> queue; // none: main queue or background
        bool onMain = false;
    };

    struct State {
        explicit State(platform::Runtime& r)
            : runtime(r) {}
        platform::Runtime& runtime;
        mutable std::mutex mutex;
        std::optional<T> value;
        std::vector<Waiter> waiters;
    };

public:
    explicit OnceSignal(platform::Runtime& runtime)
        : state_(std::make_shared<State>(runtime)) {}

    // True for the call that resolved the signal; false once it was resolved before.
    bool resolve(T value) const {
        std::vector<Waiter> waiters;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->value) {
                return false;
            }
            state_->value.emplace(std::move(value));
            waiters.swap(state_->waiters);
        }
        for (auto& waiter : waiters) {
            resume(*state_, std::move(waiter));
        }
        return true;
    }

    bool isResolved() const {
        std::lock_guard lock(state_->mutex);
        return state_->value.has_value();
    }

    class Awaiter {
    public:
        Awaiter(std::shared_ptr<State> state, Waiter waiter)
            : state_(std::move(state))
            , waiter_(std::move(waiter)) {}

        bool await_ready() const {
            std::lock_guard lock(state_->mutex);
            return state_->value.has_value() && onOwnExecutor();
        }
        void await_suspend(std::coroutine_handle<> handle) {
            // Once queued, the waiter may resume (and this awaiter go) on another thread at
            // any moment: keep the state alive here.
            const auto state = state_;
            waiter_.handle = handle;
            std::unique_lock lock(state->mutex);
            if (!state->value) {
                state->waiters.push_back(std::move(waiter_));
                return;
            }
            lock.unlock();
            resume(*state, std::move(waiter_));
        }
        T await_resume() const {
            std::lock_guard lock(state_->mutex);
            return *state_->value;
        }

    private:
        bool onOwnExecutor() const {
            if (waiter_.queue) {
                return waiter_.queue->isCurrent();
            }
            return waiter_.onMain == state_->runtime.isMainThread();
        }

        std::shared_ptr<State> state_;
        Waiter waiter_;
    };

    // The waiter resumes on the main queue when it awaits on the main thread, else as
    // background work.
    Awaiter value() const {
        return Awaiter{state_, Waiter{{}, nullptr, state_->runtime.isMainThread()}};
    }
    // The waiter resumes on `queue` (the queue it runs on).
    Awaiter value(std::shared_ptr<platform::SerialQueue> queue) const {
        return Awaiter{state_, Waiter{{}, std::move(queue), false}};
    }

private:
    static void resume(State& state, Waiter waiter) {
        auto handle = waiter.handle;
        if (waiter.queue) {
            waiter.queue->async([handle] { handle.resume(); });
        } else if (waiter.onMain) {
            state.runtime.post([handle] { handle.resume(); });
        } else {
            state.runtime.template runInBackground<void>(platform::QualityOfService::standard,
                                                         [handle] { handle.resume(); });
        }
    }

    std::shared_ptr<State> state_;
};

} // namespace orvane
