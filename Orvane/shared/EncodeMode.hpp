#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace orvane {

// Which adaptation the packet sink runs: bit rate and frame rate together, or the frame rate
// alone under a pinned bit rate. The encoder tuning chooses it.
enum class EncodeMode { adaptive, pinnedBitrateAdaptiveFps };

inline constexpr std::array<EncodeMode, 2> allEncodeModes{EncodeMode::adaptive,
                                                          EncodeMode::pinnedBitrateAdaptiveFps};

// "adaptive" or "pinnedBitrateAdaptiveFps".
std::string_view encodeModeText(EncodeMode mode) noexcept;

// Exactly one of the two texts; no mode for any other text.
std::optional<EncodeMode> encodeModeFromText(std::string_view text) noexcept;

} // namespace orvane
