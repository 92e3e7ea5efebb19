/*
 * Checks the BGRX to I420 and NV12 conversions byte for byte against single libyuv calls on the
 * same picture. Seeded noise goes once through the reference and once through the conversions
 * under test, each filling its own set of planes, and the two sets are compared whole. The same
 * comparison then runs on several threads at once, and an empty picture must be refused.
 */
#include "Platform/video/BgrxConversion.hpp"

#include <cstring>
#include <gtest/gtest.h>
#include <libyuv/convert_from_argb.h>
#include <random>
#include <thread>
#include <vector>

namespace orvane::platform {
namespace {

// The same seed and size give the same picture, so a failure can be reproduced. Whole rows are
// filled up to bytesPerRow, any padding and the fourth byte of each pixel included.
PixelBuffer noise(std::int32_t width, std::int32_t height, unsigned seed) {
    auto picture = PixelBuffer::allocate(width, height);
    std::mt19937 random(seed);
    auto* pixels = picture.mutableBaseAddress();
    for (std::size_t i = 0; i < std::size_t(picture.bytesPerRow()) * std::size_t(height); i += 4) {
        const auto word = static_cast<std::uint32_t>(random());
        std::memcpy(pixels + i, &word, 4);
    }
    return picture;
}

// Planes with rows longer than the picture's, as an encoder's frame has them.
struct Planes {
    // Sizes round up for odd pictures: 7×1 gives a chroma stride of 4 + 16 = 20 and one chroma
    // row. An interleaved row then needs 8 bytes, which the stride of 39 holds.
    Planes(std::int32_t width, std::int32_t height)
        : yStride(width + 32)
        , chromaStride((width + 1) / 2 + 16)
        , chromaRows((height + 1) / 2)
        , y(std::size_t(yStride) * std::size_t(height))
        , u(std::size_t(chromaStride) * std::size_t(chromaRows))
        , v(u.size())
        , uv(std::size_t(yStride) * std::size_t(chromaRows)) {}
    // Compares the row padding too. It starts as zeros in both sets, so a conversion that writes
    // past a row's end shows up as a difference.
    bool operator==(const Planes&) const = default;

    // The strides and chromaRows must stay declared before the vectors: members are initialized in
    // declaration order, and the vector sizes are computed from them.
    int yStride;
    int chromaStride;
    int chromaRows;
    std::vector<std::uint8_t> y;
    std::vector<std::uint8_t> u;
    std::vector<std::uint8_t> v;
    std::vector<std::uint8_t> uv;
};

// libyuv's conversion of the whole picture in one call.
Planes reference(const PixelBuffer& picture) {
    Planes planes(picture.width(), picture.height());
    libyuv::ARGBToI420(picture.baseAddress(), picture.bytesPerRow(), planes.y.data(),
                       planes.yStride, planes.u.data(), planes.chromaStride, planes.v.data(),
                       planes.chromaStride, picture.width(), picture.height());
    libyuv::ARGBToNV12(picture.baseAddress(), picture.bytesPerRow(), planes.y.data(),
                       planes.yStride, planes.uv.data(), planes.yStride, picture.width(),
                       picture.height());
    return planes;
}

Planes converted(const PixelBuffer& picture) {
    Planes planes(picture.width(), picture.height());
    EXPECT_TRUE(convertBgrxToI420(picture, {planes.y.data(), planes.yStride},
                                  {planes.u.data(), planes.chromaStride},
                                  {planes.v.data(), planes.chromaStride}));
    // NV12 luma gets a buffer of its own, so that it is checked against the I420 luma instead of
    // overwriting it.
    std::vector<std::uint8_t> nv12Luma(planes.y.size());
    EXPECT_TRUE(convertBgrxToNv12(picture, {nv12Luma.data(), planes.yStride},
                                  {planes.uv.data(), planes.yStride}));
    EXPECT_EQ(nv12Luma, planes.y);
    return planes;
}

// Converting in bands must not show: every chroma row comes from its own two picture rows,
// also where a band ends and on an odd last row.
TEST(BgrxConversion, MatchesOneConversionOfTheWholePicture) {
    struct Size {
        std::int32_t width;
        std::int32_t height;
    };
    for (const auto size :
         {Size{2560, 1600}, Size{641, 1001}, Size{333, 517}, Size{64, 100}, Size{7, 1}}) {
        SCOPED_TRACE(std::to_string(size.width) + "×" + std::to_string(size.height));
        const auto picture = noise(size.width, size.height, 7);
        EXPECT_TRUE(converted(picture) == reference(picture));
    }
}

TEST(BgrxConversion, PicturesConvertedAtOnceFromSeveralThreadsStayApart) {
    std::vector<PixelBuffer> pictures;
    std::vector<Planes> expected;
    for (unsigned seed = 0; seed < 4; ++seed) {
        pictures.push_back(noise(1280, 800, seed));
        expected.push_back(reference(pictures.back()));
    }
    // Each thread writes only its own element, so no lock is needed; the counts are read after the
    // joins.
    std::vector<int> mismatches(pictures.size());
    std::vector<std::thread> threads;
    for (std::size_t index = 0; index < pictures.size(); ++index) {
        threads.emplace_back([&, index] {
            for (int round = 0; round < 10; ++round) {
                mismatches[index] += converted(pictures[index]) == expected[index] ? 0 : 1;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches, std::vector<int>(pictures.size(), 0));
}

TEST(BgrxConversion, RefusesAnEmptyPicture) {
    std::vector<std::uint8_t> plane(16);
    EXPECT_FALSE(convertBgrxToI420({}, {plane.data(), 4}, {plane.data(), 2}, {plane.data(), 2}));
    EXPECT_FALSE(convertBgrxToNv12({}, {plane.data(), 4}, {plane.data(), 4}));
}

} // namespace
} // namespace orvane::platform
