#pragma once

// Synthetic B,G,R,X pictures that change everywhere from one to the next, so an encoder has real
// work on every frame; shared by the encoding benchmarks.

#include "Platform/video/PixelBuffer.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane::bench {

inline constexpr int pictureCount = 8;

inline platform::PixelBuffer movingPicture(int frame, int width, int height) {
    auto picture = platform::PixelBuffer::allocate(width, height);
    for (int y = 0; y < height; ++y) {
        auto* row =
            picture.mutableBaseAddress() + static_cast<std::ptrdiff_t>(y) * picture.bytesPerRow();
        for (int x = 0; x < width; ++x) {
            row[x * 4 + 0] = static_cast<std::uint8_t>(x + frame * 5);
            row[x * 4 + 1] = static_cast<std::uint8_t>(y * 3 + frame);
            row[x * 4 + 2] = static_cast<std::uint8_t>((x ^ y) + frame * 2);
            row[x * 4 + 3] = 0;
        }
    }
    return picture;
}

// `pictureCount` pictures, to be cycled through.
inline std::vector<platform::PixelBuffer> movingPictures(int width, int height) {
    std::vector<platform::PixelBuffer> pictures;
    for (int frame = 0; frame < pictureCount; ++frame) {
        pictures.push_back(movingPicture(frame, width, height));
    }
    return pictures;
}

} // namespace orvane::bench
