// The Annex B to length-prefixed conversion of the libavcodec session's output.

#include "Platform/video/AnnexBUnits.hpp"

#include <gtest/gtest.h>

namespace orvane::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<Bytes> unitsOf(const Bytes& stream) {
    std::vector<Bytes> units;
    for (auto unit : splitAnnexB(stream)) {
        units.emplace_back(unit.begin(), unit.end());
    }
    return units;
}

TEST(AnnexBUnits, SplitsOnThreeAndFourByteStartCodes) {
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<Bytes> units;
    };
    const Case cases[] = {
        {"four-byte codes",
         {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3},
         {{0x67, 1, 2}, {0x68, 3}}},
        {"three-byte codes", {0, 0, 1, 0x65, 9, 0, 0, 1, 0x41, 8}, {{0x65, 9}, {0x41, 8}}},
        {"junk before the first code is ignored", {7, 7, 0, 0, 1, 0x65, 1}, {{0x65, 1}}},
        {"trailing zeros are not the unit's", {0, 0, 1, 0x65, 1, 0, 0}, {{0x65, 1}}},
        {"an empty unit between codes is skipped", {0, 0, 1, 0, 0, 1, 0x41, 2}, {{0x41, 2}}},
        {"no start code", {0x65, 1, 2}, {}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unitsOf(c.stream), c.units) << c.name;
    }
}

TEST(AnnexBUnits, TakesParameterSetsOutAndPrefixesTheRestWithLengths) {
    // H.264 keyframe: SPS, PPS, SEI, IDR slice.
    Bytes h264{0, 0, 0, 1,    0x67, 0xAA, 0, 0, 0,    1, 0x68, 0xBB,
               0, 0, 1, 0x06, 0x05, 0,    0, 1, 0x65, 1, 2,    3};
    auto picture = lengthPrefixedFromAnnexB(VideoCodecType::h264, h264);
    EXPECT_EQ(picture.parameterSets, (std::vector<Bytes>{{0x67, 0xAA}, {0x68, 0xBB}}));
    EXPECT_EQ(picture.units, (Bytes{0, 0, 0, 2, 0x06, 0x05, 0, 0, 0, 4, 0x65, 1, 2, 3}));

    // HEVC keyframe: VPS (32), SPS (33), PPS (34), IDR_W_RADL (19).
    Bytes hevc{0, 0, 0, 1,    0x40, 0x01, 0, 0, 0, 1,    0x42, 0x01, 0,
               0, 0, 1, 0x44, 0x01, 0,    0, 0, 1, 0x26, 0x01, 7};
    auto hevcPicture = lengthPrefixedFromAnnexB(VideoCodecType::hevc, hevc);
    EXPECT_EQ(hevcPicture.parameterSets,
              (std::vector<Bytes>{{0x40, 0x01}, {0x42, 0x01}, {0x44, 0x01}}));
    EXPECT_EQ(hevcPicture.units, (Bytes{0, 0, 0, 3, 0x26, 0x01, 7}));

    // An H.264 SPS type byte means nothing in HEVC: 0x67 there is type 51, kept as a unit.
    auto crossed = lengthPrefixedFromAnnexB(VideoCodecType::hevc, Bytes{0, 0, 1, 0x67, 1});
    EXPECT_TRUE(crossed.parameterSets.empty());
    EXPECT_EQ(crossed.units, (Bytes{0, 0, 0, 2, 0x67, 1}));
}

} // namespace
} // namespace orvane::platform
