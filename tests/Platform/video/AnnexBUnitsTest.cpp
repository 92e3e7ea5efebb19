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
        {"a 1 after fewer than two zeros is the unit's",
         {0, 0, 1, 0x65, 1, 0, 1, 1, 0x0A, 0, 0, 1, 0x41, 1},
         {{0x65, 1, 0, 1, 1, 0x0A}, {0x41, 1}}},
        {"a code in the last three bytes", {0, 0, 1, 0x65, 0, 0, 1}, {{0x65}}},
        {"no start code", {0x65, 1, 2}, {}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unitsOf(c.stream), c.units) << c.name;
    }
}

// The split done the plain way, byte by byte: where the fast search must agree.
std::vector<Bytes> unitsByByteScan(const Bytes& stream) {
    std::vector<std::size_t> codes; // positions just after each 00 00 01
    for (std::size_t i = 0; i + 3 <= stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            codes.push_back(i + 3);
            i += 2;
        }
    }
    std::vector<Bytes> units;
    for (std::size_t k = 0; k < codes.size(); ++k) {
        std::size_t end = k + 1 < codes.size() ? codes[k + 1] - 3 : stream.size();
        while (end > codes[k] && stream[end - 1] == 0) {
            --end;
        }
        if (end > codes[k]) {
            units.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(codes[k]),
                               stream.begin() + static_cast<std::ptrdiff_t>(end));
        }
    }
    return units;
}

TEST(AnnexBUnits, SplitsDenseZerosAndOnesAsAByteScanDoes) {
    // Streams made mostly of zeros and ones put start codes, near-codes and codes at the edges
    // everywhere.
    std::uint32_t seed = 7;
    for (int round = 0; round < 5000; ++round) {
        seed = seed * 1664525 + 1013904223;
        Bytes stream(seed >> 27);
        for (auto& byte : stream) {
            seed = seed * 1664525 + 1013904223;
            constexpr std::uint8_t alphabet[] = {0, 0, 1, 2, 0x65};
            byte = alphabet[(seed >> 24) % 5];
        }
        ASSERT_EQ(unitsOf(stream), unitsByByteScan(stream)) << "round " << round;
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
