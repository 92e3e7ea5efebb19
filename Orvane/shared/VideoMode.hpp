#pragma once

#include "Orvane/shared/VideoCodec.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace orvane {

// A wide mode's picture is its ladder size; a tall one's is the same size turned on its side.
enum class VideoShape { wide, tall };

// "wide" or "tall".
std::string_view videoShapeText(VideoShape shape) noexcept;

// The planned video mode: chosen by the mode planner from the tablet's decoders, never changed
// by the encoder. Equality and hashing go over all ten fields in this order.
struct VideoMode {
    VideoCodec codec = VideoCodec::h264;
    // H.264: 1 constrained baseline, 2 main, 3 high; HEVC: 16 main.
    std::uint8_t profile = 0;
    // Ten times the codec level (41 is level 4.1; H.264 level 1b is 9).
    std::uint8_t level = 0;
    // Index 0 to 7 into the video ladder's sizes.
    int ladderIndex = 0;
    VideoShape shape = VideoShape::wide;
    // Frames per second: 60 or 30.
    int frameRate = 60;
    // The tablet decoder component that is to decode the stream, and its class.
    std::uint8_t componentIndex = 0;
    std::uint8_t decoderClass = 0;
    // Bits per second.
    std::int64_t averageBitrateCeiling = 0;
    std::int64_t peakBitrateCeiling = 0;

    bool operator==(const VideoMode&) const = default;
};

} // namespace orvane

template <> struct std::hash<orvane::VideoMode> {
    std::size_t operator()(const orvane::VideoMode& mode) const noexcept;
};
