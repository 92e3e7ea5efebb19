#pragma once

// The picture the reference tablet saves when it ends (a binary PPM), read back, and a colour
// comparison loose enough for what the encoder leaves of flat colours.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace orvane::testsupport {

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;

    std::uint32_t at(int x, int y) const {
        const auto* p = rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
        return static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 |
               p[2];
    }
};

// A binary PPM as the reference tablet saves it.
inline std::optional<Picture> readPicture(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string magic;
    Picture picture;
    int maximum = 0;
    file >> magic >> picture.width >> picture.height >> maximum;
    file.get();
    if (!file || magic != "P6" || maximum != 255 || picture.width <= 0 || picture.height <= 0) {
        return std::nullopt;
    }
    picture.rgb.resize(static_cast<std::size_t>(picture.width) * picture.height * 3);
    file.read(reinterpret_cast<char*>(picture.rgb.data()),
              static_cast<std::streamsize>(picture.rgb.size()));
    return file ? std::optional(picture) : std::nullopt;
}

// Per channel, for 4:2:0 H.264 of flat blocks and the scaling before it (about 5 seen); a
// wrong colour matrix or swapped channels is off by far more.
inline bool near(std::uint32_t got, std::uint32_t wanted, int tolerance = 16) {
    for (int shift : {0, 8, 16}) {
        const int a = static_cast<int>((got >> shift) & 0xFF);
        const int b = static_cast<int>((wanted >> shift) & 0xFF);
        if (std::abs(a - b) > tolerance) {
            return false;
        }
    }
    return true;
}

inline std::string hex(std::uint32_t rgb) {
    char text[8];
    std::snprintf(text, sizeof text, "%06X", rgb);
    return text;
}

} // namespace orvane::testsupport
