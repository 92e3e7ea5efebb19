// Encoder generations on the real libx264 and libx265: what they send must decode with
// libavcodec's decoders, forced keyframes carry their parameter sets first, and those sets
// pass the plan check. Pacing and the watchdog run on virtual time; the waits are for the
// session's output thread, by event.

#include "EncoderTestSupport.hpp"
#include "Orvane/pipeline/AnnexBFraming.hpp"
#include "Orvane/pipeline/ParameterSetPlanCheck.hpp"
#include "Platform/video/LibavCompressionSession.hpp"
#include "tests/support/LibavTestDecoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace orvane {
namespace {

using orvane::testsupport::LibavTestDecoder;

using namespace std::chrono_literals;

// These must equal the size of the fixture's picture: captureSixty swaps in a picture of this size
// but keeps the width and height that frame filled in.
constexpr int width = 640;
constexpr int height = 400;
constexpr auto frameInterval = std::chrono::microseconds(16'667);

// Changes everywhere from one frame to the next, with a moving square.
platform::PixelBuffer movingPicture(int frame) {
    auto picture = platform::PixelBuffer::allocate(width, height);
    for (int y = 0; y < height; ++y) {
        // Rows are stepped by bytesPerRow, which may be larger than width * 4 when rows are
        // padded.
        auto* row =
            picture.mutableBaseAddress() + static_cast<std::ptrdiff_t>(y) * picture.bytesPerRow();
        for (int x = 0; x < width; ++x) {
            // The square is 64 pixels wide and moves 8 per frame, starting again at the left after
            // 80 frames. In a run of 60 its left edge ends at 59 * 8 = 472, so it is never cut off
            // at the right.
            const bool square =
                x >= frame * 8 % width && x < frame * 8 % width + 64 && y >= 100 && y < 164;
            // The cast wraps modulo 256: x = 600 in frame 10 gives 630, stored as 118. This makes
            // the gradient repeat across the picture and shift with each frame.
            row[x * 4 + 0] = static_cast<std::uint8_t>(square ? 255 : x + frame * 3);
            row[x * 4 + 1] = static_cast<std::uint8_t>(square ? 255 : y + frame);
            // The square leaves this channel alone, so the pattern carries on through it.
            row[x * 4 + 2] = static_cast<std::uint8_t>((x ^ y) + frame);
            row[x * 4 + 3] = 0;
        }
    }
    return picture;
}

AVCodecID codecId(VideoCodec codec) {
    return codec == VideoCodec::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
}

// Swaps the scripted sessions for libav ones while keeping the rest of the fixture, so these tests
// judge real encoded output.
class LibavEncoderFixture : public testing::EncoderFixture {
protected:
    LibavEncoderFixture() {
        // No render node, whatever the machine has: the hardware setups fail as they do here.
        platform::LibavEncoderOptions options;
        options.renderNodes = {"/nonexistent/renderD128"};
        // The inherited creator is no longer behind the factory, so callsOf has nothing to report
        // in these tests. Setups are checked through setup() and the log instead.
        factory = CompressionSessionFactory::standard(
            std::make_shared<platform::LibavCompressionSessionCreator>(options));
    }

    // 60 captures at 60 frames per second, the 31st after a keyframe request.
    std::vector<EncodedPacket> captureSixty(H264Encoder& encoder) {
        for (int k = 0; k < 60; ++k) {
            // The request comes before the submission of index 30, so that very picture is forced
            // and packet 30 must be the keyframe.
            if (k == 30) {
                encoder.requestKeyframe();
            }
            CapturedFrame captured = frame(runtime.mediaMicros());
            captured.pixelBuffer = movingPicture(k);
            encoder.submit(std::move(captured));
            // One interval per capture keeps new pictures coming at the pace, so no re-encode of a
            // still screen adds to the sixty.
            runtime.advance(frameInterval);
        }
        // The encoder's output comes from a real thread that virtual time doesn't move, hence the
        // wait. The sink keeps everything it received, so a second run on the same sink would be
        // satisfied by the old packets.
        return sink->waitFor(60);
    }

    void retire(H264Encoder& encoder) {
        // The outcome slot is read only after the runtime has run; a teardown still pending would
        // leave it empty and fail the comparison.
        auto outcome = awaitOutcome(encoder.retire());
        runtime.runUntilIdle();
        EXPECT_EQ(*outcome, EncoderTeardownOutcome::completed);
    }
};

// A class of its own, so that only the TEST_P below runs once per codec while the tests on the
// base fixture run once.
class LibavEncoderGeneration : public LibavEncoderFixture,
                               public ::testing::WithParamInterface<VideoCodec> {};

INSTANTIATE_TEST_SUITE_P(Codecs, LibavEncoderGeneration,
                         ::testing::Values(VideoCodec::h264, VideoCodec::hevc),
                         [](const auto& info) { return std::string(videoCodecText(info.param)); });

TEST_F(LibavEncoderFixture, WithoutARenderNodeTheDefaultSetupFallsBackToSoftware) {
    auto encoder = make(std::nullopt, VideoCodec::hevc, {width, height});
    const auto result = start(encoder);
    ASSERT_TRUE(result && std::holds_alternative<PixelSize>(*result));
    EXPECT_EQ(std::get<PixelSize>(*result), (PixelSize{width, height}));
    // No hardware setup opens, and hevc has no software setup of its own: h264 software.
    EXPECT_EQ(encoder->setup(),
              (EncoderSessionAttempt{VideoCodec::h264, EncoderSessionMode::software}));
    // Every setup tried before the software one must have left its own line, with both codecs
    // failing in both hardware modes.
    for (const char* label :
         {"hevc lowLatency", "h264 lowLatency", "hevc hardware", "h264 hardware"}) {
        const std::string vaapi =
            std::string(label).starts_with("hevc") ? "hevc_vaapi" : "h264_vaapi";
        EXPECT_TRUE(logged(std::string("encoder session ") + label +
                           " unavailable: VTCompressionSessionCreate failed (status -14103): no "
                           "VAAPI render node for " +
                           vaapi + " (none present)"))
            << label;
    }

    const auto packets = captureSixty(*encoder);
    ASSERT_EQ(packets.size(), 60u);
    // An H.264 decoder although hevc was requested, because the fallback changed the codec of the
    // stream.
    LibavTestDecoder decoder(AV_CODEC_ID_H264);
    for (const auto& packet : packets) {
        decoder.decode(packet.data);
    }
    // Must come before the counts are read: libavcodec decoders can hold pictures back until they
    // are drained.
    decoder.finish();
    EXPECT_EQ(decoder.errors, 0);
    EXPECT_EQ(decoder.pictures, 60);
    EXPECT_EQ(decoder.lastWidth, width);
    EXPECT_EQ(decoder.lastHeight, height);
    retire(*encoder);
}

TEST_P(LibavEncoderGeneration, SixtyMovingFramesDecodeAndAForcedOneLeadsWithItsParameterSets) {
    const VideoCodec codec = GetParam();
    // A generation that follows a mode encodes the plan's codec; the plan check reads its sets.
    VideoMode mode;
    mode.codec = codec;
    mode.profile = codec == VideoCodec::hevc ? 16 : 3;
    mode.level = codec == VideoCodec::hevc ? 51 : 31;
    // With the 2560×1600 display below, this step gives 640×400, the size of the generated
    // pictures, as the start's result confirms.
    mode.ladderIndex = 7;
    mode.frameRate = 60;
    mode.averageBitrateCeiling = 12'000'000;
    mode.peakBitrateCeiling = 20'000'000;

    // A planned hevc mode has no software setup, so hevc runs here as an encoder fixed to the
    // software setup of the plan's codec, and the plan check is asked directly.
    if (codec == VideoCodec::hevc) {
        // A copy taken before makeSession is replaced. Calling through factory itself would make
        // the replacement call itself without end. The swap has to come before make, which hands
        // the factory to the encoder.
        auto standard = factory;
        factory.makeSession = [standard](const EncoderSessionAttempt& attempt, PixelSize size,
                                         const EncoderSessionSettings& settings) {
            auto software = attempt;
            software.mode = EncoderSessionMode::software;
            return standard.makeSession(software, size, settings);
        };
    }
    auto encoder = make(mode, codec, {2560, 1600});
    const auto result = start(encoder);
    ASSERT_TRUE(result && std::holds_alternative<PixelSize>(*result));
    EXPECT_EQ(std::get<PixelSize>(*result), (PixelSize{width, height}));

    const auto packets = captureSixty(*encoder);
    ASSERT_EQ(packets.size(), 60u);
    EXPECT_TRUE(planFailures.empty());
    LibavTestDecoder decoder(codecId(codec));
    // The NAL unit type of the set that must lead: the video parameter set in HEVC, the sequence
    // parameter set in H.264.
    const std::uint8_t firstSetType = codec == VideoCodec::hevc ? 32 : 7;
    for (std::size_t k = 0; k < packets.size(); ++k) {
        const auto& packet = packets[k];
        EXPECT_EQ(packet.codec, codec);
        // Only the first picture and the forced one: no periodic keyframe within 2 s.
        EXPECT_EQ(packet.isKeyframe, k == 0 || k == 30) << k;
        EXPECT_EQ(packet.parameterSets.has_value(), packet.isKeyframe) << k;
        if (packet.isKeyframe) {
            ASSERT_TRUE(packet.parameterSets);
            const auto& sets = *packet.parameterSets;
            // HEVC has video, sequence and picture parameter sets; H.264 has no video parameter
            // set.
            ASSERT_EQ(sets.size(), codec == VideoCodec::hevc ? 3u : 2u);
            EXPECT_TRUE(
                std::equal(annexBStartCode.begin(), annexBStartCode.end(), packet.data.begin()));
            // The sets are stored without start codes, so the comparison skips the four bytes
            // checked just above.
            EXPECT_TRUE(std::equal(sets[0].begin(), sets[0].end(), packet.data.begin() + 4));
            // HEVC keeps the type in the six bits after the first, so 0x40 gives 32; H.264 keeps
            // it in the low five bits, so 0x67 gives 7.
            const std::uint8_t type = codec == VideoCodec::hevc ? (sets[0].data()[0] >> 1) & 0x3F
                                                                : sets[0].data()[0] & 0x1F;
            EXPECT_EQ(type, firstSetType);
            // An empty result means that the sets agree with the mode.
            EXPECT_EQ(parameterSetPlanCheck(packet.parameterSets, codec, mode), std::nullopt);
        }
        decoder.decode(packet.data);
    }
    decoder.finish();
    EXPECT_EQ(decoder.errors, 0);
    EXPECT_EQ(decoder.pictures, 60);
    retire(*encoder);
}

TEST_F(LibavEncoderFixture, WithoutARenderNodeAPlannedModeBeyondSoftwareFindsNoSetup) {
    VideoMode mode;
    mode.codec = VideoCodec::h264;
    mode.profile = 3;
    mode.level = 51;
    mode.ladderIndex = 1; // 2048×1280: hardware only
    mode.frameRate = 60;
    mode.averageBitrateCeiling = 12'000'000;
    mode.peakBitrateCeiling = 20'000'000;
    auto encoder = make(mode, VideoCodec::h264, {2560, 1600});
    const auto result = start(encoder);
    ASSERT_TRUE(result && std::holds_alternative<EncodeError>(*result));
    // The message joins the reason of each setup tried, in order. Software is absent from it
    // because it was not tried for this mode.
    EXPECT_EQ(std::get<EncodeError>(*result).description(),
              "Couldn’t configure the encoder: h264 lowLatency: VTCompressionSessionCreate failed "
              "(status -14103): no VAAPI render node for h264_vaapi (none present); h264 "
              "hardware: VTCompressionSessionCreate failed (status -14103): no VAAPI render node "
              "for h264_vaapi (none present)");
}

TEST_F(LibavEncoderFixture, AMeasuredMachineTriesOnlyTheSetupsThatServeTheMode) {
    auto measured = std::make_shared<EncoderCapabilities>();
    // The figures start at 51 and rise, so each is above the 30 frames a second asked for below,
    // and software qualifies. The first two would fall short of 60. The hevc figures stay at their
    // defaults, which the second half relies on.
    measured->h264.softwareFramesPerSecond = {51, 56, 75, 90, 120, 140, 200, 300};
    // Has to be set before make, which passes it to the encoder.
    capabilities = measured;
    VideoMode mode;
    mode.codec = VideoCodec::h264;
    mode.profile = 3;
    mode.level = 51;
    mode.ladderIndex = 1; // 2048×1280
    mode.frameRate = 30;
    mode.averageBitrateCeiling = 12'000'000;
    mode.peakBitrateCeiling = 20'000'000;
    auto encoder = make(mode, VideoCodec::h264, {2560, 1600});
    const auto result = start(encoder);
    ASSERT_TRUE(result && std::holds_alternative<PixelSize>(*result));
    EXPECT_EQ(std::get<PixelSize>(*result), (PixelSize{2048, 1280}));
    EXPECT_EQ(encoder->setup(),
              (EncoderSessionAttempt{VideoCodec::h264, EncoderSessionMode::software}));
    // A hardware setup that was tried would have failed and logged this word, so its absence shows
    // that the measurement ruled those setups out beforehand.
    for (const std::string& line : log.messages("H264Encoder")) {
        EXPECT_EQ(line.find("unavailable"), std::string::npos) << line;
    }
    retire(*encoder);

    // libx265 was measured not to open: nothing is tried.
    mode.codec = VideoCodec::hevc;
    mode.profile = 16;
    const auto refused = start(make(mode, VideoCodec::hevc, {2560, 1600}));
    ASSERT_TRUE(refused && std::holds_alternative<EncodeError>(*refused));
    // The reason names codec, size and rate instead of listing failed setups, since none was
    // attempted.
    EXPECT_EQ(std::get<EncodeError>(*refused).description(),
              "Couldn’t configure the encoder: no encoder of this machine serves hevc at "
              "2048×1280 and 30 frames a second");
}

} // namespace
} // namespace orvane
