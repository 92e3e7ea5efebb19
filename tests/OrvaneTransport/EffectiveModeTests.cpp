/*
 * Fixes the byte layout of two messages, EffectiveMode in frame type 12 and DecoderReport in frame
 * type 11, and the rules of the video ladder. For the messages, payloads written field by field
 * are compared with what the codec encodes and decodes, including optional trailing bytes and
 * payloads that are too short. For the ladder, the tests tie a size index and a frame rate to one
 * bit of a 16-bit point mask, and check how values outside the ladder are refused.
 */
#include "OrvaneTransport/FrameCodec.hpp"
#include "OrvaneTransport/VideoLadder.hpp"
#include "WireTestSupport.hpp"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <variant>

namespace orvane::transport {
namespace {

using testing::ByteBuilder;
using testing::Bytes;
using testing::decodeError;
using testing::decodeOnly;
using testing::frame;

// The 28 bytes of fixed fields, then the history count.
ByteBuilder effectiveModeStart(std::uint8_t historyCount) {
    ByteBuilder bytes;
    // This line writes 4 + 2 + 2 + 6 = 14 bytes and the next another 14 before the history count,
    // so the payload is 29 bytes long without history.
    bytes.u32(0x01020304).u16(2).u16(5).u8(1).u8(100).u8(51).u8(3).u8(30).u8(1);
    bytes.u32(12'000'000).u32(18'000'000).u8(0).u8(0).u32(25'000).u8(historyCount);
    return bytes;
}

// Must hold the same values as effectiveModeStart, field for field; the tests compare the two.
EffectiveMode expectedMode() {
    return EffectiveMode{.sessionToken = 0x01020304,
                         .episode = 2,
                         .attempt = 5,
                         .codec = 1,
                         .profile = 100,
                         .level = 51,
                         .ladderIndex = 3,
                         .frameRate = 30,
                         .componentIndex = 1,
                         .avgBitrateCeilingBps = 12'000'000,
                         .peakBitrateCeilingBps = 18'000'000,
                         .reason = 0,
                         .terminal = 0,
                         .remainingMs = 25'000,
                         .history = {},
                         .rotation = std::nullopt};
}

TEST(EffectiveModeEncode, RotationIsOneOptionalByteAfterTheHistory) {
    EffectiveMode mode = expectedMode();
    const Bytes plain = FrameCodec::encode(mode);
    EXPECT_EQ(plain, frame(12, effectiveModeStart(0).build()));
    EXPECT_EQ(std::get<EffectiveMode>(decodeOnly(plain)).rotation, std::nullopt);

    mode.rotation = WireRotation::rotated90;
    const Bytes rotated = FrameCodec::encode(mode);
    // 5 bytes of frame header, the 29 bytes without history and 1 for the rotation. Leaving the
    // rotation unset writes no byte at all.
    ASSERT_EQ(rotated.size(), 5u + 30);
    EXPECT_EQ(rotated.back(), 0x01);
    EXPECT_EQ(decodeOnly(rotated), Message(mode));
}

TEST(EffectiveModeDecode, HistoryRecordsAndRotationByte) {
    // Two records of six bytes, split in the same order in `withHistory` below.
    const Bytes history = {2, 1, 0, 60, 0, 3, 1, 100, 4, 30, 1, 2};
    EffectiveMode withHistory = expectedMode();
    withHistory.history = {{2, 1, 0, 60, 0, 3}, {1, 100, 4, 30, 1, 2}};

    // A missing byte gives nullopt, whereas a value above 3 gives standard. The 7 also shows that
    // the value is not cut to its low two bits, since that would make it 3, which is rotated270.
    const std::vector<std::tuple<std::string, Bytes, std::optional<WireRotation>>> cases = {
        {"no rotation", effectiveModeStart(2).raw(history).build(), std::nullopt},
        {"rotation 2", effectiveModeStart(2).raw(history).u8(2).build(), WireRotation::rotated180},
        {"rotation 7 reads as standard", effectiveModeStart(2).raw(history).u8(7).build(),
         WireRotation::standard},
        {"rotation 4 reads as standard", effectiveModeStart(2).raw(history).u8(4).build(),
         WireRotation::standard},
        {"bytes after the rotation are ignored",
         effectiveModeStart(2).raw(history).u8(3).raw({9, 9}).build(), WireRotation::rotated270},
    };
    for (const auto& [name, payload, rotation] : cases) {
        SCOPED_TRACE(name);
        EffectiveMode expected = withHistory;
        expected.rotation = rotation;
        EXPECT_EQ(decodeOnly(frame(12, payload)), Message(expected));
    }
}

TEST(EffectiveModeDecode, RejectsShortPayloadsAndOverlongHistories) {
    Bytes twentyEight = effectiveModeStart(0).build();
    // Removes the history count, leaving just the fixed fields.
    twentyEight.pop_back();
    // With count 9 all 9 * 6 = 54 bytes are present, so the count itself is what gets refused.
    // With count 2 the records need 12 bytes and 11 follow, 29 + 11 = 40 in total.
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"28 bytes", twentyEight},
        {"history count 9", effectiveModeStart(9).raw(Bytes(54, 0)).build()},
        {"history count 2 in 40 bytes", effectiveModeStart(2).raw(Bytes(11, 0)).build()},
        {"empty", {}},
    };
    for (const auto& [name, payload] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(decodeError(frame(12, payload)), WireError::malformedPayload());
    }
}

TEST(DecoderReportDecode, NeedsEighteenBytesAndIgnoresTheRest) {
    const Bytes payload = ByteBuilder()
                              .u32(0xCAFE)
                              .u16(1)
                              .u16(2)
                              .u8(9)
                              .u8(255)
                              .u8(4)
                              .u16(0x1234)
                              .u32(250)
                              .u8(0)
                              .build();
    const DecoderReport expected{0xCAFE, 1, 2, 9, 255, 4, 0x1234, 250, 0};
    ASSERT_EQ(payload.size(), 18u);
    EXPECT_EQ(FrameCodec::encode(expected), frame(11, payload));

    Bytes longer = payload;
    longer.insert(longer.end(), {0xAB, 0xCD});
    const auto decoded = FrameCodec::decode(frame(11, longer), 0);
    EXPECT_EQ(decoded.message, Message(expected));
    // 5 bytes of header, 18 of fields and the 2 unknown ones, which are consumed though not read.
    EXPECT_EQ(decoded.bytesConsumed, 25);

    // One byte less, 17, is already an error.
    EXPECT_EQ(decodeError(frame(11, Bytes(payload.begin(), payload.end() - 1))),
              WireError::malformedPayload());
}

TEST(VideoLadder, SizesAreTheEight16By10Steps) {
    ASSERT_EQ(VideoLadder::sizes.size(), 8u);
    EXPECT_EQ(VideoLadder::sizes.front(), (VideoLadder::Size{2560, 1600}));
    EXPECT_EQ(VideoLadder::sizes[3], (VideoLadder::Size{1680, 1050}));
    EXPECT_EQ(VideoLadder::sizes.back(), (VideoLadder::Size{640, 400}));
    for (std::size_t i = 0; i < VideoLadder::sizes.size(); ++i) {
        const auto size = VideoLadder::sizes[i];
        // The 16 to 10 ratio checked without division: for 1680 by 1050 both sides are 16800.
        EXPECT_EQ(size.width * 10, size.height * 16) << i;
        // The first size has no predecessor; from the second on, widths must strictly fall.
        if (i > 0) {
            EXPECT_LT(size.width, VideoLadder::sizes[i - 1].width) << i;
        }
    }
}

TEST(VideoLadder, PointMaskBits) {
    // The low byte of the mask belongs to 60 frames per second and the high byte to 30, so the bit
    // is the size index, plus 8 at the half rate.
    EXPECT_EQ(VideoLadder::pointMaskBit(0, 60), 0);
    EXPECT_EQ(VideoLadder::pointMaskBit(7, 60), 7);
    EXPECT_EQ(VideoLadder::pointMaskBit(0, 30), 8);
    EXPECT_EQ(VideoLadder::pointMaskBit(7, 30), 15);

    // 0x0101 has bits 0 and 8 set, which is size 0 at both rates and no other size.
    EXPECT_TRUE(VideoLadder::pointMaskAllows(0x0101, 0, 60));
    EXPECT_TRUE(VideoLadder::pointMaskAllows(0x0101, 0, 30));
    EXPECT_FALSE(VideoLadder::pointMaskAllows(0x0101, 1, 60));
    for (std::uint8_t index = 0; index < 8; ++index) {
        for (const std::uint8_t rate : {VideoLadder::fullFrameRate, VideoLadder::halfFrameRate}) {
            // 0x8000 is bit 15 alone, so one of the 16 combinations passes: index 7 at 30.
            EXPECT_EQ(VideoLadder::pointMaskAllows(0x8000, index, rate), index == 7 && rate == 30)
                << int{index} << " at " << int{rate};
        }
    }
}

TEST(VideoLadder, InputsOffTheLadderAreRefusedNotShiftedOutOfRange) {
    // Index 8 at 60 would otherwise give bit 8, which stands for size 0 at 30.
    EXPECT_THROW(VideoLadder::pointMaskBit(8, 60), std::out_of_range);
    EXPECT_THROW(VideoLadder::pointMaskBit(0, 24), std::out_of_range);
    // The mask has all its bits set, so the refusal comes from the index or the rate. Unlike
    // pointMaskBit, this call answers false instead of throwing.
    EXPECT_FALSE(VideoLadder::pointMaskAllows(0xFFFF, 8, 60));
    EXPECT_FALSE(VideoLadder::pointMaskAllows(0xFFFF, 255, 30));
    EXPECT_FALSE(VideoLadder::pointMaskAllows(0xFFFF, 0, 0));
}

} // namespace
} // namespace orvane::transport
