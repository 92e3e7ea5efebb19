#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace orvane {

// The kind of link a tablet streams over, which selects the encoder tuning: `cable` for a tablet
// reached through the USB cable's forwarded port, `wireless` otherwise. Compares and hashes as
// its text.
enum class TuningProfile { wireless, cable };

inline constexpr std::array<TuningProfile, 2> allTuningProfiles{TuningProfile::wireless,
                                                                TuningProfile::cable};

// "wireless" or "cable".
std::string_view tuningProfileText(TuningProfile profile) noexcept;
std::optional<TuningProfile> tuningProfileFromText(std::string_view text) noexcept;

} // namespace orvane
