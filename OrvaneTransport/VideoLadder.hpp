#pragma once

#include <array>
#include <cstdint>

// The picture sizes and frame rates that every video mode is chosen from, and the point masks
// that say which of them a tablet decoder plays.
namespace orvane::transport::VideoLadder {

struct Size {
    std::uint16_t width = 0;
    std::uint16_t height = 0;

    friend bool operator==(const Size&, const Size&) = default;
};

// Wide (16:10) shape, largest first; the tall shape swaps width and height.
inline constexpr std::array<Size, 8> sizes{{
    {2560, 1600},
    {2048, 1280},
    {1920, 1200},
    {1680, 1050},
    {1440, 900},
    {1280, 800},
    {960, 600},
    {640, 400},
}};

inline constexpr std::uint8_t fullFrameRate = 60;
inline constexpr std::uint8_t halfFrameRate = 30;

// Bit i of a mask allows ladder size i at 60 frames per second, bit i + 8 at 30. Throws
// std::out_of_range for an index outside the ladder or a rate other than 60 or 30.
int pointMaskBit(std::uint8_t ladderIndex, std::uint8_t frameRate);

// False for an index outside the ladder or a rate other than 60 or 30.
bool pointMaskAllows(std::uint16_t mask, std::uint8_t ladderIndex, std::uint8_t frameRate) noexcept;

} // namespace orvane::transport::VideoLadder
