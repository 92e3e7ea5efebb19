#pragma once

#include "Orvane/shared/DisplayChange.hpp"

#include <optional>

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

// Writes one timing line per event, with the kind of display change where there is one. The
// timing line conforms; display operations record "change" and "screen-change" through it.
// Main thread only.
class TimingRecording {
public:
    virtual ~TimingRecording() = default;
    virtual void record(TimingEvent event, std::optional<DisplayChange> change) = 0;
};

} // namespace orvane
