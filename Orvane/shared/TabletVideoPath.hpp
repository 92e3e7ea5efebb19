#pragma once

#include "Orvane/shared/EncoderSessionMode.hpp"
#include "Orvane/shared/TabletDecoders.hpp"

#include <variant>

namespace orvane {

// The tablet reported its decoders: its video is planned from them, within its frame-rate
// ceiling (whole frames per second).
struct NegotiatedVideoPath {
    TabletDecoders decoders;
    int frameRateCeiling = 60;

    bool operator==(const NegotiatedVideoPath&) const = default;
};

// A tablet without decoder reports: its video runs in the session's default setup of this mode.
struct LegacyVideoPath {
    EncoderSessionMode mode = EncoderSessionMode::lowLatency;

    bool operator==(const LegacyVideoPath&) const = default;
};

// How a tablet's video is set up; the display settings fit its picture to it.
using TabletVideoPath = std::variant<NegotiatedVideoPath, LegacyVideoPath>;

} // namespace orvane
