#pragma once

#include "Platform/events/PostedEvent.hpp"
#include "Platform/runtime/Clock.hpp"

#include <functional>
#include <utility>

namespace orvane::platform {

// Keeps a notice handler registered; destroying it (or reset()) unregisters the handler. The
// poster that issued it must outlive it.
class NoticeSubscription {
public:
    NoticeSubscription() = default;
    explicit NoticeSubscription(std::function<void()> cancel)
        : cancel_(std::move(cancel)) {}
    NoticeSubscription(NoticeSubscription&& other) noexcept
        : cancel_(std::exchange(other.cancel_, nullptr)) {}
    NoticeSubscription& operator=(NoticeSubscription&& other) noexcept {
        if (this != &other) {
            reset();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    NoticeSubscription(const NoticeSubscription&) = delete;
    NoticeSubscription& operator=(const NoticeSubscription&) = delete;
    ~NoticeSubscription() { reset(); }

    void reset() {
        if (auto cancel = std::exchange(cancel_, nullptr)) {
            cancel();
        }
    }

private:
    std::function<void()> cancel_;
};

// Posting input events into the system's input stream, as the user's own mouse and pen tablet
// would, and the two facts of the desktop that pointer input depends on. Main thread only.
class EventPosting {
public:
    virtual ~EventPosting() = default;

    // Posts one event. An event the system cannot make is dropped without a report: input is
    // fire-and-forget, and the next event carries the state forward.
    virtual void post(const PostedEvent& event) = 0;

    // The longest pause between two clicks that still makes them one double click (the user's
    // setting).
    virtual Duration doubleClickInterval() const = 0;

    // Calls `handler` on the main queue, never inline, each time another application becomes
    // the active one, until the subscription ends.
    [[nodiscard]] virtual NoticeSubscription
    observeApplicationActivation(std::function<void()> handler) = 0;
};

} // namespace orvane::platform
