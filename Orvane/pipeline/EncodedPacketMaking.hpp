#pragma once

// One encoded sample of the compression session as the packet the sink sends: its units
// rewritten into Annex B, the parameter sets in front on keyframes, its times and flags.

#include "Orvane/shared/EncodedPacket.hpp"
#include "Orvane/shared/PixelSize.hpp"
#include "Orvane/shared/VideoCodec.hpp"
#include "Platform/video/SampleBuffer.hpp"

#include <cstdint>
#include <optional>

namespace orvane {

// What the packet takes from its submission rather than from the sample.
struct PacketStamp {
    VideoCodec codec = VideoCodec::h264;
    PixelSize size;
    // 0 for a re-encode of the latest frame by the pacer's tick.
    std::uint64_t captureMicros = 0;
    std::uint64_t nowMicros = 0;
    std::uint64_t generation = 0;
};

// None when the sample has no readable bytes or nothing of them survives the conversion.
std::optional<EncodedPacket> makeEncodedPacket(const platform::SampleBuffer& sample,
                                               const PacketStamp& stamp);

MediaTime mediaTime(platform::SampleTime time);

} // namespace orvane
