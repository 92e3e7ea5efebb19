#pragma once

#include <optional>

namespace orvane {

// Whether the tablet's rotation can be set from the Mac, and when not, why.
struct RotationChannel {
    enum class Closure {
        helloWithoutDisplaySettings, // the host does not negotiate display settings
        noDisplaySection,            // the tablet sent no display section
        notNegotiated,               // the tablet's decoders are not negotiated
    };

    static RotationChannel open() { return RotationChannel{}; }
    static RotationChannel closed(Closure reason) { return RotationChannel{reason}; }

    bool isOpen() const { return !closure.has_value(); }

    // Absent while the channel is open.
    std::optional<Closure> closure;

    bool operator==(const RotationChannel&) const = default;
};

} // namespace orvane
