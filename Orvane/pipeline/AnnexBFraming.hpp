#pragma once

#include "Orvane/shared/SharedBytes.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvane {

// Rewrites an encoded sample from length-prefixed NAL units (each behind a big-endian length
// field of `lengthFieldSize` bytes) into an Annex B stream: a start code before each unit, the
// parameter sets, when given, first.
//
// The walk stops at the first length that is 0, does not fit in a signed 64-bit integer or
// runs past the sample's end; the units before it are kept and bytes after the last whole unit
// are ignored. Every length is checked against what is left of the sample, so no length, however
// hostile, reads outside it. A size of 0 or less yields the parameter sets alone.
std::vector<std::uint8_t>
annexBFraming(std::span<const std::uint8_t> sample, std::int64_t lengthFieldSize,
              const std::optional<std::vector<SharedBytes>>& parameterSets = std::nullopt);

inline constexpr std::array<std::uint8_t, 4> annexBStartCode{0, 0, 0, 1};

} // namespace orvane
