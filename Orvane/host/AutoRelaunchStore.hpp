#pragma once

#include "Platform/system/UserDefaults.hpp"

#include <optional>

namespace orvane {

// The date of the last relaunch the application did by itself, kept across runs so that a
// relaunch loop cannot form.
class AutoRelaunchStore {
public:
    static constexpr const char* key = "encoderAutoRelaunchAt";

    explicit AutoRelaunchStore(platform::UserDefaults& defaults)
        : defaults_(defaults) {}

    // Absent when the key is missing or holds anything but a date.
    std::optional<platform::DefaultsDate> lastRelaunch() const { return defaults_.date(key); }
    // Stores `date` and writes it through at once: the quit that follows may end in a hard exit.
    // False when it could not be written.
    bool recordRelaunch(platform::DefaultsDate date) {
        defaults_.setDate(key, date);
        return defaults_.synchronize();
    }
    // What is stored now, date or not, so that `putBack` can restore it.
    std::optional<platform::DefaultsValue> stored() const { return defaults_.value(key); }
    // Puts back what `stored` answered before a relaunch that did not happen, and writes it
    // through.
    void putBack(const std::optional<platform::DefaultsValue>& previous) {
        if (previous) {
            defaults_.setValue(key, *previous);
        } else {
            defaults_.remove(key);
        }
        defaults_.synchronize();
    }

private:
    platform::UserDefaults& defaults_;
};

} // namespace orvane
