#pragma once

#include "OrvaneTransport/ClientFeatures.hpp"

#include <cstdint>
#include <vector>

namespace orvane {

// A tablet's decoders as the mode planner sees them: the decoder section of its features, and
// the tall-shape point masks of its display section.
struct TabletDecoders {
    transport::DecoderCapabilities capabilities;
    // One mask per profile entry of all components, in component order and entry order within
    // each component. Bit i allows ladder size i at 60 frames per second, bit i + 8 at 30.
    std::vector<std::uint16_t> tallPointMasks;

    bool operator==(const TabletDecoders&) const = default;
};

} // namespace orvane
