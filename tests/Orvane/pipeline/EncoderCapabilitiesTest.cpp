// What a machine's encoders serve: the attempt lists built from a measurement, the measurement
// itself over a fake encoder and clock, the rates' order, the figures' JSON and the provisional
// figures.

#include "Orvane/pipeline/EncoderCapabilities.hpp"

#include "Orvane/pipeline/EncoderSetups.hpp"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace orvane {
namespace {

using Mode = EncoderSessionMode;
using A = EncoderSessionAttempt;
constexpr auto h264 = VideoCodec::h264;
constexpr auto hevc = VideoCodec::hevc;

// Builds a requested mode for the tests. The ladder index picks the size, with 0 the largest, and
// the tests here vary it together with the codec and the frame rate. The bitrate ceilings are the
// same for every mode.
VideoMode plan(VideoCodec codec, int ladderIndex, int frameRate) {
    VideoMode mode;
    mode.codec = codec;
    mode.profile = codec == hevc ? 16 : 3;
    mode.level = 51;
    mode.ladderIndex = ladderIndex;
    mode.frameRate = frameRate;
    mode.averageBitrateCeiling = 12'000'000;
    mode.peakBitrateCeiling = 24'000'000;
    return mode;
}

// This machine as measured: no hardware; libx264 51, 56, then 60 and more; libx265 30 at the
// largest size, 45 at the next, 61 from 1920×1200 down.
EncoderCapabilities softwareOnly() {
    // Each list has one rate per ladder index, largest size first. A size left at zero counts as
    // one that does not open in software.
    EncoderCapabilities capabilities;
    capabilities.h264.softwareFramesPerSecond = {51, 56, 75, 90, 120, 140, 200, 300};
    capabilities.hevc.softwareFramesPerSecond = {30, 45, 61, 61, 61, 61, 61, 61};
    return capabilities;
}

// A planned list asks whether a setup opens, not whether it keeps up. The h264 software rate at
// index 0 is 51, yet a mode at 60 still gets its software attempt, while serves() says no to that
// same mode in the next test.
TEST(EncoderCapabilities, PlannedListsHoldOnlyTheSetupsThatServeTheMode) {
    const EncoderCapabilities none = softwareOnly();
    EncoderCapabilities hardware = softwareOnly();
    hardware.hevc.hardwareOpens = true;
    // Clears all eight h264 rates to zero, so no size opens in h264 software here. As only hevc
    // has hardware in these figures, the last case expects an empty list: one codec's hardware
    // does not stand in for the other's.
    hardware.h264.softwareFramesPerSecond = {};

    struct Case {
        const char* name;
        // Held by reference, so the two sets of figures must outlive the table and stay unchanged
        // until the loop has run.
        const EncoderCapabilities& capabilities;
        VideoMode mode;
        std::vector<A> attempts;
    };
    const std::vector<Case> cases{
        {"h264 software at every size it opens", none, plan(h264, 0, 60), {{h264, Mode::software}}},
        {"h264 software at 30", none, plan(h264, 0, 30), {{h264, Mode::software}}},
        {"hevc software, no fallback to h264", none, plan(hevc, 1, 60), {{hevc, Mode::software}}},
        {"hardware first, then software",
         hardware,
         plan(hevc, 2, 60),
         {{hevc, Mode::lowLatency}, {hevc, Mode::hardware}, {hevc, Mode::software}}},
        {"hardware alone where software does not open", hardware, plan(h264, 0, 60), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plannedAttemptList(c.mode, c.capabilities), c.attempts);
    }
    // A copy of the software figures with h264 hardware switched on, so the hardware flag is the
    // only difference. Both hardware setups then come ahead of the software one.
    EncoderCapabilities h264Hardware = none;
    h264Hardware.h264.hardwareOpens = true;
    EXPECT_EQ(
        plannedAttemptList(plan(h264, 0, 60), h264Hardware),
        (std::vector<A>{{h264, Mode::lowLatency}, {h264, Mode::hardware}, {h264, Mode::software}}));

    // Without hardware the legacy lists keep only their software setup; with it, all.
    EXPECT_EQ(legacyAttemptList(hevc, none), (std::vector<A>{{h264, Mode::software}}));
    // The h264 rates in these figures are all zero, yet the h264 software setup stays at the end.
    // The legacy list takes no mode and so no size, and it does not drop software for lack of a
    // rate.
    EXPECT_EQ(
        legacyAttemptList(hevc, hardware),
        (std::vector<A>{{hevc, Mode::lowLatency}, {hevc, Mode::hardware}, {h264, Mode::software}}));
}

TEST(EncoderCapabilities, ServingNeedsHardwareOrASustainedSoftwareRate) {
    const EncoderCapabilities capabilities = softwareOnly();
    // The rate must reach the mode's frame rate: 51 is short of 60 here but enough for 30 on the
    // next line, and at index 2 the rate of 75 covers 60.
    EXPECT_FALSE(capabilities.serves(plan(h264, 0, 60)));
    EXPECT_TRUE(capabilities.serves(plan(h264, 0, 30)));
    EXPECT_FALSE(capabilities.serves(plan(h264, 1, 60)));
    EXPECT_TRUE(capabilities.serves(plan(h264, 2, 60)));
    // Equality is enough: the hevc rate at index 0 is exactly 30.
    EXPECT_TRUE(capabilities.serves(plan(hevc, 0, 30)));
    EXPECT_FALSE(capabilities.serves(plan(hevc, 1, 60)));
    // The ladder has indices 0 to 7. One past the end and one before the start are answered with
    // false and must not reach the rate array, even though the smallest size manages 300.
    EXPECT_FALSE(capabilities.serves(plan(h264, 8, 30)));
    EXPECT_FALSE(capabilities.serves(plan(h264, -1, 30)));
    EXPECT_FALSE(EncoderCapabilities{}.serves(plan(h264, 7, 30)));
    EncoderCapabilities hardware;
    // Every software rate is still zero in these figures, so the hardware flag alone makes the
    // h264 mode served, at the largest size and at 60.
    hardware.h264.hardwareOpens = true;
    EXPECT_TRUE(hardware.serves(plan(h264, 0, 60)));
    // The flag counts for its own codec only, so hevc stays unserved.
    EXPECT_FALSE(hardware.serves(plan(hevc, 0, 60)));
}

// A session whose pictures each take a fixed time on the test's clock.
class TimedSession final : public platform::CompressionSession {
public:
    // The clock is kept by reference and shared with the test and the other sessions, so it must
    // outlive them all.
    TimedSession(std::uint64_t& clock, std::uint64_t micros, bool refusesPictures)
        : clock_(clock)
        , micros_(micros)
        , refusesPictures_(refusesPictures) {}
    // Every property is accepted, as is the preparation below, so a session that has opened can
    // fail only by refusing its pictures.
    platform::CompressionStatus setProperty(platform::CompressionPropertyKey,
                                            const platform::CompressionPropertyValue&) override {
        return platform::compressionSuccess;
    }
    platform::CompressionStatus prepareToEncodeFrames() override {
        return platform::compressionSuccess;
    }
    // Encoding is the only thing that moves the clock. The output handler is never called, so a
    // measurement over this session has to work from the returned status and the clock alone.
    platform::CompressionStatus encodeFrame(const platform::PixelBuffer&, platform::SampleTime,
                                            platform::SampleTime,
                                            std::optional<platform::EncodeFrameOptions>,
                                            platform::CompressionOutputHandler) override {
        // Refusal comes before the clock and the counter are touched, so a refused picture takes
        // no time and the count holds accepted pictures only.
        if (refusesPictures_) {
            return platform::compressionEncoderFailed;
        }
        clock_ += micros_;
        ++pictures;
        return platform::compressionSuccess;
    }
    void invalidate() override { invalidated = true; }

    int pictures = 0;
    bool invalidated = false;

private:
    std::uint64_t& clock_;
    std::uint64_t micros_;
    bool refusesPictures_;
};

TEST(EncoderCapabilities, TheMeasurementTimesLargestFirstStopsOnceFastEnoughAndKeepsRatesFalling) {
    // Starts at zero and moves only when a picture is accepted, which makes every measured rate an
    // exact figure and not one that depends on the machine running the test.
    std::uint64_t clock = 0;
    std::vector<std::string> opened;
    // Shares ownership of each session, so its picture count and its invalidated flag can still be
    // read once the measurement has let go of it.
    std::vector<std::shared_ptr<TimedSession>> sessions;
    // libx264: 20 ms a picture at 2560×1600, 10 ms at 2048×1280. libx265 refuses 2560×1600, its
    // second size refuses pictures, 1920×1200 measures faster (25 ms) than 1680×1050 (30 ms),
    // then 16 ms (62.5 a second).
    const CompressionSessionFactory factory{
        [&](const EncoderSessionAttempt& attempt, PixelSize size,
            const EncoderSessionSettings& settings) -> SessionSetupResult {
            EXPECT_EQ(settings.peakBitrate, 24'000'000);
            EXPECT_EQ(settings.frameRate, 60);
            // Noted before any refusal, so the list also shows the attempts that failed to open.
            opened.push_back(attempt.label() + " " + size.description());
            if (attempt.mode != Mode::software) {
                return SessionSetupFailure{"no render node"};
            }
            // The time for any hevc size not named below. At 16 ms a picture the rate is 62.5,
            // above the 60 that is enough, so hevc stops at 1440×900.
            std::uint64_t micros = 16'000;
            bool refuses = false;
            if (attempt.codec == h264) {
                micros = size.width == 2560 ? 20'000 : 10'000;
            } else if (size.width == 2560) {
                return SessionSetupFailure{"libx265 did not open"};
            } else if (size.width == 2048) {
                // This session opens and fails only when given a picture. The size must still end
                // with a rate of zero, just like one that never opened.
                refuses = true;
            } else if (size.width == 1920) {
                micros = 25'000;
            } else if (size.width == 1680) {
                micros = 30'000;
            }
            // Sessions that will refuse pictures are kept too. Six are made in all: two for h264,
            // then hevc at 2048×1280, 1920×1200, 1680×1050 and 1440×900.
            sessions.push_back(std::make_shared<TimedSession>(clock, micros, refuses));
            return sessions.back();
        }};

    int pictures = 0;
    const EncoderCapabilities measured =
        measureEncoders(factory, {.warmUpPictures = 2,
                                  .minimumTimedPictures = 4,
                                  .minimumTimedMicros = 100'000,
                                  .maximumTimedMicros = 10'000'000,
                                  .pictureCycle = 2,
                                  .enoughFramesPerSecond = 60,
                                  .nowMicros = [&clock] { return clock; },
                                  .picture =
                                      [&pictures](int, int, int) {
                                          // Counts the pictures made, not those encoded. With a
                                          // cycle of two, each opened size makes two and reuses
                                          // them for its whole run, whatever its length.
                                          ++pictures;
                                          return platform::PixelBuffer::allocate(2, 2);
                                      }});

    EXPECT_FALSE(measured.provisional);
    EXPECT_FALSE(measured.h264.hardwareOpens);
    EXPECT_EQ(measured.h264.hardwareFailure, "no render node");
    // 20 ms a picture gives 50 a second. The next size reaches 100, which is enough, so the six
    // smaller sizes take over that rate without being opened.
    EXPECT_EQ(measured.h264.softwareFramesPerSecond,
              (std::array<double, 8>{50, 100, 100, 100, 100, 100, 100, 100}));
    EXPECT_EQ(measured.h264.softwareFailure, "");
    // 1920×1200 measured 40 a second, but never more than the smaller 1680×1050.
    EXPECT_EQ(measured.hevc.softwareFramesPerSecond,
              (std::array<double, 8>{0, 0, 1e6 / 30'000, 1e6 / 30'000, 62.5, 62.5, 62.5, 62.5}));
    // The text names the largest size that failed, and the later failure at 2048×1280 does not
    // replace it.
    EXPECT_EQ(measured.hevc.softwareFailure, "2560×1600: libx265 did not open");
    // Hardware is tried once per codec at a single size, before that codec's software sizes. The
    // order matters, because stopping early relies on going from the largest size down.
    EXPECT_EQ(opened,
              (std::vector<std::string>{
                  "h264 hardware 1280×800", "h264 software 2560×1600", "h264 software 2048×1280",
                  "hevc hardware 1280×800", "hevc software 2560×1600", "hevc software 2048×1280",
                  "hevc software 1920×1200", "hevc software 1680×1050", "hevc software 1440×900"}));
    // Includes the session that refused its pictures: a failed run must close its session as well.
    for (const auto& session : sessions) {
        EXPECT_TRUE(session->invalidated);
    }
    // Two warm-up pictures, then a run of at least four pictures and 100 ms: 20 ms pictures run
    // for five, 10 ms ones for ten.
    EXPECT_EQ(sessions[0]->pictures, 2 + 5);
    EXPECT_EQ(sessions[1]->pictures, 2 + 10);
    // Made for each size that opens.
    EXPECT_EQ(pictures, 2 * 6);
}

TEST(EncoderCapabilities, AVerySlowSizeIsTimedNoLongerThanTheLimit) {
    std::uint64_t clock = 0;
    std::shared_ptr<TimedSession> slowest;
    const CompressionSessionFactory factory{
        [&](const EncoderSessionAttempt& attempt, PixelSize size,
            const EncoderSessionSettings&) -> SessionSetupResult {
            if (attempt.mode != Mode::software) {
                return SessionSetupFailure{"no render node"};
            }
            // A second a picture at the largest size, fast enough below it.
            auto session = std::make_shared<TimedSession>(
                clock, size.width == 2560 ? 1'000'000 : 1'000, false);
            // Keeps the first software session opened, which is h264 at the largest size because
            // the measurement begins there.
            if (!slowest) {
                slowest = session;
            }
            return session;
        }};
    const EncoderCapabilities measured = measureEncoders(
        factory, {.warmUpPictures = 1,
                  .minimumTimedPictures = 30,
                  .minimumTimedMicros = 750'000,
                  .maximumTimedMicros = 3'000'000,
                  .pictureCycle = 1,
                  .nowMicros = [&clock] { return clock; },
                  .picture = [](int, int, int) { return platform::PixelBuffer::allocate(2, 2); }});
    // Thirty pictures at a second each would take 30 seconds. The limit of three seconds ends the
    // run after three, on top of the one warm-up picture, and three pictures in three seconds give
    // the rate of 1.0.
    EXPECT_EQ(slowest->pictures, 1 + 3);
    EXPECT_DOUBLE_EQ(measured.h264.softwareFramesPerSecond[0], 1.0);
    // Timed at 1000 a second, kept at the most a rate may be.
    EXPECT_DOUBLE_EQ(measured.h264.softwareFramesPerSecond[1], maximumFramesPerSecond);
}

// The rule works from the smallest size up: each rate is capped by the lowest nonzero rate among
// the smaller sizes. In the second case 61 brings 62 down to 61, and 49 brings 52 down to 49.
TEST(EncoderCapabilities, RatesNeverRiseWithTheSize) {
    struct Case {
        const char* name;
        std::array<double, 8> measured;
        std::array<double, 8> kept;
    };
    const std::vector<Case> cases{
        {"already falling", {30, 40, 50, 60, 60, 70, 80, 90}, {30, 40, 50, 60, 60, 70, 80, 90}},
        {"a larger size measured faster",
         {52, 49, 62, 61, 90, 120, 200, 300},
         {49, 49, 61, 61, 90, 120, 200, 300}},
        {"one slow small size caps every larger one",
         {60, 60, 60, 60, 60, 21, 90, 90},
         {21, 21, 21, 21, 21, 21, 90, 90}},
        {"sizes that do not open stay closed and do not cap",
         {0, 45, 0, 50, 60, 0, 80, 0},
         {0, 45, 0, 50, 60, 0, 80, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, because the rates are changed in place and the case is const.
        auto rates = c.measured;
        keepRatesFalling(rates);
        EXPECT_EQ(rates, c.kept);
    }
}

TEST(EncoderCapabilities, FiguresGoThroughJsonAndMalformedOnesAreRefused) {
    EncoderCapabilities figures = softwareOnly();
    figures.h264.hardwareFailure = "no render node";
    figures.hevc.softwareFailure = "2560×1600: libx265 did not open";
    // Failure texts must survive the round trip as well as rates and flags, including the × sign,
    // which is not ASCII.
    EXPECT_EQ(capabilitiesFromJson(capabilitiesJson(figures)), figures);

    // Each broken value but the first is derived from this good one with a single change, so a
    // refusal can be put down to that change.
    const nlohmann::json good = capabilitiesJson(figures);
    const std::vector<std::pair<const char*, nlohmann::json>> malformed{
        {"not an object", nlohmann::json::array()},
        {"a codec missing", nlohmann::json{{"h264", good["h264"]}}},
        {"seven rates",
         [&] {
             auto value = good;
             // Removes the first rate and leaves seven, where one is needed for each of the eight
             // sizes.
             value["hevc"]["softwareFramesPerSecond"].erase(0);
             return value;
         }()},
        {"a negative rate",
         [&] {
             auto value = good;
             value["h264"]["softwareFramesPerSecond"][3] = -1;
             return value;
         }()},
        {"a rate that is a text",
         [&] {
             auto value = good;
             // A number written as text is refused, not converted.
             value["h264"]["softwareFramesPerSecond"][0] = "60";
             return value;
         }()},
        {"hardware not a flag",
         [&] {
             auto value = good;
             // JSON keeps numbers and booleans apart, so 1 does not pass for true.
             value["hevc"]["hardwareOpens"] = 1;
             return value;
         }()},
    };
    // Refusal means an empty result. An exception escaping from the parser would fail the test
    // too.
    for (const auto& [name, value] : malformed) {
        SCOPED_TRACE(name);
        EXPECT_EQ(capabilitiesFromJson(value), std::nullopt);
    }
}

TEST(EncoderCapabilities, ProvisionalFiguresServeEverySizeAndSustainOnlyTheModestOnes) {
    const EncoderCapabilities figures = EncoderCapabilities::provisionalFigures(false);
    EXPECT_TRUE(figures.provisional);
    // Asks at 60 for every size, though the figures do not sustain that at the larger ones. The
    // lists are still not empty, because a low rate above zero is enough for an attempt.
    for (int index = 0; index < 8; ++index) {
        SCOPED_TRACE(index);
        // Every size opens: a tablet that plays only it still gets a software attempt.
        EXPECT_FALSE(plannedAttemptList(plan(hevc, index, 60), figures).empty());
        EXPECT_FALSE(plannedAttemptList(plan(h264, index, 60), figures).empty());
    }
    // These lines pin the provisional h264 rates between bounds: below 30 at index 0, at least 30
    // but below 60 at index 2, and at least 60 at index 4.
    EXPECT_FALSE(figures.serves(plan(h264, 0, 30)));
    EXPECT_TRUE(figures.serves(plan(h264, 2, 30)));
    EXPECT_FALSE(figures.serves(plan(h264, 2, 60)));
    EXPECT_TRUE(figures.serves(plan(h264, 4, 60)));
    // The hevc figures are lower: index 4 does not reach 30, where h264 already manages 60. Index
    // 5 reaches 30, and the smallest size reaches 60.
    EXPECT_FALSE(figures.serves(plan(hevc, 4, 30)));
    EXPECT_TRUE(figures.serves(plan(hevc, 5, 30)));
    EXPECT_TRUE(figures.serves(plan(hevc, 7, 60)));
    // With a render node, the hardware setups are tried first.
    EXPECT_EQ(
        plannedAttemptList(plan(hevc, 0, 60), EncoderCapabilities::provisionalFigures(true)),
        (std::vector<A>{{hevc, Mode::lowLatency}, {hevc, Mode::hardware}, {hevc, Mode::software}}));
}

} // namespace
} // namespace orvane
