#pragma once

#include "Platform/video/PixelBuffer.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace orvane::test {

// A dense page held still, the hardest kind of still screen to keep sharp: glyphs of fine
// strokes, one and two pixels wide, in cells of 7×12 pixels over the whole picture, dark on
// light; a dozen coloured blocks over it; and a gradient band across the top. B,G,R,X.
inline platform::PixelBuffer densePage(std::int32_t w, std::int32_t h, std::uint32_t seed = 1) {
    auto picture = platform::PixelBuffer::allocate(w, h);
    const auto hash = [](std::uint32_t value) {
        value ^= value >> 16;
        value *= 0x7feb352dU;
        value ^= value >> 15;
        value *= 0x846ca68bU;
        value ^= value >> 16;
        return value;
    };
    const int band = std::max(12, h / 20);
    for (int y = 0; y < h; ++y) {
        auto* row =
            picture.mutableBaseAddress() + static_cast<std::ptrdiff_t>(y) * picture.bytesPerRow();
        const int cellY = y / 12;
        const int inY = y % 12;
        for (int x = 0; x < w; ++x) {
            std::uint8_t b = 0xF4;
            std::uint8_t g = 0xF4;
            std::uint8_t r = 0xF4;
            if (y < band) {
                // Left to right from deep blue to orange, darker downwards.
                const int shade = 255 - y * 96 / band;
                r = static_cast<std::uint8_t>(x * shade / w);
                g = static_cast<std::uint8_t>(shade / 3 + x * shade / (3 * w));
                b = static_cast<std::uint8_t>(shade - x * shade / w);
            } else {
                const int cellX = x / 7;
                const int inX = x % 7;
                const std::uint32_t glyph =
                    hash(seed * 0x9E3779B9U + static_cast<std::uint32_t>(cellY) * 4099U +
                         static_cast<std::uint32_t>(cellX));
                // A glyph: two vertical strokes, up to three horizontal ones and a diagonal,
                // chosen by its hash; strokes one pixel wide, the first vertical one two.
                bool ink = false;
                if (inY >= 2 && inY < 11 && inX >= 1 && inX < 6 && glyph % 9 != 0) {
                    const int col = inX - 1;
                    const int line = inY - 2;
                    ink = ((glyph & 1U) && (col == 0 || col == 1)) || ((glyph & 2U) && col == 4) ||
                          ((glyph & 4U) && line == 0) || ((glyph & 8U) && line == 4) ||
                          ((glyph & 16U) && line == 8) || ((glyph & 32U) && col == line / 2);
                }
                if (ink) {
                    const auto tone = static_cast<std::uint8_t>(glyph >> 24 & 0x3F);
                    b = g = r = tone;
                    if ((glyph & 0x300U) == 0x300U) {
                        b = 0xA0; // blue links
                    }
                }
            }
            row[x * 4 + 0] = b;
            row[x * 4 + 1] = g;
            row[x * 4 + 2] = r;
            row[x * 4 + 3] = 0;
        }
    }
    // A dozen coloured blocks: images, buttons, icons.
    for (std::uint32_t block = 0; block < 12; ++block) {
        const std::uint32_t value = hash(seed * 31U + block + 1000U);
        const int bw = w / 24 + static_cast<int>(value % static_cast<std::uint32_t>(w / 8));
        const int bh = h / 24 + static_cast<int>((value >> 8) % static_cast<std::uint32_t>(h / 8));
        const int left = static_cast<int>((value >> 4) % static_cast<std::uint32_t>(w - bw));
        const int top =
            band + static_cast<int>((value >> 12) % static_cast<std::uint32_t>(h - band - bh));
        for (int y = top; y < top + bh; ++y) {
            auto* row = picture.mutableBaseAddress() +
                        static_cast<std::ptrdiff_t>(y) * picture.bytesPerRow();
            for (int x = left; x < left + bw; ++x) {
                row[x * 4 + 0] = static_cast<std::uint8_t>(value >> 16);
                row[x * 4 + 1] = static_cast<std::uint8_t>(value >> 20);
                row[x * 4 + 2] = static_cast<std::uint8_t>(value >> 24);
            }
        }
    }
    return picture;
}

} // namespace orvane::test
