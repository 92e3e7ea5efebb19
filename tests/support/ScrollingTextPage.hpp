#pragma once

#include "Platform/video/PixelBuffer.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane::test {

// A page of small dark text on a light background that scrolls a few rows a picture: what a
// second screen shows while it moves, and detailed enough that the encoder spends whatever
// rate it is given. Eight screens tall, five rows a picture: ten seconds at sixty pictures a
// second before it starts over.
class ScrollingTextPage {
public:
    ScrollingTextPage(std::int32_t w, std::int32_t h)
        : width_(w)
        , height_(h)
        , page_(static_cast<std::size_t>(w) * h * pageHeights * 4) {
        std::uint32_t seed = 7;
        auto next = [&seed] {
            seed = seed * 1664525u + 1013904223u;
            return seed >> 16;
        };
        std::fill(page_.begin(), page_.end(), std::uint8_t{236});
        const int rows = h * pageHeights;
        for (int line = 0; line * 14 + 12 < rows; ++line) {
            for (int x = 8 + static_cast<int>(next() % 32); x + 7 < w;) {
                const auto letters = 2 + static_cast<int>(next() % 8);
                for (int letter = 0; letter < letters && x + 7 < w; ++letter, x += 7) {
                    for (int y = 0; y < 9; ++y) {
                        for (int dx = 0; dx < 6; ++dx) {
                            if (next() % 3 == 0) {
                                auto* pixel = &page_[(static_cast<std::size_t>(line * 14 + 2 + y) *
                                                          static_cast<std::size_t>(w) +
                                                      static_cast<std::size_t>(x + dx)) *
                                                     4];
                                const auto ink = static_cast<std::uint8_t>(20 + next() % 40);
                                pixel[0] = ink;
                                pixel[1] = ink;
                                pixel[2] = static_cast<std::uint8_t>(ink + line % 5 * 20);
                            }
                        }
                    }
                }
                x += 6;
            }
        }
    }

    platform::PixelBuffer picture(int frame) const {
        auto picture = platform::PixelBuffer::allocate(width_, height_);
        const int top = frame * 5 % (height_ * (pageHeights - 1));
        for (int y = 0; y < height_; ++y) {
            std::copy_n(
                &page_[static_cast<std::size_t>(top + y) * static_cast<std::size_t>(width_) * 4],
                width_ * 4,
                picture.mutableBaseAddress() +
                    static_cast<std::ptrdiff_t>(y) * picture.bytesPerRow());
        }
        return picture;
    }

private:
    // Ten seconds at sixty pictures a second before the page starts over.
    static constexpr int pageHeights = 8;
    std::int32_t width_;
    std::int32_t height_;
    std::vector<std::uint8_t> page_;
};

} // namespace orvane::test
