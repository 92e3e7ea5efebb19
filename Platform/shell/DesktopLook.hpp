#pragma once

// What the views read of the desktop's look: whether it is light or dark and whether it asks
// for reduced motion, and word of a change of either. Main thread only. The application runs on
// PortalDesktopLook; tests on RecordingDesktopLook.

#include <cstdint>
#include <functional>

namespace orvane::platform {

enum class Appearance { light, dark };

class DesktopLook {
public:
    using ObserverID = std::uint64_t;

    virtual ~DesktopLook() = default;

    virtual Appearance appearance() const = 0;
    virtual bool reduceMotion() const = 0;

    // Called on the main thread after the appearance or the motion setting changed.
    virtual ObserverID addObserver(std::function<void()> observer) = 0;
    virtual void removeObserver(ObserverID id) = 0;
};

} // namespace orvane::platform
