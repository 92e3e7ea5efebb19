// An encoder generation on the scripted compression sessions and virtual time: its setups and
// their fallbacks, pacing, forced keyframes, output checks, rate changes and teardown.

#include "EncoderTestSupport.hpp"
#include "Orvane/pipeline/AnnexBFraming.hpp"
#include "ParameterSetTestSupport.hpp"

#include <chrono>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using platform::CompressionCall;
using platform::CompressionPropertyKey;
using platform::CompressionPropertyValue;
using platform::ScriptedEncoderBehaviour;
using platform::ScriptedOutput;

constexpr auto frameInterval = std::chrono::microseconds(16'667);

VideoMode plan640(VideoCodec codec = VideoCodec::h264) {
    VideoMode mode;
    mode.codec = codec;
    mode.profile = 1;
    mode.level = 30;
    mode.ladderIndex = 7;
    mode.frameRate = 60;
    mode.averageBitrateCeiling = 12'000'000;
    mode.peakBitrateCeiling = 20'000'000;
    return mode;
}

std::vector<std::vector<std::uint8_t>> baselineSets() {
    std::vector<std::vector<std::uint8_t>> sets;
    for (const auto& set : testing::fixtureParameterSets("h264-baseline-l30-640x400")) {
        sets.emplace_back(set.begin(), set.end());
    }
    return sets;
}

class H264EncoderTest : public testing::EncoderFixture {
protected:
    // Captures at the frame rate for `count` frames, each stamped with its time.
    void capture(H264Encoder& encoder, int count, std::chrono::microseconds every = frameInterval) {
        for (int k = 0; k < count; ++k) {
            encoder.submit(frame(runtime.mediaMicros()));
            runtime.advance(every);
        }
    }

    std::vector<CompressionPropertyValue> valuesOf(CompressionPropertyKey key,
                                                   std::size_t from = 0) const {
        std::vector<CompressionPropertyValue> values;
        const auto calls = callsOf(CompressionCall::setProperty);
        for (std::size_t k = from; k < calls.size(); ++k) {
            if (calls[k].key == key) {
                values.push_back(*calls[k].value);
            }
        }
        return values;
    }
};

TEST_F(H264EncoderTest, ALegacyStartFallsBackThroughItsSetups) {
    for (std::size_t attempt = 0; attempt < 4; ++attempt) {
        creator->answer({CompressionCall::createSession, attempt, std::nullopt, std::nullopt},
                        -12908);
    }
    auto encoder = make(std::nullopt, VideoCodec::hevc, {3840, 2400});
    const auto result = start(encoder);
    ASSERT_TRUE(result);
    ASSERT_TRUE(std::holds_alternative<PixelSize>(*result));
    EXPECT_EQ(std::get<PixelSize>(*result), (PixelSize{1920, 1200}));
    EXPECT_EQ(encoder->setup(),
              (EncoderSessionAttempt{VideoCodec::h264, EncoderSessionMode::software}));

    // Each setup asks for its own size: the hardware box, then the software one.
    std::vector<std::pair<std::int32_t, platform::VideoCodecType>> asked;
    for (const auto& call : callsOf(CompressionCall::createSession)) {
        asked.emplace_back(call.request->width, call.request->codec);
    }
    using T = platform::VideoCodecType;
    EXPECT_EQ(
        asked,
        (std::vector<std::pair<std::int32_t, T>>{
            {2956, T::hevc}, {2956, T::h264}, {2956, T::hevc}, {2956, T::h264}, {1920, T::h264}}));
    EXPECT_TRUE(logged("encoder session hevc lowLatency unavailable: VTCompressionSessionCreate "
                       "failed (status -12908)"));
    EXPECT_TRUE(logged("encoder session: h264 software at 1920×1200 px (requested hevc, display "
                       "mode 3840×2400 px)"));
}

TEST_F(H264EncoderTest, AStartWithoutAWorkingSetupFailsWithEveryReason) {
    creator->answer({CompressionCall::createSession, 0, std::nullopt, std::nullopt}, -12908);
    creator->answer(
        {CompressionCall::setProperty, 1, std::nullopt, CompressionPropertyKey::profileLevel},
        -12902);
    auto mode = plan640();
    mode.ladderIndex = 1; // 2048×1280: no software setup
    auto encoder = make(mode);
    const auto result = start(encoder);
    ASSERT_TRUE(result);
    ASSERT_TRUE(std::holds_alternative<EncodeError>(*result));
    EXPECT_EQ(std::get<EncodeError>(*result),
              EncodeError::configurationFailed(
                  "h264 lowLatency: VTCompressionSessionCreate failed (status -12908); h264 "
                  "hardware: required property ProfileLevel rejected (status -12902)"));
    // The watchdog stopped with the failed start: nothing is left to run.
    EXPECT_FALSE(runtime.timeToNextEntry());
    auto teardown = encoder->retire();
    EXPECT_TRUE(teardown.isResolved());
    EXPECT_EQ(budget->abandoned(), 0u);
}

TEST_F(H264EncoderTest, CapturesAreEncodedAtThePaceAndAStillScreenIsReEncoded) {
    auto encoder = make();
    // Frames from before the session are never encoded.
    encoder->submit(frame(1));
    runtime.runUntilIdle();
    ASSERT_TRUE(start(encoder));
    runtime.advance(50ms);
    EXPECT_TRUE(callsOf(CompressionCall::encodeFrame).empty());

    const std::uint64_t firstCapture = runtime.mediaMicros();
    capture(*encoder, 10);
    auto packets = sink->packets();
    ASSERT_EQ(packets.size(), 10u);
    for (std::size_t k = 0; k < packets.size(); ++k) {
        EXPECT_EQ(packets[k].captureWallClockMicros, firstCapture + k * 16'667);
        EXPECT_EQ(packets[k].encoderGeneration, 5u);
        EXPECT_EQ(packets[k].width, 640);
        EXPECT_EQ(packets[k].codec, VideoCodec::h264);
    }
    // The first picture is a keyframe with its sets in front.
    EXPECT_TRUE(packets[0].isKeyframe);
    ASSERT_TRUE(packets[0].parameterSets);
    EXPECT_TRUE(
        std::equal(annexBStartCode.begin(), annexBStartCode.end(), packets[0].data.begin()));
    EXPECT_FALSE(packets[1].isKeyframe);

    // The screen stands still: the pacer's tick re-encodes the last frame, without a capture
    // time, at the frame rate.
    runtime.advance(200ms);
    packets = sink->packets();
    EXPECT_GE(packets.size(), 20u);
    EXPECT_LE(packets.size(), 22u);
    for (std::size_t k = 10; k < packets.size(); ++k) {
        EXPECT_EQ(packets[k].captureWallClockMicros, 0u);
    }
    // Presentation times rise strictly and are the media clock in microseconds.
    const auto encodes = callsOf(CompressionCall::encodeFrame);
    ASSERT_EQ(encodes.size(), packets.size());
    EXPECT_EQ(encodes[0].presentationTime, platform::SampleTime::make(firstCapture, 1'000'000));
    for (std::size_t k = 1; k < encodes.size(); ++k) {
        EXPECT_GT(encodes[k].presentationTime->value, encodes[k - 1].presentationTime->value);
        EXPECT_EQ(encodes[k].pictureAddress, picture.baseAddress());
    }
}

TEST_F(H264EncoderTest, TwoCapturesInOneMicrosecondGetRisingPresentationTimes) {
    auto encoder = make();
    ASSERT_TRUE(start(encoder));
    encoder->submit(frame(runtime.mediaMicros()));
    encoder->submit(frame(runtime.mediaMicros()));
    runtime.runUntilIdle();
    const auto encodes = callsOf(CompressionCall::encodeFrame);
    ASSERT_EQ(encodes.size(), 2u);
    const auto now = static_cast<std::int64_t>(runtime.mediaMicros());
    EXPECT_EQ(encodes[0].presentationTime, platform::SampleTime::make(now, 1'000'000));
    EXPECT_EQ(encodes[1].presentationTime, platform::SampleTime::make(now + 1, 1'000'000));
}

TEST_F(H264EncoderTest, AForcedKeyframeIsAskedForAgainUntilOneComesOut) {
    creator->answer({CompressionCall::encodeFrame, 0, 2, std::nullopt}, -12911);
    auto encoder = make();
    ASSERT_TRUE(start(encoder));
    capture(*encoder, 2);
    // The forced submission is refused: the next one forces again.
    encoder->requestKeyframe();
    capture(*encoder, 2);
    const auto encodes = callsOf(CompressionCall::encodeFrame);
    ASSERT_EQ(encodes.size(), 4u);
    EXPECT_FALSE(encodes[1].options);
    EXPECT_EQ(encodes[2].options, platform::EncodeFrameOptions{true});
    EXPECT_EQ(encodes[3].options, platform::EncodeFrameOptions{true});
    EXPECT_TRUE(logged("VTCompressionSessionEncodeFrame submission failed with status -12911"));
    const auto packets = sink->packets();
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_TRUE(packets[2].isKeyframe);
    ASSERT_TRUE(packets[2].parameterSets);
    EXPECT_EQ(packets[2].parameterSets->size(), 2u);

    // The next submission forces nothing.
    capture(*encoder, 1);
    EXPECT_FALSE(callsOf(CompressionCall::encodeFrame).back().options);
}

// A new link's first keyframe is made at the link's rate: the rate goes on the session right
// before it, even when a picture was already on its way to the pacer, and the session hears of
// the new link with it.
TEST_F(H264EncoderTest, ANewLinksFirstKeyframeIsMadeAtItsRate) {
    auto encoder = make(plan640(VideoCodec::hevc));
    ASSERT_TRUE(start(encoder));
    capture(*encoder, 2);
    encoder->submit(frame(runtime.mediaMicros())); // its pacer step is queued already
    encoder->startNewLink(8'000'000, 60);
    runtime.runUntilIdle();
    const auto calls = creator->calls();
    const auto keyframe = std::ranges::find_if(calls, [](const auto& call) {
        return call.call == CompressionCall::encodeFrame && call.options;
    });
    ASSERT_NE(keyframe, calls.end());
    EXPECT_EQ(keyframe->options, (platform::EncodeFrameOptions{true, true}));
    const auto lastRate = std::find_if(std::make_reverse_iterator(keyframe), calls.rend(),
                                       [](const auto& call) {
                                           return call.key == CompressionPropertyKey::averageBitRate;
                                       });
    ASSERT_NE(lastRate, calls.rend());
    EXPECT_EQ(lastRate->value, CompressionPropertyValue(std::int64_t{8'000'000}));

    // A keyframe asked for otherwise starts no link.
    encoder->requestKeyframe();
    capture(*encoder, 1);
    EXPECT_EQ(callsOf(CompressionCall::encodeFrame).back().options,
              (platform::EncodeFrameOptions{true, false}));

    // With adaptation off the fixed rate stays; the link is new all the same.
    encoder->setAdaptiveEnabled(false);
    const auto before = callsOf(CompressionCall::setProperty).size();
    encoder->startNewLink(2'000'000, 60);
    capture(*encoder, 1);
    EXPECT_EQ(callsOf(CompressionCall::encodeFrame).back().options,
              (platform::EncodeFrameOptions{true, true}));
    EXPECT_EQ(valuesOf(CompressionPropertyKey::averageBitRate, before),
              (std::vector<CompressionPropertyValue>{std::int64_t{8'000'000}}));
}

TEST_F(H264EncoderTest, AForcedFrameThatComesOutAsADeltaIsForcedAgain) {
    ScriptedEncoderBehaviour stubborn;
    stubborn.ignoreKeyframeRequests = true;
    stubborn.outputs[2] = ScriptedOutput::droppedPicture;
    creator->behave(std::nullopt, stubborn);
    auto encoder = make();
    ASSERT_TRUE(start(encoder));
    capture(*encoder, 1);
    encoder->requestKeyframe();
    capture(*encoder, 3);
    const auto encodes = callsOf(CompressionCall::encodeFrame);
    ASSERT_EQ(encodes.size(), 4u);
    // Forced, came out a delta; forced again, dropped; forced again.
    EXPECT_EQ(encodes[1].options, platform::EncodeFrameOptions{true});
    EXPECT_EQ(encodes[2].options, platform::EncodeFrameOptions{true});
    EXPECT_EQ(encodes[3].options, platform::EncodeFrameOptions{true});
}

TEST_F(H264EncoderTest, APictureThatCannotBeHandedOnHoldsBackThePicturesAfterItUntilAKeyframe) {
    // Pictures the encoder made that never reach the sink: the ones after them refer to them.
    for (const auto lost :
         {ScriptedOutput::dataNotReady, ScriptedOutput::noDataBuffer, ScriptedOutput::emptyData}) {
        SCOPED_TRACE(static_cast<int>(lost));
        for (const bool honoursKeyframes : {false, true}) {
            SCOPED_TRACE(honoursKeyframes);
            creator = std::make_shared<platform::ScriptedCompressionSessionCreator>();
            factory = CompressionSessionFactory::standard(creator);
            sink = std::make_shared<testing::RecordingSink>();
            ScriptedEncoderBehaviour behaviour;
            behaviour.ignoreKeyframeRequests = !honoursKeyframes;
            behaviour.outputs[2] = lost;
            creator->behave(std::nullopt, behaviour);
            auto encoder = make();
            ASSERT_TRUE(start(encoder));
            capture(*encoder, 5);
            const auto encodes = callsOf(CompressionCall::encodeFrame);
            ASSERT_EQ(encodes.size(), 5u);
            // The picture after the lost one is forced, and so is each after it until a keyframe
            // has come out.
            EXPECT_EQ(encodes[3].options, platform::EncodeFrameOptions{true});
            const auto packets = sink->packets();
            if (honoursKeyframes) {
                ASSERT_EQ(packets.size(), 4u);
                EXPECT_TRUE(packets[2].isKeyframe);
                EXPECT_FALSE(encodes[4].options);
            } else {
                // Deltas only after the loss: none of them goes on.
                EXPECT_EQ(packets.size(), 2u);
                EXPECT_EQ(encodes[4].options, platform::EncodeFrameOptions{true});
            }
            // Gone before the next case's session is made.
            awaitOutcome(encoder->retire());
            runtime.runUntilIdle();
        }
    }
}

TEST_F(H264EncoderTest, APlannedGenerationSendsOnlyKeyframesThatMatchThePlan) {
    ScriptedEncoderBehaviour matching;
    matching.parameterSets = baselineSets();
    creator->behave(std::nullopt, matching);
    auto encoder = make(plan640());
    ASSERT_TRUE(start(encoder));
    capture(*encoder, 3);
    EXPECT_EQ(sink->packets().size(), 3u);
    EXPECT_TRUE(planFailures.empty());

    // The plan changes under it (the controller set another mode): the next keyframe departs,
    // is dropped with everything after it, and the departure is told once.
    auto other = plan640();
    other.level = 21;
    encoder->setActiveMode(other);
    encoder->requestKeyframe();
    capture(*encoder, 2);
    encoder->requestKeyframe();
    capture(*encoder, 2);
    EXPECT_EQ(sink->packets().size(), 3u);
    ASSERT_EQ(planFailures, (std::vector<std::string>{"level 30 planned 21"}));
    EXPECT_TRUE(
        logged("keyframe parameter sets depart from the planned mode: level 30 planned 21"));
}

TEST_F(H264EncoderTest, ALegacyGenerationNeverChecksItsKeyframes) {
    auto encoder = make(); // the scripted placeholder sets are no readable SPS
    ASSERT_TRUE(start(encoder));
    capture(*encoder, 2);
    EXPECT_EQ(sink->packets().size(), 2u);
    EXPECT_TRUE(planFailures.empty());
}

TEST_F(H264EncoderTest, APlannedEncoderSilentUnderContinuousCaptureIsToldOnce) {
    limits.firstOutputWaitMicros = 0; // no output will ever release the wait
    ScriptedEncoderBehaviour silent;
    for (std::size_t k = 0; k < 400; ++k) {
        silent.outputs[k] = ScriptedOutput::nothing;
    }
    creator->behave(std::nullopt, silent);
    auto encoder = make(plan640());
    ASSERT_TRUE(start(encoder));
    capture(*encoder, 170, 16ms); // 2.72 s
    EXPECT_TRUE(planFailures.empty());
    capture(*encoder, 40, 16ms);
    EXPECT_EQ(planFailures,
              (std::vector<std::string>{"no encoded output under continuous capture"}));
    EXPECT_TRUE(logged("the planned encoder produced no output for continuously captured frames"));
    capture(*encoder, 200, 16ms);
    EXPECT_EQ(planFailures.size(), 1u);
}

TEST_F(H264EncoderTest, RatesFollowTheRequestUnderThePlannedCeilings) {
    auto encoder = make(plan640());
    // Before the session: lost, the start sets its own rate.
    encoder->setFixedRate(8'000'000, 30);
    runtime.runUntilIdle();
    ASSERT_TRUE(start(encoder));
    EXPECT_EQ(encoder->currentFrameRate(), 60);
    const auto configured = callsOf(CompressionCall::setProperty).size();
    EXPECT_EQ(valuesOf(CompressionPropertyKey::averageBitRate),
              (std::vector<CompressionPropertyValue>{std::int64_t{4'500'000}}));

    encoder->setFixedRate(30'000'000, 60);
    runtime.runUntilIdle();
    EXPECT_EQ(valuesOf(CompressionPropertyKey::averageBitRate, configured),
              (std::vector<CompressionPropertyValue>{std::int64_t{12'000'000}}));
    EXPECT_EQ(valuesOf(CompressionPropertyKey::dataRateLimits, configured),
              (std::vector<CompressionPropertyValue>{platform::DataRateLimit{2'500'000, 1.0}}));

    // Adaptation switched off: nothing changes, not even the request.
    encoder->setAdaptiveEnabled(false);
    encoder->adaptRate(2'000'000, 30);
    runtime.runUntilIdle();
    EXPECT_EQ(encoder->currentFrameRate(), 60);
    EXPECT_EQ(valuesOf(CompressionPropertyKey::averageBitRate, configured).size(), 1u);

    // Without a mode the clamps lift: the last request comes back.
    encoder->setActiveMode(std::nullopt);
    runtime.runUntilIdle();
    EXPECT_EQ(valuesOf(CompressionPropertyKey::averageBitRate, configured).back(),
              CompressionPropertyValue(std::int64_t{30'000'000}));
    EXPECT_EQ(valuesOf(CompressionPropertyKey::dataRateLimits, configured).back(),
              CompressionPropertyValue(platform::DataRateLimit{7'500'000, 1.0}));

    auto thirty = plan640();
    thirty.frameRate = 30;
    encoder->setActiveMode(thirty);
    EXPECT_EQ(encoder->currentFrameRate(), 30);
    encoder->setAdaptiveEnabled(true);
    encoder->adaptRate(0, 0);
    runtime.runUntilIdle();
    EXPECT_EQ(encoder->currentFrameRate(), 1);
    EXPECT_EQ(valuesOf(CompressionPropertyKey::averageBitRate, configured).back(),
              CompressionPropertyValue(std::int64_t{1}));
}

TEST_F(H264EncoderTest, AKeyframeCadenceIsSpelledForTheSessionsMode) {
    auto lowLatency = make();
    ASSERT_TRUE(start(lowLatency));
    ASSERT_EQ(lowLatency->setup()->mode, EncoderSessionMode::lowLatency);
    const auto configured = callsOf(CompressionCall::setProperty).size();
    lowLatency->setKeyframeCadence(OnDemandKeyframes{});
    runtime.runUntilIdle();
    EXPECT_EQ(valuesOf(CompressionPropertyKey::maxKeyFrameInterval, configured),
              (std::vector<CompressionPropertyValue>{std::int64_t{0}}));

    creator->answer({CompressionCall::createSession, 1, std::nullopt, std::nullopt}, -12908);
    auto thirty = plan640();
    thirty.frameRate = 30;
    auto hardware = make(thirty);
    ASSERT_TRUE(start(hardware));
    ASSERT_EQ(hardware->setup()->mode, EncoderSessionMode::hardware);
    const auto before = callsOf(CompressionCall::setProperty).size();
    hardware->setKeyframeCadence(OnDemandKeyframes{});
    // The planned frame rate counts, not an adapted one.
    hardware->adaptRate(4'000'000, 10);
    hardware->setKeyframeCadence(PeriodicKeyframes{2.0});
    runtime.runUntilIdle();
    EXPECT_EQ(valuesOf(CompressionPropertyKey::maxKeyFrameInterval, before),
              (std::vector<CompressionPropertyValue>{std::int64_t{2147483647}, std::int64_t{60}}));
}

TEST_F(H264EncoderTest, AGenerationThatIsGoneLeavesNothingRunning) {
    auto encoder = make();
    ASSERT_TRUE(start(encoder));
    capture(*encoder, 1);
    // A capture, a rate job and the pacer's ticks are queued when the last owner lets go.
    encoder->submit(frame(runtime.mediaMicros()));
    encoder->setFixedRate(1'000'000, 30);
    const auto calls = creator->calls().size();
    encoder.reset();
    runtime.advance(2s);
    EXPECT_EQ(creator->calls().size(), calls);
    EXPECT_FALSE(runtime.timeToNextEntry());
}

TEST_F(H264EncoderTest, TeardownInvalidatesOnThePacerQueueOnce) {
    auto never = make();
    auto early = never->retire();
    EXPECT_TRUE(early.isResolved());

    auto encoder = make();
    ASSERT_TRUE(start(encoder));
    capture(*encoder, 2);
    auto teardown = encoder->retire();
    EXPECT_FALSE(teardown.isResolved());
    auto outcome = awaitOutcome(teardown);
    // Work queued after the teardown began finds no session.
    encoder->submit(frame(runtime.mediaMicros()));
    encoder->setFixedRate(1'000'000, 30);
    runtime.runUntilIdle();
    EXPECT_EQ(*outcome, EncoderTeardownOutcome::completed);
    EXPECT_EQ(creator->callKinds(0).back(), CompressionCall::invalidate);
    EXPECT_EQ(callsOf(CompressionCall::encodeFrame).size(), 2u);
    EXPECT_EQ(callsOf(CompressionCall::invalidate).size(), 1u);
    // A second retire hands back the first teardown.
    auto again = encoder->retire();
    EXPECT_FALSE(again.resolve(EncoderTeardownOutcome::abandoned));
    runtime.advance(1s);
    EXPECT_FALSE(runtime.timeToNextEntry());
}

} // namespace
} // namespace orvane
