/*
 * Pins down how a codec, picture size and frame rate map to a minimum level, and how excluded
 * modes are matched. The lookup tests feed tables of cases through one helper, with many sizes
 * sitting exactly on a limit or one step past it, so a rounding or comparison error changes the
 * result. A separate test checks selected table rows and the ordering of both tables. The last
 * test builds exclusion sets from a mode and checks which variations of that mode still match.
 */
#include "Orvane/negotiation/CodecLevels.hpp"

#include "Orvane/negotiation/ModeExclusions.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace orvane {
namespace {

// Cases are brace-initialised by position, so the field order must match the rows below.
struct LevelCase {
    VideoCodec codec;
    std::uint16_t width;
    std::uint16_t height;
    int frameRate;
    // Ten times the level number, so 42 is level 4.2; nullopt means that no row admits the mode.
    std::optional<std::uint8_t> wireLevel;
};

// Reduces the row to its level number and keeps a missing row as nullopt, so both outcomes compare
// directly with the expected value.
std::optional<std::uint8_t> levelOf(const LevelCase& c) {
    const auto row = CodecLevels::minimumLevel(c.codec, c.width, c.height, c.frameRate);
    return row ? std::optional<std::uint8_t>(row->wireLevel) : std::nullopt;
}

// Sizes round up to whole 16-sample macroblocks. 1680×1050 becomes 105 × 66 = 6,930; at 30 fps
// that is 207,900 per second, within level 4's 245,760, but 60 fps needs 415,800 and moves up to
// 4.2.
TEST(CodecLevelsMinimum, H264PicksTheLowestRowThatAdmitsThePicture) {
    const std::vector<LevelCase> cases = {
        {VideoCodec::h264, 1920, 1200, 60, 50}, // 9,000 MBs: above level 4.2's 8,704
        {VideoCodec::h264, 1200, 1920, 60, 50}, // tall like wide
        {VideoCodec::h264, 1680, 1050, 60, 42},
        {VideoCodec::h264, 1680, 1050, 30, 40},
        {VideoCodec::h264, 2560, 1600, 60, 51},
        {VideoCodec::h264, 640, 400, 30, 30},
        // 45 × 36 = 1,620 MBs: level 3 holds exactly 25 of them per second, not 26.
        {VideoCodec::h264, 720, 576, 25, 30},
        {VideoCodec::h264, 720, 576, 26, 31},
        // 8,704 MBs fit level 4.2; one more column of macroblocks does not.
        {VideoCodec::h264, 2048, 1088, 30, 42},
        {VideoCodec::h264, 2064, 1088, 30, 50},
        // The edge: 113² ≤ 8 × 1,620 < 114², whatever the picture's area.
        {VideoCodec::h264, 1808, 16, 30, 30},
        {VideoCodec::h264, 1824, 16, 30, 31},
        {VideoCodec::h264, 16, 1824, 30, 31},
        // Above level 5.2: absent, not the top row.
        {VideoCodec::h264, 4096, 2304, 30, 52},
        {VideoCodec::h264, 4096, 2304, 60, std::nullopt},
        {VideoCodec::h264, 4112, 2304, 30, std::nullopt},
        {VideoCodec::h264, 65535, 65535, 60, std::nullopt},
    };
    for (const auto& c : cases) {
        // A failed EXPECT_EQ doesn't stop the loop, and the streamed size and rate tell which case
        // failed.
        EXPECT_EQ(levelOf(c), c.wireLevel) << c.width << "×" << c.height << "@" << c.frameRate;
    }
}

// 65535 rounds up to 65536 on both sides, giving an area of exactly 2^32. In 32-bit arithmetic
// that would become 0 and appear to fit the lowest row.
TEST(CodecLevelsMinimum, HevcCountsLumaSamplesOnAnEightSampleGrid) {
    const std::vector<LevelCase> cases = {
        {VideoCodec::hevc, 2560, 1600, 60, 50}, // 245,760,000 samples per second
        {VideoCodec::hevc, 1600, 2560, 60, 50},
        {VideoCodec::hevc, 1920, 1200, 60, 50}, // 2,304,000 samples: above 4.1's 2,228,224
        {VideoCodec::hevc, 640, 400, 30, 30},
        {VideoCodec::hevc, 1280, 720, 30, 31},
        {VideoCodec::hevc, 1280, 720, 60, 40},
        // The edge: 2,096² ≤ 8 × 552,960 < 2,104²; 2,097 rounds up to 2,104.
        {VideoCodec::hevc, 2096, 8, 30, 30},
        {VideoCodec::hevc, 2097, 8, 30, 31},
        // Samples per second past 2^32 are counted, not wrapped.
        {VideoCodec::hevc, 8192, 4320, 60, std::nullopt},
        {VideoCodec::hevc, 65535, 65535, 60, std::nullopt},
        // 8,912,896 samples fill the top picture size; their rates fill 5.1 and 5.2 exactly.
        {VideoCodec::hevc, 4096, 2176, 60, 51},
        {VideoCodec::hevc, 4096, 2176, 120, 52},
        {VideoCodec::hevc, 4096, 2176, 121, std::nullopt},
        {VideoCodec::hevc, 4104, 2176, 30, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(levelOf(c), c.wireLevel) << c.width << "×" << c.height << "@" << c.frameRate;
    }
}

TEST(CodecLevelsTables, HoldTheStandardsRowsInAscendingOrder) {
    EXPECT_EQ(CodecLevels::h264Levels.front(), (CodecLevels::Limits{30, 1'620, 40'500, 10'000}));
    EXPECT_EQ(CodecLevels::h264Levels[3], (CodecLevels::Limits{40, 8'192, 245'760, 20'000}));
    EXPECT_EQ(CodecLevels::h264Levels.back(),
              (CodecLevels::Limits{52, 36'864, 2'073'600, 240'000}));
    EXPECT_EQ(CodecLevels::hevcLevels.front(),
              (CodecLevels::Limits{30, 552'960, 16'588'800, 6'000}));
    EXPECT_EQ(CodecLevels::hevcLevels[3],
              (CodecLevels::Limits{41, 2'228'224, 133'693'440, 20'000}));
    EXPECT_EQ(CodecLevels::hevcLevels.back(),
              (CodecLevels::Limits{52, 8'912'896, 1'069'547'520, 60'000}));
    // Taking the first row that fits yields the lowest level only while the limits never decrease
    // down the table.
    for (const auto table :
         {CodecLevels::table(VideoCodec::h264), CodecLevels::table(VideoCodec::hevc)}) {
        for (std::size_t i = 1; i < table.size(); ++i) {
            EXPECT_LT(table[i - 1].wireLevel, table[i].wireLevel);
            // Equality is allowed here because neighbouring levels may share a limit: HEVC 5.1 and
            // 5.2 both take 8,912,896 samples and differ in rate.
            EXPECT_LE(table[i - 1].maxPictureUnits, table[i].maxPictureUnits);
            EXPECT_LE(table[i - 1].maxUnitsPerSecond, table[i].maxUnitsPerSecond);
            EXPECT_LE(table[i - 1].maxBitrateKbps, table[i].maxBitrateKbps);
        }
    }
}

TEST(ModeExclusionsMatch, DecoderExclusionsNameTheComponentEncoderExclusionsDoNot) {
    VideoMode mode;
    mode.codec = VideoCodec::hevc;
    mode.profile = 16;
    mode.ladderIndex = 2;
    mode.frameRate = 60;
    mode.componentIndex = 1;

    ModeExclusions exclusions;
    exclusions.decoder.insert(decoderExclusion(mode, 1));
    EXPECT_TRUE(exclusions.excludes(mode));
    // The same mode remains available on component 2, since the stored entry names component 1.
    EXPECT_FALSE(exclusions.excludes(mode, 2));
    EXPECT_NE(decoderExclusion(mode, 1), decoderExclusion(mode, 2));
    exclusions.decoder.insert(decoderExclusion(mode, 2));
    EXPECT_EQ(exclusions.decoder.size(), 2U);

    VideoMode tall = mode;
    tall.shape = VideoShape::tall;
    // Shape is part of the match, so excluding one orientation leaves the other usable.
    EXPECT_FALSE(exclusions.excludes(tall));

    ModeExclusions encoderOnly;
    encoderOnly.encoder.insert(encoderExclusion(mode));
    // Includes both ends of the 8-bit range, 0 and 255, to show that the component plays no part
    // in an encoder match.
    for (std::uint8_t component : {0, 1, 7, 255}) {
        EXPECT_TRUE(encoderOnly.excludes(mode, component));
    }
    VideoMode at30 = mode;
    at30.frameRate = 30;
    EXPECT_FALSE(encoderOnly.excludes(at30));
    // Inserting an equal exclusion again leaves one entry.
    encoderOnly.encoder.insert(encoderExclusion(mode));
    EXPECT_EQ(encoderOnly.encoder.size(), 1U);
}

} // namespace
} // namespace orvane
