#pragma once

// The encoding benchmarks' pictures: the ones the encoder probe times, which change everywhere
// from one to the next, so an encoder has real work on every frame.

#include "Orvane/pipeline/EncoderCapabilities.hpp"
#include "Platform/video/PixelBuffer.hpp"

#include <vector>

namespace orvane::bench {

inline constexpr int pictureCount = 8;

// `pictureCount` pictures, to be cycled through.
inline std::vector<platform::PixelBuffer> movingPictures(int width, int height) {
    std::vector<platform::PixelBuffer> pictures;
    for (int frame = 0; frame < pictureCount; ++frame) {
        pictures.push_back(movingPicture(frame, width, height));
    }
    return pictures;
}

} // namespace orvane::bench
