#pragma once

// Runs a coroutine as a task on the virtual runtime and keeps what it ended with.

#include "Platform/runtime/VirtualRuntime.hpp"

#include <exception>
#include <memory>
#include <optional>

namespace orvane::testing {

template <class T> struct TaskOutcome {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    platform::ClockTime endedAt{};
    platform::TaskHandle handle;

    template <class E> std::optional<E> errorAs() const {
        try {
            if (error) {
                std::rethrow_exception(error);
            }
        } catch (const E& caught) {
            return caught;
        } catch (...) {
        }
        return std::nullopt;
    }
};

// `make` takes the task's token and returns a QCoro::Task<T>.
template <class T, class Make>
std::shared_ptr<TaskOutcome<T>> startOutcome(platform::VirtualRuntime& runtime, Make make) {
    auto outcome = std::make_shared<TaskOutcome<T>>();
    outcome->handle = runtime.startTask(
        [outcome, make, &runtime](platform::CancellationToken token) -> QCoro::Task<void> {
            try {
                outcome->value = co_await make(token);
            } catch (...) {
                outcome->error = std::current_exception();
            }
            outcome->done = true;
            outcome->endedAt = runtime.now(platform::Clock::continuous);
        });
    return outcome;
}

} // namespace orvane::testing
