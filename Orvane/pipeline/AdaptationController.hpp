#pragma once

#include "Orvane/pipeline/StepTiming.hpp"
#include "Orvane/shared/AdaptationTarget.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace orvane {

// Adapts bit rate first and frame rate second to the link: under pressure the bit rate falls
// in 2 Mbit/s steps to 3 Mbit/s, then the frame rate in steps of 10 to 20; when the link is
// clear the frame rate comes back first, then the bit rate. A step down taken while a send
// still waits for the link goes on down as far as that send shows the link to be slower: a
// stalled link is met at the floor at once, not a step every 0.3 s.
//
// A link looks clear whenever the picture is small (a still page), whatever it carries, so the
// bit rate would climb back to a rate that overflowed the backlog as soon as the page rested,
// and overflow again with the next page, each time costing a keyframe. So after an overflow the
// bit rate does not rise to the rate it overflowed at, or above, for a while: 10 s, twice as
// long each time the link takes back a rise with another overflow (up to a minute), forgotten
// once the link has gone that long again without one. A plain value, guarded by the packet
// sink's lock.
struct AdaptationController : StepTiming {
    static constexpr std::int64_t bitrateFloor = 3'000'000;
    static constexpr std::int64_t bitrateStep = 2'000'000;
    static constexpr std::int64_t shortcutToFloorAtOrBelow = 5'000'000;
    static constexpr int fpsStep = 10;
    static constexpr int fpsFloor = 20;
    static constexpr double riseHoldSeconds = 10;
    static constexpr double longestRiseHoldSeconds = 60;

    AdaptationTarget ceiling{12'000'000, 60};
    std::int64_t currentBitrate = 12'000'000;
    int currentFps = 60;
    // After an overflow: rises to `heldFromBitrate` or above wait until `heldUntilSeconds`;
    // `holdSeconds` is how long the last hold was. `risenSinceFall`: the bit rate rose since the
    // last step down, so an overflow now takes back a rise.
    std::optional<std::int64_t> heldFromBitrate;
    double heldUntilSeconds = minusInfinitySeconds;
    double holdSeconds = 0;
    bool risenSinceFall = false;

    // A controller at `ceiling` that has not observed anything yet.
    static AdaptationController fresh(AdaptationTarget ceiling) noexcept;
    // The same link under new ceilings: a controller still at its ceiling starts afresh at the
    // new one; one that the link has held below it keeps what it found, within the new one.
    AdaptationController withCeiling(AdaptationTarget newCeiling) const noexcept;

    // One completed send, or one still waiting for the link: the frames still waiting, the
    // sink's overflow count (cumulative), the send latency (so far) and the media-clock time.
    // `carriedAtMost`, for a send still waiting: the bit rate the link has carried it at, at
    // most; a step down goes at least that low.
    void observe(std::size_t backlogLength, std::int64_t overflowCount, std::int64_t latencyMicros,
                 double nowSeconds,
                 std::optional<std::int64_t> carriedAtMost = std::nullopt) noexcept;

    AdaptationTarget target() const noexcept { return {currentBitrate, currentFps}; }

    bool operator==(const AdaptationController&) const = default;
};

} // namespace orvane
