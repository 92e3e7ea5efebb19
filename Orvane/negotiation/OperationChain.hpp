#pragma once

#include "Platform/runtime/Runtime.hpp"

#include <QCoroTask>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace orvane {

// Runs operations one at a time on the main queue: each starts only after every operation
// appended before it has finished, however often they suspend in between, so the order of
// appending is the order of running. An operation that throws fails only its own caller; the
// chain goes on. The operation runs to its end even when its caller stops waiting or drops the
// entry.
//
// An operation must never await an entry of its own chain: the entry waits for the operation,
// which waits for the entry. Debug builds abort on it when the entry was appended while the
// operation was running on the chain's own resumption (its body up to its first suspension).
// Appending without awaiting is allowed; that entry runs after the operation.
//
// Main thread only.
class OperationChain {
    struct Running {
        const void* chain = nullptr;
        bool running = true;
    };

public:
    explicit OperationChain(platform::Runtime& runtime)
        : runtime_(runtime) {}
    OperationChain(const OperationChain&) = delete;
    OperationChain& operator=(const OperationChain&) = delete;

    // An appended operation's result: awaited on the main queue, it yields the operation's
    // value or rethrows its error. Dropping it does not stop the operation.
    template <class T> class Entry {
    public:
        auto operator co_await() const {
#ifndef NDEBUG
            if (appendedBy_ && appendedBy_->running) {
                nestedAwait();
            }
#endif
            return result_.operator co_await();
        }

    private:
        friend class OperationChain;
        Entry(platform::Completion<T> result, std::shared_ptr<const Running> appendedBy)
            : result_(std::move(result))
            , appendedBy_(std::move(appendedBy)) {}

        platform::Completion<T> result_;
        std::shared_ptr<const Running> appendedBy_;
    };

    template <class T> Entry<T> append(std::function<QCoro::Task<T>()> operation);

    // True when every appended operation has finished.
    bool isIdle() const {
        return !tail_ || tail_->isResolved();
    }

private:
    [[noreturn]] static void nestedAwait();
    static std::shared_ptr<const Running>& current();

    platform::Runtime& runtime_;
    // Resolved when the last appended operation has finished; never fails.
    std::optional<platform::Completion<void>> tail_;
};

template <class T>
OperationChain::Entry<T> OperationChain::append(std::function<QCoro::Task<T>()> operation) {
    runtime_.assertMainThread("OperationChain::append");
    platform::Completion<T> result(runtime_);
    platform::Completion<void> done(runtime_);
    // Taking the tail and replacing it happen without a suspension in between: this is what
    // keeps the order of appending.
    std::optional<platform::Completion<void>> previous = std::exchange(tail_, done);
    auto running = std::make_shared<Running>(Running{this, true});
    std::shared_ptr<const Running> appendedBy;
    if (current() && current()->chain == this) {
        appendedBy = current();
    }
    runtime_.startTask(
        [previous = std::move(previous), done, result, running,
         operation = std::move(operation)](platform::CancellationToken) -> QCoro::Task<void> {
            if (previous) {
                co_await *previous;
            }
            std::exception_ptr error;
            std::optional<QCoro::Task<T>> started;
            {
                auto outer = std::exchange(current(), running);
                try {
                    started.emplace(operation());
                } catch (...) {
                    error = std::current_exception();
                }
                current() = std::move(outer);
            }
            if (started) {
                try {
                    if constexpr (std::is_void_v<T>) {
                        co_await std::move(*started);
                        result.resolve();
                    } else {
                        result.resolve(co_await std::move(*started));
                    }
                } catch (...) {
                    error = std::current_exception();
                }
            }
            if (error) {
                result.fail(error);
            }
            running->running = false;
            done.resolve();
        });
    return Entry<T>(std::move(result), std::move(appendedBy));
}

} // namespace orvane
