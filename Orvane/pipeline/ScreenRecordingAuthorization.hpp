#pragma once

#include <functional>

namespace orvane {

// The Screen Recording permission as every component checks and requests it; the composition
// root builds it over the platform's check and hands out copies.
struct ScreenRecordingAuthorization {
    // Whether the screen may be captured now; shows no prompt.
    std::function<bool()> preflight;
    // Asks the system for the permission; the answer shows through the next preflight.
    std::function<void()> requestAccess;
};

} // namespace orvane
