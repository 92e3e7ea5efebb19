// The setups a generation tries, their sizes, profiles and rates, and how a new session gets
// its properties: in order, strictly for a planned mode, leniently for the default setup.

#include "Orvane/pipeline/EncoderSetups.hpp"

#include "Orvane/pipeline/CompressionSessionFactory.hpp"
#include "Orvane/pipeline/H264Encoder.hpp"
#include "Platform/system/Log.hpp"
#include "Platform/video/ScriptedCompressionSession.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using platform::CodecProfile;
using platform::CompressionCall;
using platform::CompressionPropertyKey;
using platform::CompressionPropertyValue;
using platform::ProfileLevel;
using Mode = EncoderSessionMode;

// Builds a planned mode in which only the codec, ladder index, profile and level vary. The ladder
// index decides the encoded size: 0 gives 2560×1600 and 2 gives 1920×1200. The rate tests below
// rely on the fixed 60 frames per second and on the ceilings of 12 and 20 Mbit/s.
VideoMode plan(VideoCodec codec, int ladderIndex, std::uint8_t profile = 3,
               std::uint8_t level = 41) {
    VideoMode mode;
    mode.codec = codec;
    mode.profile = profile;
    mode.level = level;
    mode.ladderIndex = ladderIndex;
    mode.frameRate = 60;
    mode.averageBitrateCeiling = 12'000'000;
    mode.peakBitrateCeiling = 20'000'000;
    return mode;
}

TEST(EncoderSetups, AttemptListsFallBackInTheirOrder) {
    using A = EncoderSessionAttempt;
    const auto h264 = VideoCodec::h264;
    const auto hevc = VideoCodec::hevc;
    // The codec changes before the mode does: h264 is tried in lowLatency before hevc is tried in
    // hardware. Software comes last and only with h264.
    EXPECT_EQ(legacyAttemptList(hevc), (std::vector<A>{{hevc, Mode::lowLatency},
                                                       {h264, Mode::lowLatency},
                                                       {hevc, Mode::hardware},
                                                       {h264, Mode::hardware},
                                                       {h264, Mode::software}}));
    EXPECT_EQ(
        legacyAttemptList(h264),
        (std::vector<A>{{h264, Mode::lowLatency}, {h264, Mode::hardware}, {h264, Mode::software}}));
    // Software only for h264 up to 1920×1200; a planned hevc mode never falls back to h264.
    EXPECT_EQ(
        plannedAttemptList(plan(h264, 2)),
        (std::vector<A>{{h264, Mode::lowLatency}, {h264, Mode::hardware}, {h264, Mode::software}}));
    EXPECT_EQ(plannedAttemptList(plan(h264, 1)),
              (std::vector<A>{{h264, Mode::lowLatency}, {h264, Mode::hardware}}));
    EXPECT_EQ(plannedAttemptList(plan(hevc, 7)),
              (std::vector<A>{{hevc, Mode::lowLatency}, {hevc, Mode::hardware}}));

    // Turning the shape swaps the sides to 1200×1920 but keeps all three attempts, so the software
    // limit must not be tested against a fixed width and height.
    auto tall = plan(h264, 2);
    tall.shape = VideoShape::tall;
    EXPECT_EQ(plannedAttemptList(tall).size(), 3u);
    EXPECT_EQ(plannedEncodeSize(tall), (PixelSize{1200, 1920}));
    EXPECT_EQ(plannedEncodeSize(plan(h264, 0)), (PixelSize{2560, 1600}));
}

// A level survives only for some h264 pairs, and otherwise becomes 0, the value the default setup
// uses too. Main keeps 41 but drops 33, High keeps 30 but drops 9, and Constrained Baseline drops
// even 41. The hevc rows give hevcMain with level 0 whatever profile and level they carry.
TEST(EncoderSetups, ProfileLevelOfAPlan) {
    struct Row {
        VideoCodec codec;
        std::uint8_t profile;
        std::uint8_t level;
        ProfileLevel expected;
    };
    const Row rows[] = {
        {VideoCodec::h264, 2, 41, {CodecProfile::h264Main, 41}},
        {VideoCodec::h264, 2, 33, {CodecProfile::h264Main, 0}},
        {VideoCodec::h264, 3, 52, {CodecProfile::h264High, 52}},
        {VideoCodec::h264, 3, 30, {CodecProfile::h264High, 30}},
        {VideoCodec::h264, 7, 42, {CodecProfile::h264High, 42}},
        {VideoCodec::h264, 3, 9, {CodecProfile::h264High, 0}},
        {VideoCodec::h264, 1, 41, {CodecProfile::h264ConstrainedBaseline, 0}},
        {VideoCodec::hevc, 16, 51, {CodecProfile::hevcMain, 0}},
        {VideoCodec::hevc, 2, 41, {CodecProfile::hevcMain, 0}},
    };
    for (const auto& row : rows) {
        // The casts make a failure print numbers; a std::uint8_t would be streamed as a character.
        EXPECT_EQ(plannedProfileLevel(plan(row.codec, 2, row.profile, row.level)), row.expected)
            << int(row.profile) << " " << int(row.level);
    }
    EXPECT_EQ(legacyProfileLevel(VideoCodec::hevc), (ProfileLevel{CodecProfile::hevcMain, 0}));
    EXPECT_EQ(legacyProfileLevel(VideoCodec::h264), (ProfileLevel{CodecProfile::h264High, 0}));
}

// The lowLatency specification enables hardware encoding without requiring it, while the hardware
// one requires it, so that attempt fails where no hardware encoder is available and the next in
// the list gets its turn. Software has no specification at all, which is why the result is
// optional.
TEST(EncoderSetups, EncoderSpecificationPerMode) {
    const auto lowLatency = encoderSpecification(Mode::lowLatency);
    ASSERT_TRUE(lowLatency);
    EXPECT_TRUE(lowLatency->enableHardwareAcceleratedVideoEncoder);
    EXPECT_TRUE(lowLatency->enableLowLatencyRateControl);
    EXPECT_FALSE(lowLatency->requireHardwareAcceleratedVideoEncoder);
    const auto hardware = encoderSpecification(Mode::hardware);
    ASSERT_TRUE(hardware);
    EXPECT_TRUE(hardware->requireHardwareAcceleratedVideoEncoder);
    EXPECT_FALSE(hardware->enableLowLatencyRateControl);
    EXPECT_FALSE(encoderSpecification(Mode::software));
}

// A periodic cadence is given both as frames and as seconds: 2.0 s at 60 frames per second is 120
// frames. The frame count is at least 1, so 0.4 s at 1 frame per second gives 1, not 0, while the
// duration stays 0.4. On demand, the frame count depends on the mode: 0 for lowLatency, the
// largest 32-bit value for the other two.
TEST(EncoderSetups, KeyframeIntervalFromCadence) {
    struct Row {
        KeyframeCadence cadence;
        std::int32_t frameRate;
        Mode mode;
        KeyframeIntervalSettings expected;
    };
    const Row rows[] = {
        {PeriodicKeyframes{2.0}, 60, Mode::hardware, {120, 2.0}},
        {PeriodicKeyframes{0.4}, 1, Mode::software, {1, 0.4}},
        {PeriodicKeyframes{1.0}, 1, Mode::software, {1, 1.0}},
        {PeriodicKeyframes{0.5}, 30, Mode::lowLatency, {15, 0.5}},
        {OnDemandKeyframes{}, 60, Mode::lowLatency, {0, 0.0}},
        {OnDemandKeyframes{}, 60, Mode::hardware, {2147483647, 0.0}},
        {OnDemandKeyframes{}, 30, Mode::software, {2147483647, 0.0}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(keyframeIntervalSettings(row.cadence, row.frameRate, row.mode), row.expected)
            << keyframeCadenceText(row.cadence);
    }
    EXPECT_EQ(keyframeCadenceText(OnDemandKeyframes{}), "onDemand");
    EXPECT_EQ(keyframeCadenceText(PeriodicKeyframes{2.0}), "periodic 2 s");
}

// The third expected number is a byte limit, a quarter of the bitrate in bits per second. At
// 4,500,000 that is 1,125,000 bytes, twice the 562,500 the average needs in one second. A planned
// mode also caps it at an eighth of its peak: after clamping to 12,000,000 a quarter would be
// 3,000,000, but 20,000,000 / 8 = 2,500,000 wins.
TEST(EncoderSetups, RatesUnderAPlannedModesCeilings) {
    auto mode = plan(VideoCodec::h264, 2);
    auto thirty = mode;
    thirty.frameRate = 30;
    struct Row {
        std::optional<VideoMode> mode;
        std::int64_t bitrate;
        std::int64_t frameRate;
        H264Encoder::EffectiveRate expected;
    };
    // Frame rates are bounded as well: a plan for 30 lowers a request for 60, 0 becomes 1, and
    // 5,000,000,000 is held to the largest 32-bit value instead of wrapping. For a bitrate of 1
    // the quarter would round to 0, so the byte limit is also kept at 1 or more.
    const Row rows[] = {
        {std::nullopt, 4'500'000, 60, {4'500'000, 60, 1'125'000}},
        {mode, 4'500'000, 60, {4'500'000, 60, 1'125'000}},
        // Clamped to the average ceiling; the limit to the peak's bytes.
        {mode, 30'000'000, 60, {12'000'000, 60, 2'500'000}},
        {thirty, 8'000'000, 60, {8'000'000, 30, 2'000'000}},
        {std::nullopt, 8'000'000, 0, {8'000'000, 1, 2'000'000}},
        {std::nullopt, 8'000'000, 5'000'000'000, {8'000'000, 2147483647, 2'000'000}},
        // A rate at or below 0 never reaches the encoder.
        {std::nullopt, 0, 60, {1, 60, 1}},
        {mode, -5, 60, {1, 60, 1}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(H264Encoder::rateUnder(row.mode, row.bitrate, row.frameRate), row.expected)
            << row.bitrate << " " << row.frameRate;
    }
}

// Runs the standard factory against a scripted creator that records each call and can be told to
// fail some of them, so a test can check both the result and the exact calls that led to it.
class SessionProperties : public ::testing::Test {
protected:
    // Must stay declared before the factory, whose initializer uses it; members are initialized in
    // declaration order.
    std::shared_ptr<platform::ScriptedCompressionSessionCreator> creator =
        std::make_shared<platform::ScriptedCompressionSessionCreator>();
    CompressionSessionFactory factory = CompressionSessionFactory::standard(creator);
    platform::LogCapture log;

    // Collects the property calls of one creation attempt, numbered from 0, in the order they were
    // made. Refused calls are included, since the recording doesn't depend on the status returned.
    std::vector<std::pair<CompressionPropertyKey, CompressionPropertyValue>>
    properties(std::size_t attempt) const {
        std::vector<std::pair<CompressionPropertyKey, CompressionPropertyValue>> set;
        for (const auto& call : creator->calls()) {
            if (call.attempt == attempt && call.call == CompressionCall::setProperty) {
                set.emplace_back(*call.key, *call.value);
            }
        }
        return set;
    }
};

TEST_F(SessionProperties, ANewSessionGetsEveryPropertyInOrder) {
    const EncoderSessionSettings settings{{CodecProfile::h264Main, 41}, 4'500'000, 30, 20'000'000};
    auto made = factory.makeSession({VideoCodec::h264, Mode::lowLatency}, {1920, 1200}, settings);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<platform::CompressionSession>>(made));

    using Key = CompressionPropertyKey;
    using Value = CompressionPropertyValue;
    // Compared as a whole list, so a property that is missing, added or moved fails the test. The
    // keyframe interval of 60 comes from 2.0 s at 30 frames per second.
    const std::vector<std::pair<Key, Value>> expected{
        {Key::realTime, true},
        {Key::allowFrameReordering, false},
        {Key::prioritizeEncodingSpeedOverQuality, true},
        {Key::maxFrameDelayCount, std::int64_t{1}},
        {Key::profileLevel, ProfileLevel{CodecProfile::h264Main, 41}},
        {Key::averageBitRate, std::int64_t{4'500'000}},
        // min(4,500,000 / 4, 20,000,000 / 8)
        {Key::dataRateLimits, platform::DataRateLimit{1'125'000, 1.0}},
        {Key::maxKeyFrameInterval, std::int64_t{60}},
        {Key::maxKeyFrameIntervalDuration, 2.0},
        {Key::expectedFrameRate, std::int64_t{30}},
        {Key::baseLayerFrameRateFraction, 0.5},
        {Key::baseLayerBitRateFraction, 0.7},
    };
    EXPECT_EQ(properties(0), expected);

    const auto request = creator->calls().front().request;
    ASSERT_TRUE(request);
    EXPECT_EQ(request->width, 1920);
    EXPECT_EQ(request->height, 1200);
    EXPECT_EQ(request->codec, platform::VideoCodecType::h264);
    EXPECT_EQ(request->encoderSpecification, encoderSpecification(Mode::lowLatency));
    // Preparation has to be the last call, after every property is in place.
    EXPECT_EQ(creator->callKinds(0).back(), CompressionCall::prepareToEncodeFrames);

    // Only lowLatency sets the base-layer fractions.
    factory.makeSession({VideoCodec::h264, Mode::software}, {640, 400}, settings);
    EXPECT_EQ(properties(1).size(), expected.size() - 2);
}

TEST_F(SessionProperties, APlannedSessionThatRefusesARateIsNotUsedADefaultOneIs) {
    // No attempt number is given, so the refusal applies to both sessions made below.
    creator->answer({CompressionCall::setProperty, std::nullopt, std::nullopt,
                     CompressionPropertyKey::profileLevel},
                    -12902);
    const EncoderSessionSettings planned{{CodecProfile::h264High, 41}, 4'500'000, 60, 20'000'000};
    auto refused = factory.makeSession({VideoCodec::h264, Mode::hardware}, {1920, 1200}, planned);
    ASSERT_TRUE(std::holds_alternative<SessionSetupFailure>(refused));
    EXPECT_EQ(std::get<SessionSetupFailure>(refused).description,
              "required property ProfileLevel rejected (status -12902)");
    // Nothing after the refused property, and the session is given back.
    EXPECT_EQ(properties(0).size(), 5u);
    EXPECT_EQ(creator->callKinds(0).back(), CompressionCall::invalidate);

    // Unlike the planned settings, these carry level 0 and no peak ceiling. The same refusal is
    // then tolerated: all ten properties of a hardware session are still tried, the refused one
    // among them, and the session is prepared.
    const EncoderSessionSettings legacy{{CodecProfile::h264High, 0}, 4'500'000, 60, std::nullopt};
    auto used = factory.makeSession({VideoCodec::h264, Mode::hardware}, {1920, 1200}, legacy);
    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<platform::CompressionSession>>(used));
    EXPECT_EQ(properties(1).size(), 10u);
    EXPECT_EQ(creator->callKinds(1).back(), CompressionCall::prepareToEncodeFrames);

    const auto lines = log.messages("H264Encoder");
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "VTSessionSetProperty(ProfileLevel) failed with status -12902"),
              lines.end());
}

TEST_F(SessionProperties, CreateAndPrepareFailuresNameTheirStatus) {
    // The two failures are tied to attempts 0 and 1. A failed creation still uses up its number,
    // so the second makeSession is attempt 1 and gets as far as preparing.
    creator->answer({CompressionCall::createSession, 0, std::nullopt, std::nullopt}, -12908);
    creator->answer({CompressionCall::prepareToEncodeFrames, 1, std::nullopt, std::nullopt},
                    -12903);
    const EncoderSessionSettings settings{{CodecProfile::h264High, 0}, 4'500'000, 60, std::nullopt};
    auto notMade = factory.makeSession({VideoCodec::h264, Mode::hardware}, {640, 400}, settings);
    // std::get throws if a session came back instead, so an unexpected success fails the test
    // here.
    EXPECT_EQ(std::get<SessionSetupFailure>(notMade).description,
              "VTCompressionSessionCreate failed (status -12908)");
    auto notPrepared =
        factory.makeSession({VideoCodec::h264, Mode::hardware}, {640, 400}, settings);
    EXPECT_EQ(std::get<SessionSetupFailure>(notPrepared).description,
              "VTCompressionSessionPrepareToEncodeFrames failed (status -12903)");
    // A session that was created but can't be prepared is invalidated before the failure is
    // returned.
    EXPECT_EQ(creator->callKinds(1).back(), CompressionCall::invalidate);
}

TEST_F(SessionProperties, ARefusedCadenceIsLoggedWithBothStatuses) {
    creator->answer({CompressionCall::setProperty, std::nullopt, std::nullopt,
                     CompressionPropertyKey::maxKeyFrameIntervalDuration},
                    -12900);
    // Takes a session straight from the creator, without the factory, so the two cadence
    // properties are the only ones recorded.
    auto session = creator->createSession({640, 400, platform::VideoCodecType::h264, {}}).session;
    applyKeyframeCadence(*session, OnDemandKeyframes{}, Mode::hardware, 60);
    // The duration is refused, yet both values are attempted, and the single log message reports
    // both: status 0 for the interval that was accepted and -12900 for the duration.
    EXPECT_EQ(properties(0),
              (std::vector<std::pair<CompressionPropertyKey, CompressionPropertyValue>>{
                  {CompressionPropertyKey::maxKeyFrameInterval, std::int64_t{2147483647}},
                  {CompressionPropertyKey::maxKeyFrameIntervalDuration, 0.0}}));
    const auto entries = log.entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().level, platform::LogLevel::error);
    EXPECT_EQ(entries.back().message, "keyframe cadence onDemand not applied: MaxKeyFrameInterval "
                                      "status 0, MaxKeyFrameIntervalDuration status -12900");
}

} // namespace
} // namespace orvane
