#pragma once

#include "Platform/runtime/Runtime.hpp"

#include <cstdint>
#include <optional>

namespace orvane {

// The streamed display as terminal parking drops and restores it. The virtual display
// controller is its conformer. Main thread only.
class ParkableDisplay {
public:
    virtual ~ParkableDisplay() = default;
    // The display's id while it exists; absent before creation and after removal.
    virtual std::optional<std::uint32_t> currentDisplayID() const = 0;
    // Creates the display unless it exists; throws VirtualDisplayError.
    virtual void create() = 0;
    // Waits until the display has settled on a usable size and gives its id; throws
    // VirtualDisplayError, or CancellationError when `token` is cancelled.
    virtual QCoro::Task<std::uint32_t> waitUntilSettled(platform::CancellationToken token) = 0;
    // Lets the display go; the platform removes it.
    virtual void remove() = 0;
    // Brings the windows on the display to the main screen while the display stays (no tablet
    // shows it); nothing without a display.
    virtual void moveWindowsToMainScreen() = 0;
};

} // namespace orvane
