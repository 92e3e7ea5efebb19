/*
 * Holds an appearance and a reduce-motion flag that a test changes through the setters. Setting
 * the present value does nothing; a new value is stored before the observers run, so they read the
 * new state.
 */
#pragma once

#include "Platform/runtime/Observers.hpp"
#include "Platform/shell/DesktopLook.hpp"

#include <map>

namespace orvane::platform {

// The twin for tests: a look the test sets; each change that differs is announced, and counted.
class RecordingDesktopLook final : public DesktopLook {
public:
    Appearance appearance() const override { return appearance_; }
    bool reduceMotion() const override { return reduceMotion_; }

    ObserverID addObserver(std::function<void()> observer) override {
        // Ids start at 1 and rise with each call, so a removed id is not handed out again.
        observers_.emplace(next_, std::move(observer));
        return next_++;
    }
    void removeObserver(ObserverID id) override { observers_.erase(id); }

    void setAppearance(Appearance value) {
        if (value != appearance_) {
            appearance_ = value;
            ++announcements;
            callEachStillRegistered(observers_);
        }
    }
    void setReduceMotion(bool value) {
        if (value != reduceMotion_) {
            reduceMotion_ = value;
            ++announcements;
            callEachStillRegistered(observers_);
        }
    }

    // Counts changes, not observer calls: one change adds 1 whether three observers listen or
    // none.
    int announcements = 0;

private:
    Appearance appearance_ = Appearance::light;
    bool reduceMotion_ = false;
    std::map<ObserverID, std::function<void()>> observers_;
    ObserverID next_ = 1;
};

} // namespace orvane::platform
