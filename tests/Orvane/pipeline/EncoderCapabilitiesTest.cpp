// What a machine's encoders serve: the attempt lists built from a measurement, the measurement
// itself over a fake encoder and clock, and the once-per-process probe.

#include "Orvane/pipeline/EncoderCapabilities.hpp"

#include "Orvane/pipeline/EncoderSetups.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orvane {
namespace {

using Mode = EncoderSessionMode;
using A = EncoderSessionAttempt;
constexpr auto h264 = VideoCodec::h264;
constexpr auto hevc = VideoCodec::hevc;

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
    EncoderCapabilities capabilities;
    capabilities.h264.softwareFramesPerSecond = {51, 56, 75, 90, 120, 140, 200, 300};
    capabilities.hevc.softwareFramesPerSecond = {30, 45, 61, 61, 61, 61, 61, 61};
    return capabilities;
}

TEST(EncoderCapabilities, PlannedListsHoldOnlyTheSetupsThatServeTheMode) {
    const EncoderCapabilities none = softwareOnly();
    EncoderCapabilities hardware = softwareOnly();
    hardware.hevc.hardwareOpens = true;
    hardware.h264.softwareFramesPerSecond = {};

    struct Case {
        const char* name;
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
    EncoderCapabilities h264Hardware = none;
    h264Hardware.h264.hardwareOpens = true;
    EXPECT_EQ(
        plannedAttemptList(plan(h264, 0, 60), h264Hardware),
        (std::vector<A>{{h264, Mode::lowLatency}, {h264, Mode::hardware}, {h264, Mode::software}}));

    // Without hardware the legacy lists keep only their software setup; with it, all.
    EXPECT_EQ(legacyAttemptList(hevc, none), (std::vector<A>{{h264, Mode::software}}));
    EXPECT_EQ(
        legacyAttemptList(hevc, hardware),
        (std::vector<A>{{hevc, Mode::lowLatency}, {hevc, Mode::hardware}, {h264, Mode::software}}));
}

TEST(EncoderCapabilities, ServingNeedsHardwareOrASustainedSoftwareRate) {
    const EncoderCapabilities capabilities = softwareOnly();
    EXPECT_FALSE(capabilities.serves(plan(h264, 0, 60)));
    EXPECT_TRUE(capabilities.serves(plan(h264, 0, 30)));
    EXPECT_FALSE(capabilities.serves(plan(h264, 1, 60)));
    EXPECT_TRUE(capabilities.serves(plan(h264, 2, 60)));
    EXPECT_TRUE(capabilities.serves(plan(hevc, 0, 30)));
    EXPECT_FALSE(capabilities.serves(plan(hevc, 1, 60)));
    EXPECT_FALSE(capabilities.serves(plan(h264, 8, 30)));
    EXPECT_FALSE(capabilities.serves(plan(h264, -1, 30)));
    EXPECT_FALSE(EncoderCapabilities{}.serves(plan(h264, 7, 30)));
    EncoderCapabilities hardware;
    hardware.h264.hardwareOpens = true;
    EXPECT_TRUE(hardware.serves(plan(h264, 0, 60)));
    EXPECT_FALSE(hardware.serves(plan(hevc, 0, 60)));
}

// A session whose pictures each take a fixed time on the test's clock.
class TimedSession final : public platform::CompressionSession {
public:
    TimedSession(std::uint64_t& clock, std::uint64_t micros, bool refusesPictures)
        : clock_(clock)
        , micros_(micros)
        , refusesPictures_(refusesPictures) {}
    platform::CompressionStatus setProperty(platform::CompressionPropertyKey,
                                            const platform::CompressionPropertyValue&) override {
        return platform::compressionSuccess;
    }
    platform::CompressionStatus prepareToEncodeFrames() override {
        return platform::compressionSuccess;
    }
    platform::CompressionStatus encodeFrame(const platform::PixelBuffer&, platform::SampleTime,
                                            platform::SampleTime,
                                            std::optional<platform::EncodeFrameOptions>,
                                            platform::CompressionOutputHandler) override {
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

TEST(EncoderCapabilities, TheMeasurementTimesLargestFirstAndStopsOnceFastEnough) {
    std::uint64_t clock = 0;
    std::vector<std::string> opened;
    std::vector<std::shared_ptr<TimedSession>> sessions;
    // libx264: 20 ms a picture at 2560×1600, 10 ms at 2048×1280, 15 ms below; libx265 refuses
    // 2560×1600 and its second size takes every picture, then 16 ms (62.5 a second).
    const CompressionSessionFactory factory{
        [&](const EncoderSessionAttempt& attempt, PixelSize size,
            const EncoderSessionSettings& settings) -> SessionSetupResult {
            EXPECT_EQ(settings.peakBitrate, 24'000'000);
            EXPECT_EQ(settings.frameRate, 60);
            opened.push_back(attempt.label() + " " + size.description());
            if (attempt.mode != Mode::software) {
                return SessionSetupFailure{"no render node"};
            }
            std::uint64_t micros = 16'000;
            bool refuses = false;
            if (attempt.codec == h264) {
                micros = size.width == 2560 ? 20'000 : size.width == 2048 ? 10'000 : 15'000;
            } else if (size.width == 2560) {
                return SessionSetupFailure{"libx265 did not open"};
            } else if (size.width == 2048) {
                refuses = true;
            }
            sessions.push_back(std::make_shared<TimedSession>(clock, micros, refuses));
            return sessions.back();
        }};

    const EncoderCapabilities measured =
        measureEncoders(factory, {.warmUpPictures = 2,
                                  .timedPictures = 4,
                                  .enoughFramesPerSecond = 60,
                                  .nowMicros = [&clock] { return clock; }});

    EXPECT_FALSE(measured.h264.hardwareOpens);
    EXPECT_EQ(measured.h264.hardwareFailure, "no render node");
    EXPECT_EQ(measured.h264.softwareFramesPerSecond,
              (std::array<double, 8>{50, 100, 100, 100, 100, 100, 100, 100}));
    EXPECT_EQ(measured.h264.softwareFailure, "");
    EXPECT_EQ(measured.hevc.softwareFramesPerSecond,
              (std::array<double, 8>{0, 0, 62.5, 62.5, 62.5, 62.5, 62.5, 62.5}));
    EXPECT_EQ(measured.hevc.softwareFailure, "2560×1600: libx265 did not open");
    EXPECT_EQ(opened,
              (std::vector<std::string>{"h264 hardware 1280×800", "h264 software 2560×1600",
                                        "h264 software 2048×1280", "hevc hardware 1280×800",
                                        "hevc software 2560×1600", "hevc software 2048×1280",
                                        "hevc software 1920×1200"}));
    for (const auto& session : sessions) {
        EXPECT_TRUE(session->invalidated);
    }
    EXPECT_EQ(sessions[0]->pictures, 6);
}

TEST(EncoderCapabilities, TheProbeMeasuresOnceForAllItsCallers) {
    platform::VirtualRuntime runtime;
    int measurements = 0;
    auto probe = std::make_shared<EncoderCapabilitiesProbe>(runtime, [&measurements] {
        ++measurements;
        return softwareOnly();
    });
    EXPECT_EQ(probe->capabilities(), nullptr);
    int resumed = 0;
    for (int caller = 0; caller < 2; ++caller) {
        runtime.startTask([probe, &resumed](platform::CancellationToken) -> QCoro::Task<void> {
            co_await probe->measure();
            ++resumed;
        });
    }
    runtime.runUntilIdle();
    EXPECT_EQ(resumed, 2);
    EXPECT_EQ(measurements, 1);
    ASSERT_NE(probe->capabilities(), nullptr);
    EXPECT_EQ(*probe->capabilities(), softwareOnly());

    // A probe that fails leaves the capabilities unknown, and its callers go on.
    auto failing = std::make_shared<EncoderCapabilitiesProbe>(
        runtime, []() -> EncoderCapabilities { throw std::runtime_error("no libavcodec"); });
    runtime.startTask([failing, &resumed](platform::CancellationToken) -> QCoro::Task<void> {
        co_await failing->measure();
        ++resumed;
    });
    runtime.runUntilIdle();
    EXPECT_EQ(resumed, 3);
    EXPECT_EQ(failing->capabilities(), nullptr);
}

} // namespace
} // namespace orvane
