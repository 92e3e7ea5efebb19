#pragma once

#include "Orvane/shared/VideoCodec.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

// The codec levels the mode planner chooses from, and the lowest level that admits a picture.
namespace orvane::CodecLevels {

// One row of a level table. Picture units are macroblocks for H.264 and luma samples for HEVC.
struct Limits {
    // Ten times the level: 41 is level 4.1.
    std::uint8_t wireLevel = 0;
    std::int64_t maxPictureUnits = 0;
    std::int64_t maxUnitsPerSecond = 0;
    // In 1,000 bits per second for constrained baseline and main, in 1,250 for high.
    std::int64_t maxBitrateKbps = 0;

    bool operator==(const Limits&) const = default;
};

// H.264 levels 3 to 5.2 (MaxFS, MaxMBPS, MaxBR), ascending.
inline constexpr std::array<Limits, 9> h264Levels{{
    {30, 1'620, 40'500, 10'000},
    {31, 3'600, 108'000, 14'000},
    {32, 5'120, 216'000, 20'000},
    {40, 8'192, 245'760, 20'000},
    {41, 8'192, 245'760, 50'000},
    {42, 8'704, 522'240, 50'000},
    {50, 22'080, 589'824, 135'000},
    {51, 36'864, 983'040, 240'000},
    {52, 36'864, 2'073'600, 240'000},
}};

// HEVC Main tier levels 3 to 5.2 (MaxLumaPs, MaxLumaSr, MaxBR), ascending. The wire level is ten
// times the level, not the bitstream's thirty times.
inline constexpr std::array<Limits, 7> hevcLevels{{
    {30, 552'960, 16'588'800, 6'000},
    {31, 983'040, 33'177'600, 10'000},
    {40, 2'228'224, 66'846'720, 12'000},
    {41, 2'228'224, 133'693'440, 20'000},
    {50, 8'912'896, 267'386'880, 25'000},
    {51, 8'912'896, 534'773'760, 40'000},
    {52, 8'912'896, 1'069'547'520, 60'000},
}};

// The codec's table, lowest level first.
std::span<const Limits> table(VideoCodec codec) noexcept;

// The row of the lowest level that admits a width × height picture at the frame rate: its
// picture size, its longer edge (the square of either side at most eight times the picture
// limit) and its units per second. None above the table's top level.
std::optional<Limits> minimumLevel(VideoCodec codec, std::uint16_t width, std::uint16_t height,
                                   int frameRate) noexcept;

} // namespace orvane::CodecLevels
