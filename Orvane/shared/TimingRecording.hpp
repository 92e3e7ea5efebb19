#pragma once

#include "Orvane/shared/DisplayChange.hpp"

#include <optional>
#include <string_view>

namespace orvane {

// The events of the timing lines.
enum class TimingEvent {
    connect,
    change,
    screenChange,
    restart,
    clientDropped,
    effectiveMode,
    firstFrame
};

// "connect", "change", "screen-change", "restart", "client-dropped", "effective-mode",
// "first-frame".
constexpr std::string_view timingEventText(TimingEvent event) noexcept {
    switch (event) {
    case TimingEvent::connect:
        return "connect";
    case TimingEvent::change:
        return "change";
    case TimingEvent::screenChange:
        return "screen-change";
    case TimingEvent::restart:
        return "restart";
    case TimingEvent::clientDropped:
        return "client-dropped";
    case TimingEvent::effectiveMode:
        return "effective-mode";
    case TimingEvent::firstFrame:
        return "first-frame";
    }
    return "connect";
}

// Writes one timing line per event, with the kind of display change where there is one. The
// timing line conforms; display operations record "change" and "screen-change" through it.
// Main thread only.
class TimingRecording {
public:
    virtual ~TimingRecording() = default;
    virtual void record(TimingEvent event, std::optional<DisplayChange> change) = 0;
};

} // namespace orvane
