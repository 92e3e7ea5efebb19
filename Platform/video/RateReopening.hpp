#pragma once

// When an encoder that keeps the rate it opened with (libx265 3.5: x265_encoder_reconfig takes a
// new rate and rate buffer but its rate control goes on with the old ones) is opened again at
// the rate now wanted. Each reopening costs a keyframe, on a link that is often short already,
// and memory that libx265 does not give back (some 0.1–0.5 MB an encoder), so they stay few
// whatever the link does:
//  - On a periodic keyframe cadence a reopening waits for the keyframe that falls due (or one
//    forced): the tablet gets no keyframe but those of its cadence.
//  - Otherwise a keyframe that comes anyway serves at once; a fall of a tenth or more waits until
//    the rate wanted has held for half a second; a rise until it has held still for two
//    seconds, so that a climb after the link clears, a step a second, costs one reopening at
//    its top, not one a step.
//  - A rise waits a hold-off after the last reopening. A fall that takes back a rise doubles it
//    (a minute, then up to half an hour) and a fall after a fall keeps it, so that a link whose
//    capacity lies between two steps gets fewer reopenings the longer it does so; a rise that held
//    for five minutes halves it. Within the hold-off a further fall waits, as a rise does, until
//    the rate wanted has held still for two seconds: a descent costs one reopening at its foot,
//    unless a keyframe comes anyway (the cadence's, or one forced), which a fall always takes.
// Times are presentation times in microseconds.

#include "Platform/video/CompressionProperty.hpp"

#include <cstdint>
#include <optional>

namespace orvane::platform {

class RateReopening {
public:
    struct Rate {
        std::optional<std::int64_t> average;
        std::optional<DataRateLimit> limit;
        bool operator==(const Rate&) const = default;
    };

    static constexpr std::int64_t fallFollowMicros = 500'000;
    static constexpr std::int64_t riseSteadyMicros = 2'000'000;
    static constexpr std::int64_t firstHoldoffMicros = 60'000'000;
    static constexpr std::int64_t lastHoldoffMicros = 1'800'000'000;
    static constexpr std::int64_t heldRiseMicros = 300'000'000;

    explicit RateReopening(Rate opened = {})
        : opened_(std::move(opened)) {}

    // Before a picture goes to the encoder: whether to open it again at `wanted` for this
    // picture. `keyframeComing`: the picture is a keyframe anyway (forced, or due by the
    // cadence); `periodicCadence`: the session has a keyframe cadence.
    bool shouldReopen(std::int64_t micros, const Rate& wanted, bool keyframeComing,
                      bool periodicCadence);

    // The encoder opened at `rate` for the picture at `micros`.
    void reopened(std::int64_t micros, const Rate& rate);
    // The encoder would not open at `rate`: it is not tried again.
    void refused(const Rate& rate);

    const Rate& opened() const { return opened_; }
    std::int64_t raiseHoldoffMicros() const { return holdoff_; }
    // The bits a second the encoder may spend at most: the rate buffer's rate, else the average.
    static double peak(const Rate& rate);

private:
    Rate opened_;
    std::optional<Rate> refused_;
    // The rate wanted last, and since when.
    std::optional<Rate> lastWanted_;
    std::int64_t wantedSince_ = 0;
    std::optional<std::int64_t> lastReopen_;
    std::optional<std::int64_t> lastFall_;
    // A rise was followed and no fall since; when.
    std::optional<std::int64_t> riseSince_;
    std::int64_t holdoff_ = 0;
};

} // namespace orvane::platform
