#pragma once

#include "Orvane/negotiation/ModeExclusions.hpp"
#include "Orvane/shared/PixelSize.hpp"
#include "Orvane/shared/TabletDecoders.hpp"
#include "Orvane/shared/VideoMode.hpp"

#include <cstdint>
#include <optional>

// Picks the video mode from a tablet's decoders, the picture the stream must fit and this Mac's
// limits. Pure: no state, no clock of its own, no failure.
namespace orvane::VideoModePlanner {

// Why the plan is not the search's best; the tablet is told it in its effective mode.
namespace Reason {
inline constexpr std::uint8_t best = 0;
inline constexpr std::uint8_t limitedByTablet = 1;
inline constexpr std::uint8_t afterDecoderProblem = 2;
inline constexpr std::uint8_t softwareDecoding = 3;
inline constexpr std::uint8_t limitedByMac = 4;
} // namespace Reason

// A reason byte as the windows read it: unknown values above limitedByMac count as 5, which
// says nothing.
constexpr std::uint8_t modeReasonCode(std::uint8_t reason) noexcept {
    return reason < 5 ? reason : 5;
}

// An open recovery episode gives 30,000 ms; with fewer than this left the planner tries the
// conservative pass first.
inline constexpr std::uint64_t episodeBudgetMs = 30'000;
inline constexpr std::uint64_t lateRemainingMs = 19'000;

struct Plan {
    std::optional<VideoMode> mode;
    // Reason::best when there is no mode.
    std::uint8_t reason = Reason::best;

    bool operator==(const Plan&) const = default;
};

// `picture` bounds the ladder size (turned on its side for the tall shape); `frameRateCeiling`
// allows 60 and 30 from 60 up, 30 alone from 30 up, nothing below. `episodeOriginMs` is the
// origin of the open recovery episode, on the same clock as `nowMs`.
Plan plan(const TabletDecoders& decoders, PixelSize picture, int frameRateCeiling, VideoShape shape,
          const ModeExclusions& exclusions, std::optional<std::uint64_t> episodeOriginMs,
          std::uint64_t nowMs);

} // namespace orvane::VideoModePlanner
