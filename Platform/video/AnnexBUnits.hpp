#pragma once

// libavcodec's encoders write Annex B (start codes before each NAL unit, parameter sets inline
// on keyframes); the session's samples carry length-prefixed units and keep the parameter sets
// in the format description. This is the conversion between the two.

#include "Platform/video/CompressionProperty.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace orvane::platform {

// The NAL units of an Annex B stream, without their start codes (three or four bytes) and
// without trailing zero bytes. Bytes before the first start code are ignored.
std::vector<std::span<const std::uint8_t>> splitAnnexB(std::span<const std::uint8_t> stream);

// VPS, SPS or PPS (HEVC types 32 to 34; H.264 types 7 and 8).
bool isParameterSetUnit(VideoCodecType codec, std::span<const std::uint8_t> unit) noexcept;

struct LengthPrefixedPicture {
    // Every unit but the parameter sets, each after a 4-byte big-endian length.
    std::vector<std::uint8_t> units;
    // The parameter sets in stream order.
    std::vector<std::vector<std::uint8_t>> parameterSets;
};

LengthPrefixedPicture lengthPrefixedFromAnnexB(VideoCodecType codec,
                                               std::span<const std::uint8_t> stream);

} // namespace orvane::platform
