#pragma once

#include "Orvane/shared/MediaTime.hpp"
#include "Platform/video/PixelBuffer.hpp"

#include <cstdint>

namespace orvane {

// One complete screen frame on its way from capture to the encoder. The picture is shared, not
// copied: the capture pool reuses its memory only once every copy of the record is gone.
struct CapturedFrame {
    platform::PixelBuffer pixelBuffer;
    std::int64_t width = 0;
    std::int64_t height = 0;
    // Four-character code of the picture's layout.
    std::uint32_t pixelFormat = 0;
    MediaTime presentationTime;
    // When capture read the frame's pixels (the sample's display time; when it has none, when
    // the frame reached capture's output), in microseconds of the media clock.
    std::uint64_t captureWallClockMicros = 0;
    // When the frame was shown on the display, same clock; 0 when the frame carries no time.
    std::uint64_t displayWallClockMicros = 0;
};

} // namespace orvane
