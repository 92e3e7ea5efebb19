#pragma once

// One observable field of a model: observers hear of a write only when it changed the value, so
// a view is evaluated again only on real changes. Main thread only.

#include "Platform/runtime/Observers.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace orvane::platform {

template <class T> class Observed {
public:
    using ObserverID = std::uint64_t;

    Observed() = default;
    explicit Observed(T value)
        : value_(std::move(value)) {}
    Observed(const Observed&) = delete;
    Observed& operator=(const Observed&) = delete;

    const T& get() const { return value_; }
    const T& operator*() const { return value_; }
    const T* operator->() const { return &value_; }

    // Stores `value`; observers are called after a change only. True when it changed.
    bool set(T value) {
        if (value == value_) {
            return false;
        }
        value_ = std::move(value);
        callEachStillRegistered(observers_);
        return true;
    }

    ObserverID observe(std::function<void()> observer) {
        observers_.emplace(next_, std::move(observer));
        return next_++;
    }
    void unobserve(ObserverID id) { observers_.erase(id); }

private:
    T value_{};
    std::map<ObserverID, std::function<void()>> observers_;
    ObserverID next_ = 1;
};

} // namespace orvane::platform
