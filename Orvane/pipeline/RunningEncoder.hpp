#pragma once

#include "Orvane/pipeline/EncoderConfiguration.hpp"
#include "Orvane/pipeline/EncoderSessionAttempt.hpp"
#include "Orvane/shared/PixelSize.hpp"

#include <cstdint>

namespace orvane {

// The encoder generation that runs: what it was asked for, the setup it ended up with and the
// size it encodes at.
struct RunningEncoder {
    std::uint64_t generation = 0;
    EncoderConfiguration configuration;
    EncoderSessionAttempt setup;
    PixelSize encodeSize;

    bool operator==(const RunningEncoder&) const = default;
};

} // namespace orvane
