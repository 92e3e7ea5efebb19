#pragma once

// How every component checks and requests the two privacy permissions. The composition root
// builds the records over the platform and hands out copies; components never call the
// platform's checks themselves, so tests give them records of their own.

#include <cstdint>
#include <functional>
#include <string_view>

namespace orvane {

enum class ScreenRecordingStatus : std::uint8_t { granted = 0, notGranted = 1 };
enum class AccessibilityStatus : std::uint8_t { granted = 0, notGranted = 1 };

// The Screen Recording permission: without it the virtual display cannot be captured.
struct ScreenRecordingAuthorization {
    // The system settings pane of the permission.
    static constexpr std::string_view settingsURL =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";

    // Whether the screen may be captured now; shows no prompt.
    std::function<bool()> preflight;
    // Asks the system for the permission; the answer shows through the next preflight.
    std::function<void()> requestAccess;

    // No check counts as refused.
    ScreenRecordingStatus status() const {
        return preflight && preflight() ? ScreenRecordingStatus::granted
                                        : ScreenRecordingStatus::notGranted;
    }
};

// The Accessibility permission: without it the tablet's touch and pen input cannot be posted.
struct AccessibilityAuthorization {
    static constexpr std::string_view settingsURL =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

    // Whether input events may be posted now; shows no prompt.
    std::function<bool()> preflight;
    // Asks the system to prompt the user; the answer shows through the next preflight.
    std::function<void()> requestAccess;

    AccessibilityStatus status() const {
        return preflight && preflight() ? AccessibilityStatus::granted
                                        : AccessibilityStatus::notGranted;
    }
};

} // namespace orvane
