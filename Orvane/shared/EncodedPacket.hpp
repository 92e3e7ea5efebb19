#pragma once

#include "Orvane/shared/MediaTime.hpp"
#include "Orvane/shared/SharedBytes.hpp"
#include "Orvane/shared/VideoCodec.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace orvane {

// One encoded picture (access unit) as the encoder hands it on. Copies are cheap: the byte
// strings are shared and never change once the packet is built.
struct EncodedPacket {
    // The picture in Annex B form; on keyframes the parameter sets come first.
    SharedBytes data;
    MediaTime presentationTime;
    // Equal to the presentation time when the encoder gave none.
    MediaTime decodeTime;
    bool isKeyframe = false;
    // No other picture depends on this one: it may be dropped without harming later pictures.
    bool isDisposable = false;
    // Media clock, microseconds: when the source screen frame was captured and when the encoder
    // delivered the picture.
    std::uint64_t captureWallClockMicros = 0;
    std::uint64_t encodeDoneWallClockMicros = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    // The raw parameter sets of a keyframe (SPS and PPS, and VPS for HEVC); absent otherwise.
    std::optional<std::vector<SharedBytes>> parameterSets;
    VideoCodec codec = VideoCodec::h264;
    // The encoder generation that produced the picture, so that late output of a replaced
    // encoder can be recognised.
    std::uint64_t encoderGeneration = 0;

    bool operator==(const EncodedPacket&) const = default;
};

} // namespace orvane
