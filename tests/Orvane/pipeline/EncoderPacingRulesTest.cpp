// The pacing rules of an encoder generation on their own: the encode gate, the output watch
// that notices a silent planned encoder, and the wait for the first output.

#include "Orvane/pipeline/EncodeGate.hpp"
#include "Orvane/pipeline/EncoderOutputWatch.hpp"
#include "Orvane/pipeline/FirstOutputGate.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

constexpr double interval = 1.0 / 60;
// An hour after boot, as the media clock reads on a running machine.
constexpr double base = 3600.0;

TEST(EncodeGate, TheFirstCaptureIsEncodedAndSetsTheGrid) {
    EncodeGate gate;
    EXPECT_TRUE(gate.shouldEncode(false, 60, base));
    EXPECT_EQ(gate.captureDueAt, base);
    EXPECT_EQ(gate.lastEncodedAt, base);
}

TEST(EncodeGate, CapturesMayComeAQuarterIntervalEarly) {
    const double due = base + interval;
    const EncodeGate gate{due, base, base};
    EncodeGate early = gate;
    EXPECT_TRUE(early.shouldEncode(false, 60, due - 0.2 * interval));
    EXPECT_DOUBLE_EQ(early.captureDueAt, due + interval);

    EncodeGate tooEarly = gate;
    const double arrival = due - 0.3 * interval;
    EXPECT_FALSE(tooEarly.shouldEncode(false, 60, arrival));
    EXPECT_EQ(tooEarly.lastCaptureArrivedAt, arrival);
    EXPECT_EQ(tooEarly.captureDueAt, due);
    EXPECT_EQ(tooEarly.lastEncodedAt, base);

    // A whole interval late starts the grid again from the late capture.
    EncodeGate late = gate;
    EXPECT_TRUE(late.shouldEncode(false, 60, due + interval + 0.001));
    EXPECT_EQ(late.captureDueAt, due + interval + 0.001);
}

TEST(EncodeGate, CapturesAtTwiceTheRateAreHalved) {
    EncodeGate gate;
    int encoded = 0;
    for (int k = 0; k < 120; ++k) {
        encoded += gate.shouldEncode(false, 60, base + k / 120.0) ? 1 : 0;
    }
    EXPECT_GE(encoded, 59);
    EXPECT_LE(encoded, 61);
}

TEST(EncodeGate, TheTickReEncodesOnlyOnceCapturesHavePaused) {
    EncodeGate gate;
    ASSERT_TRUE(gate.shouldEncode(false, 60, base));
    // Captures keep coming: ticks in between never encode.
    EXPECT_FALSE(gate.shouldEncode(true, 60, base + interval * 1.4));
    // 1.5 intervals since the last capture (and past 0.875 since the last encode).
    EXPECT_TRUE(gate.shouldEncode(true, 60, base + interval * 1.5));
    // Then at most one re-encode per 0.875 interval.
    EXPECT_FALSE(gate.shouldEncode(true, 60, base + interval * 2.3));
    EXPECT_TRUE(gate.shouldEncode(true, 60, base + interval * 2.375));

    // At 30 frames per second: 50 ms without a capture, 29.2 ms since the last encode.
    EncodeGate thirty;
    ASSERT_TRUE(thirty.shouldEncode(false, 30, base));
    EXPECT_FALSE(thirty.shouldEncode(true, 30, base + 0.049));
    EXPECT_TRUE(thirty.shouldEncode(true, 30, base + 0.050));
}

// Captures every 16 ms from 0 to (and including) `until`; answers the first time the watch
// reports, or none.
std::optional<std::uint64_t> watchCaptures(EncoderOutputWatch& watch, std::uint64_t from,
                                           std::uint64_t until, bool firstForced,
                                           std::uint64_t lastOutput = 0) {
    for (std::uint64_t t = from; t <= until; t += 16'000) {
        if (watch.observe(t, firstForced && t == from, lastOutput)) {
            return t;
        }
    }
    return std::nullopt;
}

TEST(EncoderOutputWatch, ReportsSilenceAfterAWholeWindowOfContinuousCapture) {
    const std::uint64_t start = 3'600'000'000;
    EncoderOutputWatch plain;
    EXPECT_EQ(watchCaptures(plain, start, start + 4'000'000, false), start + 3'008'000);
    EncoderOutputWatch forced;
    EXPECT_EQ(watchCaptures(forced, start, start + 4'000'000, true), start + 2'000'000);
    // A packet after the window began keeps it quiet; one before does not.
    EncoderOutputWatch answered;
    EXPECT_EQ(watchCaptures(answered, start, start + 4'000'000, false, start + 10), std::nullopt);
    EncoderOutputWatch stale;
    EXPECT_TRUE(watchCaptures(stale, start, start + 4'000'000, false, start - 10));
}

TEST(EncoderOutputWatch, APauseOfTheCapturesVoidsTheWindowUntilAForcedKeyframe) {
    const std::uint64_t start = 3'600'000'000;
    EncoderOutputWatch watch;
    ASSERT_EQ(watchCaptures(watch, start, start + 1'000'000, false), std::nullopt);
    // 600 ms without captures, then captures again for a long time: not judged.
    const std::uint64_t resumed = start + 1'600'000;
    EXPECT_EQ(watchCaptures(watch, resumed, resumed + 6'000'000, false), std::nullopt);
    // A forced keyframe opens a new window of 2 s.
    const std::uint64_t forcedAt = resumed + 6'016'000;
    EXPECT_EQ(watchCaptures(watch, forcedAt, forcedAt + 3'000'000, true), forcedAt + 2'000'000);
}

TEST(FirstOutputGate, KeepsWaitingOnlyAfterAnOutputWithoutAPicture) {
    FirstOutputGate withSample;
    withSample.signal(true);
    EXPECT_FALSE(withSample.wait(0));
    FirstOutputGate dropped;
    dropped.signal(false);
    EXPECT_TRUE(dropped.wait(0));
    // No output at all within the limit: stop waiting for good.
    FirstOutputGate silent;
    EXPECT_FALSE(silent.wait(0));
}

} // namespace
} // namespace orvane
