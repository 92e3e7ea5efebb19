// Which streams a picture of skipped macroblocks may repeat: the parameter sets of libx264's
// own streams. A repeat in a stream with more than one reference frame, or with an order of
// pictures of its own, would show the wrong picture later; such streams are not repeated. Which
// pictures a repeat may follow, and which of the encoder's cannot follow repeats. The repeats
// themselves are decoded in the session's tests.

#include "Platform/video/H264RepeatPictures.hpp"

#include "Platform/video/NalBits.hpp"

#include <gtest/gtest.h>

namespace orvane::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(H264RepeatPictures, OnlyStreamsWithOneReferenceAndFrameNumberOrderAreRepeated) {
    struct Case {
        const char* name;
        Bytes sps;
        Bytes pps;
        bool served;
    };
    // libx264 at 640×400 (40 × 25 macroblocks), ultrafast.
    const Case cases[] = {
        {"High, one reference, no B-frames",
         {0x67, 0x64, 0x00, 0x1f, 0xac, 0xb4, 0x05, 0x01, 0x9d, 0x08, 0x00, 0x00,
          0x03, 0x00, 0x08, 0x00, 0x00, 0x03, 0x03, 0xc4, 0x78, 0xc1, 0x95},
         {0x68, 0xce, 0x0f, 0xcb},
         true},
        {"two reference frames",
         {0x67, 0x42, 0xc0, 0x1f, 0xdb, 0x02, 0x80, 0xce, 0x84, 0x00, 0x00, 0x03,
          0x00, 0x04, 0x00, 0x00, 0x03, 0x01, 0xe2, 0x3c, 0x60, 0xcb, 0x80},
         {0x68, 0xca, 0x83, 0xf2},
         false},
        {"B-frames: picture order of its own",
         {0x67, 0x4d, 0x40, 0x1f, 0xf6, 0x05, 0x01, 0x9d, 0x08, 0x00, 0x00,
          0x03, 0x00, 0x08, 0x00, 0xf4, 0x24, 0x00, 0x78, 0xc1, 0x89, 0xc0},
         {0x68, 0xce, 0x0f, 0xc8},
         false},
        {"sets swapped", {0x68, 0xce, 0x0f, 0xcb}, {0x68, 0xce, 0x0f, 0xcb}, false},
        {"cut short", {0x67, 0x64, 0x00}, {0x68, 0xce}, false},
    };
    for (const auto& c : cases) {
        const auto stream = H264RepeatPictures::readStream(c.sps, c.pps);
        EXPECT_EQ(stream.has_value(), c.served) << c.name;
        if (stream) {
            EXPECT_EQ(stream->macroblocks, 1000u) << c.name;
            EXPECT_FALSE(stream->cabac) << c.name;
        }
        // Nothing to repeat before the stream's first picture, nor in a stream not served.
        H264RepeatPictures repeats;
        repeats.useParameterSets({c.sps, c.pps});
        EXPECT_FALSE(repeats.canRepeat()) << c.name;
    }
}

// libx264's High stream at 640×400 above.
const Bytes servedSps{0x67, 0x64, 0x00, 0x1f, 0xac, 0xb4, 0x05, 0x01, 0x9d, 0x08, 0x00, 0x00,
                      0x03, 0x00, 0x08, 0x00, 0x00, 0x03, 0x03, 0xc4, 0x78, 0xc1, 0x95};
const Bytes servedPps{0x68, 0xce, 0x0f, 0xcb};

// A picture of one slice as the encoder hands it on (4-byte length first), its header as far as
// the frame number: an IDR picture, a reference picture or one the decoder does not keep.
enum class Kind { idr, reference, nonReference };
Bytes picture(Kind kind, std::uint32_t frameNum) {
    const auto stream = H264RepeatPictures::readStream(servedSps, servedPps);
    nalbits::BitWriter header;
    header.ue(0);                         // first macroblock
    header.ue(kind == Kind::idr ? 7 : 5); // I or P
    header.ue(stream->ppsID);
    header.bits(frameNum, stream->log2MaxFrameNum);
    header.bits(0x5A5A5A, 24); // the rest of the slice, not read
    header.alignWithOne();
    Bytes unit{static_cast<std::uint8_t>(kind == Kind::idr         ? 0x65
                                         : kind == Kind::reference ? 0x41
                                                                   : 0x01)};
    nalbits::appendEscaped(unit, header.bytes());
    Bytes units(4 + unit.size());
    units[3] = static_cast<std::uint8_t>(unit.size());
    std::copy(unit.begin(), unit.end(), units.begin() + 4);
    return units;
}

TEST(H264RepeatPictures, ARepeatFollowsOnlyAReferencePicture) {
    // A repeat refers to the last reference picture: after one the decoder does not keep, it
    // would show the picture before that one.
    H264RepeatPictures repeats;
    repeats.useParameterSets({servedSps, servedPps});
    using Passage = RepeatPictures::Passage;
    auto units = picture(Kind::idr, 0);
    EXPECT_EQ(repeats.passEncoderPicture(units), Passage::followed);
    EXPECT_TRUE(repeats.canRepeat());
    units = picture(Kind::nonReference, 1);
    EXPECT_EQ(repeats.passEncoderPicture(units), Passage::followed);
    EXPECT_FALSE(repeats.canRepeat());
    units = picture(Kind::reference, 1);
    EXPECT_EQ(repeats.passEncoderPicture(units), Passage::followed);
    EXPECT_TRUE(repeats.canRepeat());
}

TEST(H264RepeatPictures, APictureThatCannotBeRenumberedAfterRepeatsIsBrokenUntilAnIdrPicture) {
    H264RepeatPictures repeats;
    repeats.useParameterSets({servedSps, servedPps});
    using Passage = RepeatPictures::Passage;
    // A slice whose header ends before its frame number cannot be read.
    const Bytes unreadable{0, 0, 0, 2, 0x41, 0x80};
    auto units = picture(Kind::idr, 0);
    ASSERT_EQ(repeats.passEncoderPicture(units), Passage::followed);
    // Without repeats since the IDR picture, its numbers are right as the encoder made them.
    units = unreadable;
    EXPECT_EQ(repeats.passEncoderPicture(units), Passage::unfollowed);
    EXPECT_FALSE(repeats.canRepeat());
    units = picture(Kind::reference, 2);
    EXPECT_EQ(repeats.passEncoderPicture(units), Passage::followed);
    ASSERT_TRUE(repeats.canRepeat());
    repeats.makeRepeat();
    // The repeat took frame number 3, which the encoder's next picture carries too.
    units = unreadable;
    EXPECT_EQ(repeats.passEncoderPicture(units), Passage::broken);
    EXPECT_FALSE(repeats.canRepeat());
    units = picture(Kind::reference, 4);
    EXPECT_EQ(repeats.passEncoderPicture(units), Passage::broken);
    EXPECT_FALSE(repeats.canRepeat());
    units = picture(Kind::idr, 0);
    EXPECT_EQ(repeats.passEncoderPicture(units), Passage::followed);
    EXPECT_TRUE(repeats.canRepeat());
}

} // namespace
} // namespace orvane::platform
