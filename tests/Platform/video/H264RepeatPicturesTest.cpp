// Which streams a picture of skipped macroblocks may repeat: the parameter sets of libx264's
// own streams. A repeat in a stream with more than one reference frame, or with an order of
// pictures of its own, would show the wrong picture later; such streams are not repeated. The
// repeats themselves are decoded in the session's tests.

#include "Platform/video/H264RepeatPictures.hpp"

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

} // namespace
} // namespace orvane::platform
