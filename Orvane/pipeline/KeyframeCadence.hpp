#pragma once

#include <variant>

namespace orvane {

// A keyframe every so many seconds.
struct PeriodicKeyframes {
    double seconds = 0;
    bool operator==(const PeriodicKeyframes&) const = default;
};

// Keyframes only when the sink asks for one (a tablet that requests them, a send backlog).
struct OnDemandKeyframes {
    bool operator==(const OnDemandKeyframes&) const = default;
};

// How often the encoder makes keyframes; the tuning chooses it and the encoder turns it into its
// session's key-frame interval.
using KeyframeCadence = std::variant<PeriodicKeyframes, OnDemandKeyframes>;

} // namespace orvane
