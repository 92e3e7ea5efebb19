#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace orvane::platform {

// Thrown by sleeps (and by CancellationToken::throwIfCancelled) when their task was cancelled.
// A task that ends with it ended normally: the runtime does not report it as a failure.
class CancellationError : public std::exception {
public:
    std::string description() const { return "the task was cancelled"; }
    const char* what() const noexcept override { return "the task was cancelled"; }
};

// Keeps a callback registered with a token; destroying it unregisters the callback. When the
// callback is running on another thread at that moment, the destructor waits for it to return.
class CancellationRegistration {
public:
    CancellationRegistration() = default;
    CancellationRegistration(CancellationRegistration&&) noexcept = default;
    CancellationRegistration& operator=(CancellationRegistration&&) noexcept = default;
    ~CancellationRegistration() = default;

    void reset() { callback_.reset(); }

private:
    friend class CancellationToken;
    std::unique_ptr<std::stop_callback<std::function<void()>>> callback_;
};

// The receiving side of a cancellation: cheap to copy, safe to use from any thread. A
// default-constructed token can never be cancelled.
class CancellationToken {
public:
    CancellationToken() = default;

    bool isCancelled() const noexcept { return token_.stop_requested(); }
    bool canBeCancelled() const noexcept { return token_.stop_possible(); }
    void throwIfCancelled() const {
        if (isCancelled()) {
            throw CancellationError{};
        }
    }

    // Calls `callback` once when the token is cancelled, on the thread that cancels it; at once,
    // on this thread, when it already is. Keep the registration alive as long as the callback
    // may run; the callback must not destroy its own registration.
    [[nodiscard]] CancellationRegistration onCancel(std::function<void()> callback) const;

private:
    friend class CancellationSource;
    explicit CancellationToken(std::stop_token token)
        : token_(std::move(token)) {}
    std::stop_token token_;
};

// The cancelling side: one per task. Cancelling is idempotent and thread-safe.
class CancellationSource {
public:
    CancellationSource() = default;

    CancellationToken token() const { return CancellationToken{source_.get_token()}; }
    void cancel() noexcept { source_.request_stop(); }
    bool isCancelled() const noexcept { return source_.stop_requested(); }

private:
    std::stop_source source_;
};

} // namespace orvane::platform
