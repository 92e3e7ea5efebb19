/*
 * Checks the plain values that describe an encoder setup, without creating a session. Mode texts
 * are parsed back, display sizes are fitted to a mode, and configurations are compared and hashed.
 * Each test builds its own values, so none depends on another having run.
 */
#include "Orvane/pipeline/EncoderConfiguration.hpp"
#include "Orvane/pipeline/EncoderSessionAttempt.hpp"
#include "Orvane/shared/EncoderSessionMode.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace orvane {
namespace {

TEST(EncoderSessionModeText, RoundTripsExactlyTheThreeTexts) {
    for (const EncoderSessionMode mode : allEncoderSessionModes) {
        EXPECT_EQ(encoderSessionModeFromText(encoderSessionModeText(mode)), mode);
    }
    // Matching is exact: a capital first letter, an empty text, a trailing space and a short form
    // each give no mode rather than the nearest one.
    for (const std::string text : {"LowLatency", "", "hardware ", "sw"}) {
        EXPECT_EQ(encoderSessionModeFromText(text), std::nullopt) << text;
    }
    EXPECT_EQ((EncoderSessionAttempt{VideoCodec::hevc, EncoderSessionMode::lowLatency}.label()),
              "hevc lowLatency");
    EXPECT_EQ((EncoderSessionAttempt{VideoCodec::h264, EncoderSessionMode::software}.label()),
              "h264 software");
}

TEST(EncoderSessionModeFit, FitsIntoTheModesBoxTurnedForPortrait) {
    struct Case {
        EncoderSessionMode mode;
        PixelSize display;
        PixelSize encoded;
    };
    // Software scales 2560×1600 by 0.75 to 1920×1200, and the portrait row gives the same numbers
    // swapped. Sides come out even: 1601×1001 loses one pixel each way, and 3840×2400 at 0.77
    // would be 2956.8 wide but becomes 2956.
    const std::vector<Case> cases = {
        {EncoderSessionMode::lowLatency, {2560, 1600}, {2560, 1600}},
        {EncoderSessionMode::hardware, {3840, 2400}, {2956, 1848}},
        {EncoderSessionMode::software, {2560, 1600}, {1920, 1200}},
        {EncoderSessionMode::software, {1600, 2560}, {1200, 1920}},
        {EncoderSessionMode::lowLatency, {1601, 1001}, {1600, 1000}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fittedEncodeSize(c.mode, c.display), c.encoded)
            << encoderSessionModeText(c.mode) << " " << c.display.description();
    }
}

TEST(EncoderConfigurationValue, ComparesCaseAndPayloadAndHashesAlike) {
    VideoMode mode{VideoCodec::hevc, 16, 0, 2, VideoShape::wide, 60, 0, 0, 10'000'000, 20'000'000};
    VideoMode otherCeiling = mode;
    otherCeiling.peakBitrateCeiling = 30'000'000;
    const auto hevc = EncoderConfiguration::legacy(VideoCodec::hevc);
    const auto planned = EncoderConfiguration::planned(mode);

    EXPECT_EQ(hevc, EncoderConfiguration::legacy(VideoCodec::hevc));
    EXPECT_NE(hevc, EncoderConfiguration::legacy(VideoCodec::h264));
    EXPECT_NE(hevc, planned);
    EXPECT_NE(planned, EncoderConfiguration::planned(otherCeiling));
    EXPECT_EQ(planned.codec(), VideoCodec::hevc);
    EXPECT_EQ(EncoderConfiguration::legacy(VideoCodec::h264).codec(), VideoCodec::h264);
    EXPECT_EQ(hevc.plannedMode(), nullptr);

    // Equal values must hash alike or the set below could hold duplicates.
    const std::hash<EncoderConfiguration> hash;
    EXPECT_EQ(hash(planned), hash(EncoderConfiguration::planned(mode)));
    // Five entries go in, but the last equals the first, so four remain. The two planned ones
    // differ only in their peak ceiling.
    const std::unordered_set<EncoderConfiguration> set{
        hevc, EncoderConfiguration::legacy(VideoCodec::h264), planned,
        EncoderConfiguration::planned(otherCeiling),
        EncoderConfiguration::legacy(VideoCodec::hevc)};
    EXPECT_EQ(set.size(), 4u);
}

} // namespace
} // namespace orvane
