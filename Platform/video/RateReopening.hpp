#pragma once

// When an encoder that keeps the rate it opened with (libx265 3.5: x265_encoder_reconfig takes a
// new rate and rate buffer but its rate control goes on with the old ones) is opened again at
// the rate now wanted. Each reopening costs a keyframe, on a link that is often short already,
// and memory that libx265 does not give back (some 0.1–0.5 MB an encoder), so they stay few
// whatever the link does; and what they learned of a link goes with that link:
//  - At most four reopenings in any minute for the link's rate changes. A rise takes one only
//    while at most two went in the minute before it, so that a fall can always follow a rise the
//    link does not carry.
//  - On a periodic keyframe cadence a reopening waits for the keyframe that falls due (or one
//    forced): the tablet gets no keyframe but those of its cadence.
//  - A change of less than a tenth never reopens.
//  - A fall waits until the rate wanted has held still for half a second, and a fall within
//    fifteen seconds of the last one for two: a descent, a step every third of a second or
//    slower, costs a reopening or two, the last at its foot.
//  - A rise waits until it has held still for two seconds, so that a climb, a step a second,
//    costs one reopening at its top. After a fall it also waits until fifteen seconds have passed
//    since the descent's first fall: while the encoder stays low, the link carries what it sends
//    and the rate wanted climbs whatever the link can carry, so a rise soon after a fall tries a
//    link that has just been found short. A slow patch shorter than that is not tried during it,
//    and the encoder is back at the full rate within seconds of its end.
//  - A rise that the link does not carry is taken back by the fall after it, back to where the
//    rise started or above (a fall further down is the link changing, not the rise failing).
//    Then rises wait a hold-off from that fall: a minute, doubled by each further rise taken
//    back up to half an hour, halved by a rise that held for five minutes, never below a minute;
//    so a link whose capacity lies between two steps gets fewer reopenings the longer it does so.
//  - A new link (another tablet, or the same one connected again) owes nothing to the last one:
//    the history starts over, and the keyframe that starts its stream opens the encoder at its
//    rate at once (a reopening that the link's start costs, not its rate changes).
// Times are presentation times in microseconds.

#include "Platform/video/CompressionProperty.hpp"

#include <array>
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

    static constexpr int reopeningsPerMinute = 4;
    static constexpr int reopeningsBeforeARise = 2;
    static constexpr std::int64_t minuteMicros = 60'000'000;
    static constexpr std::int64_t fallSteadyMicros = 500'000;
    static constexpr std::int64_t riseSteadyMicros = 2'000'000;
    static constexpr std::int64_t riseAfterFallMicros = 15'000'000;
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
    // The stream goes to a new link from the next keyframe on: nothing learned of the last link
    // holds, and that keyframe opens the encoder at the rate then wanted.
    void newLink();

    const Rate& opened() const { return opened_; }
    // How long rises wait after a rise that was taken back; 0 while none was.
    std::int64_t raiseHoldoffMicros() const { return holdoff_; }
    // The bits a second the encoder may spend at most: the rate buffer's rate, else the average.
    static double peak(const Rate& rate);

private:
    // Reopenings in the minute before `micros`.
    int reopeningsWithinAMinute(std::int64_t micros) const;

    Rate opened_;
    std::optional<Rate> refused_;
    // The rate wanted last, and since when.
    std::optional<Rate> lastWanted_;
    std::int64_t wantedSince_ = 0;
    // The last reopenings, newest first.
    std::array<std::optional<std::int64_t>, reopeningsPerMinute> recent_{};
    std::optional<std::int64_t> lastFall_;
    // The first fall of the last descent: falls each within fifteen seconds of the one before.
    std::optional<std::int64_t> descentSince_;
    // The last rise while no fall has followed it: when, and the peak it rose from.
    std::optional<std::int64_t> riseSince_;
    double riseFromPeak_ = 0;
    // The fall that last took back a rise.
    std::optional<std::int64_t> takenBackAt_;
    std::int64_t holdoff_ = 0;
    // The next keyframe starts a new link's stream; and the reopening it asked for.
    bool linkStarting_ = false;
    bool linkStartReopening_ = false;
};

} // namespace orvane::platform
