#pragma once

#include "Orvane/shared/DisplayChange.hpp"

#include <optional>
#include <string_view>

namespace orvane {

// The milestones of a tablet connection that the timing lines report.
enum class TimingEvent { connect, change, screenChange, effectiveMode, firstFrame };

// "connect", "change", "screen-change", "effective-mode", "first-frame".
constexpr std::string_view timingEventText(TimingEvent event) noexcept {
    switch (event) {
    case TimingEvent::connect:
        return "connect";
    case TimingEvent::change:
        return "change";
    case TimingEvent::screenChange:
        return "screen-change";
    case TimingEvent::effectiveMode:
        return "effective-mode";
    case TimingEvent::firstFrame:
        return "first-frame";
    }
    return "connect";
}

// Writes one timing line per event, with the kind of display change where there is one. The
// timing line conforms; the stream host records "connect", the display operations "change" and
// "screen-change", the stream mode reconciler "effective-mode" and "first-frame". A holder
// without a recorder records nothing. Main thread only.
class TimingRecording {
public:
    virtual ~TimingRecording() = default;
    virtual void record(TimingEvent event, std::optional<DisplayChange> change) = 0;
};

} // namespace orvane
