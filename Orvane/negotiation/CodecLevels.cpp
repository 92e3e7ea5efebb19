/*
 * Finds the lowest codec level that can carry a picture size at a frame rate: minimumLevel()
 * converts the size to the codec's units and takes the first fitting row of table().
 */
#include "Orvane/negotiation/CodecLevels.hpp"

#include <algorithm>

namespace orvane::CodecLevels {

std::span<const Limits> table(VideoCodec codec) noexcept {
    if (codec == VideoCodec::h264) {
        return h264Levels;
    }
    return hevcLevels;
}

std::optional<Limits> minimumLevel(VideoCodec codec, std::uint16_t width, std::uint16_t height,
                                   int frameRate) noexcept {
    // Macroblocks for H.264, luma samples on an 8-sample grid for HEVC; all in 64 bits so that
    // no product can overflow.
    std::int64_t wide = width;
    std::int64_t high = height;
    if (codec == VideoCodec::h264) {
        // Rounds up to whole macroblocks: 1920 × 1080 gives 120 × 68 = 8,160, or 489,600 a second
        // at 60 frames, which passes 4.1's rate limit and lands on row 42.
        wide = (wide + 15) / 16;
        high = (high + 15) / 16;
    } else {
        wide = (wide + 7) / 8 * 8;
        high = (high + 7) / 8 * 8;
    }
    const std::int64_t pictureUnits = wide * high;
    const std::int64_t unitsPerSecond = pictureUnits * frameRate;
    const std::int64_t longerEdgeSquared = std::max(wide * wide, high * high);
    // The first fit is the lowest level only because the tables ascend.
    for (const Limits& row : table(codec)) {
        if (pictureUnits <= row.maxPictureUnits && longerEdgeSquared <= 8 * row.maxPictureUnits &&
            unitsPerSecond <= row.maxUnitsPerSecond) {
            return row;
        }
    }
    return std::nullopt;
}

} // namespace orvane::CodecLevels
