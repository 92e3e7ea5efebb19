#pragma once

#include "Orvane/shared/InputPausing.hpp"
#include "Orvane/shared/PrivacyAuthorization.hpp"
#include "OrvaneTransport/InputEvent.hpp"

#include <cstdint>
#include <optional>

namespace orvane {

// Where the tablet's touch and pen input goes on this computer. The input injector is its one
// implementation; it is built after the host, which reaches it only through this. Main thread
// only.
class TabletInput : public InputPausing {
public:
    // Posts the system events of one input event; dropped without permission, display or while
    // paused.
    virtual void inject(const transport::InputEvent& event) = 0;
    // Lifts whatever is held (a button, the pen's proximity).
    virtual void releaseAll() = 0;
    // Something arrived from the tablet: it is still there, so what it holds stays held.
    virtual void noteTraffic() {}
    // The display input goes to; none while no session has one.
    virtual void setActiveDisplayID(std::optional<std::uint32_t> displayID) = 0;
    virtual std::optional<std::uint32_t> activeDisplayID() const = 0;
    // The permission that posting input needs.
    virtual const AccessibilityAuthorization& authorization() const = 0;
};

} // namespace orvane
