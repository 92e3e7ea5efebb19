// The parameter-set readers and the plan check, on the real encoders' parameter sets and on
// hand-built and hostile ones.

#include "Orvane/pipeline/ParameterSetPlanCheck.hpp"
#include "Orvane/pipeline/RbspBitReader.hpp"
#include "Orvane/pipeline/SpsReader.hpp"
#include "ParameterSetTestSupport.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace orvane {
namespace {

using testing::buildH264Sps;
using testing::buildHevcSps;
using testing::fixtureParameterSets;
using testing::H264SpsFields;
using testing::HevcSpsFields;

using Bytes = std::vector<std::uint8_t>;

// Wraps each hand-written unit in a SharedBytes and keeps the order given. An empty unit stays in
// the result as an empty one, which lets a test put one ahead of the real sets.
std::vector<SharedBytes> sets(std::initializer_list<Bytes> units) {
    std::vector<SharedBytes> out;
    for (const auto& unit : units) {
        out.emplace_back(unit);
    }
    return out;
}

TEST(Rbsp, RemovesEmulationPreventionBytes) {
    // The escaped unit comes first in a row and the expected payload second. The last row pins
    // that empty input gives empty output and no error.
    const std::vector<std::pair<Bytes, Bytes>> rows{
        {{0x00, 0x00, 0x03, 0x01}, {0x00, 0x00, 0x01}},
        // The byte after an escape starts the count afresh, a zero there counting as one.
        {{0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x02}, {0x00, 0x00, 0x00, 0x00, 0x02}},
        {{0x00, 0x00, 0x03, 0x00, 0x03, 0x02}, {0x00, 0x00, 0x00, 0x03, 0x02}},
        // Only after exactly two zeros.
        {{0x00, 0x00, 0x00, 0x03, 0x01}, {0x00, 0x00, 0x00, 0x03, 0x01}},
        {{0x00, 0x03, 0x01}, {0x00, 0x03, 0x01}},
        {{0x05, 0x00, 0x00, 0x03, 0x00, 0x00, 0x01}, {0x05, 0x00, 0x00, 0x00, 0x00, 0x01}},
        // A final escape byte is dropped.
        {{0x07, 0x00, 0x00, 0x03}, {0x07, 0x00, 0x00}},
        {{}, {}},
    };
    for (const auto& [in, out] : rows) {
        EXPECT_EQ(rbspOf(in), out);
    }
}

TEST(RbspBitReader, ReadsBitsMostSignificantFirstAndFailsPastTheEnd) {
    // The sixteen bits are 10110011 01011111. Three bits give 101, the next seven cross the byte
    // border as 10011 and 01, and two more are skipped, so the last four ones are left.
    RbspBitReader reader({0b1011'0011, 0b0101'1111});
    // A read of no bits gives 0 and must not move the position, or the 101 below would not come
    // out.
    EXPECT_EQ(reader.readBits(0), 0u);
    EXPECT_EQ(reader.readBits(3), 0b101u);
    EXPECT_EQ(reader.readBits(7), 0b1'0011'01u);
    reader.skipBits(2);
    EXPECT_EQ(reader.bitsLeft(), 4u);
    // Five bits are asked for with four left. A failed read or skip must leave the position where
    // it was, which the read of the four remaining ones then proves.
    EXPECT_THROW(reader.readBits(5), MalformedParameterSet);
    EXPECT_THROW(reader.skipBits(5), MalformedParameterSet);
    EXPECT_EQ(reader.readBits(4), 0xFu);
    EXPECT_THROW(reader.readBits(1), MalformedParameterSet);
    EXPECT_THROW(RbspBitReader({}).skipBits(1), MalformedParameterSet);
}

// An unsigned code is z zeros, a one and z suffix bits, and its value is 2^z - 1 + suffix: three
// zeros with suffix 5 give 7 + 5 = 12. With at most 30 zeros the largest value is 2^30 - 1 + 2^30
// - 1 = 2^31 - 2, which the hostile rows further down use as their extreme.
TEST(RbspBitReader, ExpGolombAllowsThirtyLeadingZerosAndNoMore) {
    struct Row {
        std::uint64_t leadingZeros;
        std::uint64_t suffix;
        std::uint64_t value;
    };
    for (const Row row : {Row{0, 0, 0}, Row{1, 1, 2}, Row{3, 5, 12}, Row{30, 0, (1u << 30) - 1},
                          Row{30, (1u << 30) - 1, (1ull << 31) - 2}}) {
        testing::BitWriter w;
        // The code is put together bit by bit instead of through ue, so the reader is held against
        // the layout itself and not against the writer's arithmetic.
        w.bits(0, unsigned(row.leadingZeros));
        w.bit(1);
        w.bits(row.suffix, unsigned(row.leadingZeros));
        w.trailing();
        // Thirty leading zeros fill three whole zero bytes, so nalUnit inserts an escape there
        // that rbspOf has to remove before the bits are read.
        RbspBitReader reader(rbspOf(w.nalUnit()));
        EXPECT_EQ(reader.readUnsignedExpGolomb(), row.value) << row.leadingZeros;
    }
    testing::BitWriter w;
    // Thirty-one zeros, then a one and 31 suffix bits. The code is complete, so the failure has to
    // come from the limit on zeros and not from a lack of data.
    w.bits(0, 31);
    w.bits(0xFFFFFFFF, 32);
    EXPECT_THROW(RbspBitReader(rbspOf(w.nalUnit())).readUnsignedExpGolomb(), MalformedParameterSet);
    // Its suffix cut short.
    EXPECT_THROW(RbspBitReader({0x00, 0x10}).readUnsignedExpGolomb(), MalformedParameterSet);
}

struct FixtureRow {
    const char* name;
    VideoCodec codec;
    SpsSummary summary;
};

// A summary lists profile, level, width, height and bit depth. Profile 1 is constrained baseline,
// 2 Main, 3 High and 16 HEVC Main, and level 1b is reported as 9. The local static is built once,
// so the returned reference stays valid for the tests that walk it.
const std::vector<FixtureRow>& readableFixtures() {
    static const std::vector<FixtureRow> rows{
        // 1088 coded rows cropped by 8.
        {"h264-high-l41-1920x1080", VideoCodec::h264, {3, 41, 1920, 1080, 8}},
        {"h264-high-l41-interlaced-1920x1080", VideoCodec::h264, {3, 41, 1920, 1080, 8}},
        {"h264-main-l31-1366x768", VideoCodec::h264, {2, 31, 1366, 768, 8}},
        {"h264-baseline-l30-640x400", VideoCodec::h264, {1, 30, 640, 400, 8}},
        {"h264-main-l1b-176x144", VideoCodec::h264, {2, 9, 176, 144, 8}},
        {"h264-high-l50-1200x1920", VideoCodec::h264, {3, 50, 1200, 1920, 8}},
        // Asked for High under the ultrafast preset, the encoder writes constrained baseline.
        {"h264-ultrafast-high-l51-2560x1600", VideoCodec::h264, {1, 51, 2560, 1600, 8}},
        {"h264-high-l42-1680x1050", VideoCodec::h264, {3, 42, 1680, 1050, 8}},
        {"hevc-main-l51-2560x1600", VideoCodec::hevc, {16, 51, 2560, 1600, 8}},
        {"hevc-main-l41-1920x1080", VideoCodec::hevc, {16, 41, 1920, 1080, 8}},
        {"hevc-main-l40-1366x766", VideoCodec::hevc, {16, 40, 1366, 766, 8}},
        {"hevc-main-l51-1200x1920", VideoCodec::hevc, {16, 51, 1200, 1920, 8}},
        {"hevc-main-l50-sublayers-1920x1200", VideoCodec::hevc, {16, 50, 1920, 1200, 8}},
    };
    return rows;
}

TEST(SpsReader, ReadsTheEncodersOwnParameterSets) {
    for (const auto& row : readableFixtures()) {
        SCOPED_TRACE(row.name);
        const auto parameterSets = fixtureParameterSets(row.name);
        // HEVC needs a VPS, an SPS and a PPS, H.264 only the last two. More units than that are
        // accepted.
        ASSERT_GE(parameterSets.size(), row.codec == VideoCodec::hevc ? 3u : 2u);
        EXPECT_EQ(spsOfParameterSets(parameterSets, row.codec), row.summary);
    }
}

TEST(SpsReader, RefusesProfilesThatNoVideoModeNames) {
    // Both ten-bit profiles here are real encoder output. The refusal matters to the plan check,
    // which answers such a set with "unreadable SPS" and not with a profile difference.
    EXPECT_THROW(
        spsOfParameterSets(fixtureParameterSets("h264-high10-l40-1920x1200"), VideoCodec::h264),
        MalformedParameterSet);
    EXPECT_THROW(
        spsOfParameterSets(fixtureParameterSets("hevc-main10-l51-2560x1600"), VideoCodec::hevc),
        MalformedParameterSet);
    // Baseline without constraint_set1 is not constrained baseline.
    EXPECT_THROW(readH264Sps(buildH264Sps({.profileIdc = 66, .constraints = 0x80})),
                 MalformedParameterSet);
    // 0x40 is constraint_set1_flag, the second highest bit of the constraint byte, and makes
    // profile_idc 66 profile 1. The 0x80 above sets only constraint_set0_flag.
    EXPECT_EQ(readH264Sps(buildH264Sps({.profileIdc = 66, .constraints = 0x40})).profile, 1);
    EXPECT_THROW(readH264Sps(buildH264Sps({.profileIdc = 88})), MalformedParameterSet);
    EXPECT_THROW(readHevcSps(buildHevcSps({.profileIdc = 2})), MalformedParameterSet);
    // HEVC codes a level as three times the number in a summary, so the builder's default 123
    // means 41. 124 is no multiple of 3 and therefore names no level.
    EXPECT_THROW(readHevcSps(buildHevcSps({.levelIdc = 124})), MalformedParameterSet);
}

TEST(SpsReader, ReadsWhatTheEncodersNeverWrite) {
    struct Row {
        const char* what;
        // A scaling list starts from scale 8 and ends early once a delta brings the scale to 0, so
        // a lone -8 is a whole list. A reader that missed this would take the fields behind the
        // list for more deltas and lose its place before the size.
        H264SpsFields fields;
        // For level 1b, constraints 0x50 joins the set1 flag, which profile 66 needs, with the
        // set3 flag 0x10, which turns level_idc 11 into 1b and so into 9. Under High the same 0x10
        // leaves 11 as it is.
        SpsSummary summary;
    };
    // Fields that a row leaves out keep the builder's 120 by 75 macroblocks, 1920 by 1200. Crop
    // units depend on the chroma format: 4:4:4 counts single pixels, 63 * 16 - 7 = 1001, while
    // 4:2:2 counts two columns but one row, giving 1920 - 2 = 1918 and 1200 - 3 = 1197. In the
    // field row 34 map units of two macroblock rows make 1088 rows, and two crop units of four
    // rows leave 1080.
    const std::vector<Row> rows{
        {"scaling lists, one ending early and one of 64 entries",
         {.scalingLists = {{-8},
                           {},
                           {3, -2, 7, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                           {},
                           {},
                           {},
                           std::vector<std::int64_t>(64, 1)}},
         {3, 41, 1920, 1200, 8}},
        {"4:4:4 with twelve scaling lists and an odd crop",
         {.chromaFormat = 3,
          .scalingLists = std::vector<std::vector<std::int64_t>>(12, {-8}),
          .widthInMbsMinus1 = 62,
          .heightInMapUnitsMinus1 = 37,
          .crop = true,
          .cropRight = 7,
          .cropBottom = 7},
         {3, 41, 1001, 601, 8}},
        {"4:2:2 crops rows one by one",
         {.chromaFormat = 2, .crop = true, .cropLeft = 1, .cropTop = 3},
         {3, 41, 1918, 1197, 8}},
        {"picture order type 1 with its cycle",
         {.profileIdc = 77, .pocType = 1, .pocCycle = {1, -1, 4}},
         {2, 41, 1920, 1200, 8}},
        {"picture order type 2", {.profileIdc = 77, .pocType = 2}, {2, 41, 1920, 1200, 8}},
        {"fields: map units of two rows",
         {.heightInMapUnitsMinus1 = 33, .frameMbsOnly = false, .crop = true, .cropBottom = 2},
         {3, 41, 1920, 1080, 8}},
        {"level 1b of constrained baseline",
         {.profileIdc = 66, .constraints = 0x50, .levelIdc = 11},
         {1, 9, 1920, 1200, 8}},
        {"level 11 of high is level 1.1",
         {.constraints = 0x10, .levelIdc = 11},
         {3, 11, 1920, 1200, 8}},
        {"10 bits declared under high", {.bitDepthLumaMinus8 = 2}, {3, 41, 1920, 1200, 10}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(readH264Sps(buildH264Sps(row.fields)), row.summary);
    }

    struct HevcRow {
        const char* what;
        HevcSpsFields fields;
        SpsSummary summary;
    };
    // The default picture is 1920 by 1088. Window offsets count in chroma units, so 4 * 2 rows in
    // 4:2:0 and 8 * 1 rows in monochrome both leave 1080. Level 41 in the sub-layer rows shows
    // that the general level is reported, not the 0xFF that a sub-layer carries.
    const std::vector<HevcRow> hevcRows{
        {"sub-layers with profiles and levels present",
         {.subLayers = {{true, true}, {false, true}, {true, false}}},
         {16, 41, 1920, 1088, 8}},
        {"seven sub-layers",
         {.subLayers = std::vector<std::pair<bool, bool>>(7, {true, true})},
         {16, 41, 1920, 1088, 8}},
        {"4:4:4 crops by single pixels",
         {.chromaFormat = 3, .width = 1001, .height = 601, .window = true, .right = 1, .bottom = 1},
         {16, 41, 1000, 600, 8}},
        {"4:2:0 conformance window", {.window = true, .bottom = 4}, {16, 41, 1920, 1080, 8}},
        {"monochrome", {.chromaFormat = 0, .window = true, .bottom = 8}, {16, 41, 1920, 1080, 8}},
    };
    for (const auto& row : hevcRows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(readHevcSps(buildHevcSps(row.fields)), row.summary);
    }
}

TEST(SpsReader, HostileValuesFailCleanly) {
    // 4096 stands for 4097 macroblocks, 65552 pixels. The next width, (2^31 - 1) * 16, does not
    // fit in 32 bits, so a product that wrapped could slip past or confuse a range check. A left
    // crop of 960 units of two columns takes all 1920, and a picture with no columns left is
    // refused too.
    const std::vector<std::pair<const char*, H264SpsFields>> h264{
        {"chroma format 4", {.chromaFormat = 4}},
        {"bit depth 15", {.bitDepthLumaMinus8 = 7}},
        {"width beyond 65535", {.widthInMbsMinus1 = 4096}},
        {"width of 2^31 macroblocks", {.widthInMbsMinus1 = (1ull << 31) - 2}},
        {"crop eats the picture", {.crop = true, .cropLeft = 960, .cropRight = 0}},
        {"crop beyond the picture", {.crop = true, .cropTop = (1ull << 31) - 2}},
    };
    for (const auto& [what, fields] : h264) {
        SCOPED_TRACE(what);
        EXPECT_THROW(readH264Sps(buildH264Sps(fields)), MalformedParameterSet);
    }
    // Bit depth is the coded value plus 8, so 7 gives 15. The window removes (600 + 400) * 2 =
    // 2000 columns from a picture of 1920.
    const std::vector<std::pair<const char*, HevcSpsFields>> hevc{
        {"chroma format 4", {.chromaFormat = 4}},
        {"bit depth 15", {.bitDepthLumaMinus8 = 7}},
        {"no width", {.width = 0}},
        {"height beyond 65535", {.height = 65536}},
        {"window wider than the picture", {.window = true, .left = 600, .right = 400}},
    };
    for (const auto& [what, fields] : hevc) {
        SCOPED_TRACE(what);
        EXPECT_THROW(readHevcSps(buildHevcSps(fields)), MalformedParameterSet);
    }

    // A picture-order cycle that claims 2^31 - 2 offsets ends at the data's end.
    testing::BitWriter w;
    // NAL header 0x67, profile 77, no constraint flags, level 41. Profile 77 carries no chroma
    // fields, so the parameter set id comes straight after.
    w.bits(0x674D0029, 32);
    w.ue(0);
    w.ue(0);
    w.ue(1);
    w.bit(0);
    // An unsigned and a signed 0 are the same single one bit, so ue can write the two signed
    // offsets that come before the count.
    w.ue(0);
    w.ue(0);
    w.ue((1ull << 31) - 2);
    for (int i = 0; i < 100; ++i) {
        // Each offset of 0 takes one bit, so the data ends after about a hundred of them. The
        // error has to come from running out of bits; room reserved up front for the claimed count
        // would run to gigabytes.
        w.ue(0);
    }
    w.trailing();
    EXPECT_THROW(readH264Sps(w.nalUnit()), MalformedParameterSet);
}

TEST(SpsReader, EveryCutBeforeTheLastFieldReadFails) {
    std::vector<std::pair<std::string, Bytes>> units;
    for (const auto& row : readableFixtures()) {
        for (const auto& set : fixtureParameterSets(row.name)) {
            const std::uint8_t first = set.bytes()[0];
            // The low five bits of the first byte are the H.264 unit type, 7 for an SPS. HEVC
            // keeps its type in the six bits below the top one, so type 33 appears as 0x42 under
            // the mask 0x7E.
            if ((row.codec == VideoCodec::h264 && (first & 0x1F) == 7) ||
                (row.codec == VideoCodec::hevc && (first & 0x7E) == 0x42)) {
                units.emplace_back(row.name, Bytes(set.begin(), set.end()));
            }
        }
    }
    // One SPS is expected per fixture. Without this check a fixture whose SPS was not recognised
    // would drop out of the loop below unnoticed.
    ASSERT_EQ(units.size(), readableFixtures().size());
    for (const auto& [name, unit] : units) {
        SCOPED_TRACE(name);
        const bool hevc = name.starts_with("hevc");
        // The pairs carry no codec, so the fixture's name decides which reader runs. A new HEVC
        // fixture therefore needs a name that starts with "hevc".
        auto read = [hevc](const Bytes& bytes) {
            return hevc ? readHevcSps(bytes) : readH264Sps(bytes);
        };
        const SpsSummary whole = read(unit);
        // Once a prefix reads, every longer one reads the same; shorter ones all fail.
        bool readable = false;
        // Runs from the empty prefix up to and including the whole unit. Only
        // MalformedParameterSet is caught, so another kind of exception on a short prefix fails
        // the test.
        for (std::size_t length = 0; length <= unit.size(); ++length) {
            const Bytes prefix(unit.begin(), unit.begin() + std::ptrdiff_t(length));
            try {
                EXPECT_EQ(read(prefix), whole) << length;
                readable = true;
            } catch (const MalformedParameterSet&) {
                // A failure is fine until some prefix has been read. After that it would mean that
                // more data made a readable SPS unreadable.
                EXPECT_FALSE(readable) << "a longer cut failed at " << length;
            }
        }
        EXPECT_TRUE(readable);
    }
}

TEST(SpsReader, TakesTheFirstSpsOfTheCodec) {
    const Bytes pps{0x68, 0xEB, 0xE3, 0xCB};
    const auto first = buildH264Sps({.profileIdc = 77, .levelIdc = 31});
    const auto second = buildH264Sps({.profileIdc = 100, .levelIdc = 51});
    // The empty unit and the PPS, whose 0x68 has type 8, must be passed over. The two SPS differ
    // in level, so 31 proves that the first was taken.
    EXPECT_EQ(spsOfParameterSets(sets({{}, pps, first, second}), VideoCodec::h264).level, 31);
    EXPECT_THROW(spsOfParameterSets(sets({pps}), VideoCodec::h264), MalformedParameterSet);
    EXPECT_THROW(spsOfParameterSets({}, VideoCodec::h264), MalformedParameterSet);
    // An H.264 SPS is not an HEVC one, and the other way round.
    EXPECT_THROW(spsOfParameterSets(sets({first}), VideoCodec::hevc), MalformedParameterSet);
    // An HEVC SPS starts with 0x42, whose low five bits give 2 and not the 7 that H.264 looks for.
    EXPECT_THROW(
        spsOfParameterSets(fixtureParameterSets("hevc-main-l41-1920x1080"), VideoCodec::h264),
        MalformedParameterSet);
}

// Builds the planned mode; fields not set here keep VideoMode's own defaults. The ladder index
// stands for a size: in the rows below 0 is 2560×1600, 2 is 1920×1200 and 7 is 640×400, and the
// tall shape swaps width and height.
VideoMode plan(VideoCodec codec, std::uint8_t profile, std::uint8_t level, int ladderIndex,
               VideoShape shape = VideoShape::wide) {
    VideoMode mode;
    mode.codec = codec;
    mode.profile = profile;
    mode.level = level;
    mode.ladderIndex = ladderIndex;
    mode.shape = shape;
    return mode;
}

// Several rows differ from the plan in more than one respect to pin which answer wins: codec comes
// before missing sets, and profile and level come before size.
TEST(ParameterSetPlanCheck, AnswersTheFirstDifferenceInOrder) {
    using std::nullopt;
    const auto high1080 = fixtureParameterSets("h264-high-l41-1920x1080");
    const auto main768 = fixtureParameterSets("h264-main-l31-1366x768");
    const auto tall = fixtureParameterSets("h264-high-l50-1200x1920");
    const auto level1b = fixtureParameterSets("h264-main-l1b-176x144");
    const auto hevc1600 = fixtureParameterSets("hevc-main-l51-2560x1600");
    const auto hevcTall = fixtureParameterSets("hevc-main-l51-1200x1920");
    // High, level 41 and 1920×1200 are the builder's defaults and match the plan used with it, so
    // the bit depth is the one thing left to differ.
    const auto tenBits = sets({buildH264Sps({.bitDepthLumaMinus8 = 2})});
    const auto pps = sets({{0x68, 0xEB, 0xE3, 0xCB}});
    const auto h264 = VideoCodec::h264;
    const auto hevc = VideoCodec::hevc;

    struct Row {
        // nullopt and an empty list are distinct inputs: the first answers "no parameter sets",
        // the second "unreadable SPS".
        std::optional<std::vector<SharedBytes>> parameterSets;
        VideoCodec codec;
        VideoMode plan;
        // nullopt means that the stream fits the plan. Otherwise the text is compared whole,
        // including the × sign, which is not the letter x.
        std::optional<std::string> answer;
    };
    // Level is an upper bound, not a match: 51 passes a plan of 52 but not one of 41. The level 1b
    // row plans level 0, below the 9 its summary holds, and still gets as far as the size.
    const std::vector<Row> rows{
        {high1080, h264, plan(hevc, 16, 51, 0), "codec h264 planned hevc"},
        {nullopt, hevc, plan(h264, 3, 41, 2), "codec hevc planned h264"},
        {nullopt, h264, plan(h264, 3, 41, 2), "no parameter sets"},
        {std::vector<SharedBytes>{}, h264, plan(h264, 3, 41, 2), "unreadable SPS"},
        {pps, h264, plan(h264, 3, 41, 2), "unreadable SPS"},
        {fixtureParameterSets("h264-high10-l40-1920x1200"), h264, plan(h264, 3, 41, 2),
         "unreadable SPS"},
        {main768, h264, plan(h264, 3, 41, 2), "profile 2 planned 3"},
        {fixtureParameterSets("h264-ultrafast-high-l51-2560x1600"), h264, plan(h264, 3, 51, 0),
         "profile 1 planned 3"},
        {hevc1600, hevc, plan(hevc, 16, 41, 0), "level 51 planned 41"},
        // Cropped 1088 rows against the planned 1200; a lower level passes.
        {high1080, h264, plan(h264, 3, 41, 2), "size 1920×1080 planned 1920×1200"},
        {high1080, h264, plan(h264, 3, 42, 2), "size 1920×1080 planned 1920×1200"},
        {high1080, h264, plan(h264, 3, 40, 2), "level 41 planned 40"},
        // Level 1b passes any H.264 plan's level.
        {level1b, h264, plan(h264, 2, 0, 7), "size 176×144 planned 640×400"},
        {tall, h264, plan(h264, 3, 50, 2, VideoShape::tall), nullopt},
        {tall, h264, plan(h264, 3, 50, 2), "size 1200×1920 planned 1920×1200"},
        {hevcTall, hevc, plan(hevc, 16, 51, 2, VideoShape::tall), nullopt},
        {hevc1600, hevc, plan(hevc, 16, 51, 0), nullopt},
        {hevc1600, hevc, plan(hevc, 16, 52, 0), nullopt},
        {tenBits, h264, plan(h264, 3, 41, 2), "bit depth 10 planned 8"},
        // A stray ladder index is answered, never read past the ladder.
        {hevc1600, hevc, plan(hevc, 16, 51, 8), "size 2560×1600 planned ladder index 8"},
        {hevc1600, hevc, plan(hevc, 16, 51, -1), "size 2560×1600 planned ladder index -1"},
    };
    // The rows have no names, so the index, counted from 0, is what identifies a failing one.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        EXPECT_EQ(parameterSetPlanCheck(row.parameterSets, row.codec, row.plan), row.answer)
            << "row " << i;
    }
}

} // namespace
} // namespace orvane
