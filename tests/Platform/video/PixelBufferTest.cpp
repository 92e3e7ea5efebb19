// Pixel buffers: layout, shared pixels and the release notice a buffer pool relies on.

#include "Platform/video/PixelBuffer.hpp"

#include "Platform/video/SampleBuffer.hpp"

#include <gtest/gtest.h>
#include <stdexcept>

namespace orvane::platform {
namespace {

TEST(PixelBuffer, AllocatesPaddedZeroedRows) {
    auto buffer = PixelBuffer::allocate(641, 3);
    EXPECT_EQ(buffer.width(), 641);
    EXPECT_EQ(buffer.height(), 3);
    EXPECT_EQ(buffer.bytesPerRow(), 2624); // 2564 rounded up to 64
    EXPECT_EQ(buffer.pixelFormat(), PixelBuffer::formatBgrx);
    EXPECT_EQ(buffer.baseAddress()[2624 * 3 - 1], 0);
    EXPECT_THROW(PixelBuffer::allocate(0, 10), std::invalid_argument);
    EXPECT_TRUE(PixelBuffer().empty());
}

TEST(PixelBuffer, TellsTheOwnerOnceWhenTheLastCopyIsGone) {
    std::vector<std::uint8_t> memory(16 * 2 * 4);
    int released = 0;
    auto buffer = PixelBuffer::adopt(16, 2, 64, memory.data(), [&] { ++released; });
    auto copy = buffer;
    EXPECT_TRUE(copy.sharesPixelsWith(buffer));
    EXPECT_EQ(copy.baseAddress(), memory.data());
    buffer = PixelBuffer();
    EXPECT_EQ(released, 0);
    copy = PixelBuffer();
    EXPECT_EQ(released, 1);

    EXPECT_THROW(PixelBuffer::adopt(16, 2, 63, memory.data(), nullptr), std::invalid_argument);
    EXPECT_THROW(PixelBuffer::adopt(16, 2, 64, nullptr, nullptr), std::invalid_argument);
}

TEST(SampleBufferReading, BlockBufferRunsAndParameterSetReads) {
    BlockBuffer block(std::vector<std::vector<std::uint8_t>>{{1, 2}, {}, {3, 4, 5}});
    EXPECT_EQ(block.dataLength(), 5u);
    auto first = block.dataPointer(0);
    EXPECT_EQ(first.status, compressionSuccess);
    EXPECT_EQ(first.lengthAtOffset, 2u); // only the first run is contiguous
    EXPECT_EQ(first.totalLength, 5u);
    EXPECT_EQ(block.dataPointer(3).pointer[0], 4);
    EXPECT_EQ(block.dataPointer(5).pointer, nullptr);
    std::vector<std::uint8_t> gathered(4);
    EXPECT_EQ(block.copyDataBytes(1, gathered), compressionSuccess);
    EXPECT_EQ(gathered, (std::vector<std::uint8_t>{2, 3, 4, 5}));
    EXPECT_NE(block.copyDataBytes(2, gathered), compressionSuccess);

    FormatDescription format;
    format.parameterSets = {{0x67, 1}, {0x68, 2}};
    auto set = format.parameterSetAtIndex(1);
    EXPECT_EQ(set.status, compressionSuccess);
    EXPECT_EQ(set.count, 2u);
    EXPECT_EQ(set.nalUnitHeaderLength, 4);
    EXPECT_EQ(set.size, 2u);
    EXPECT_EQ(set.pointer[0], 0x68);
    EXPECT_NE(format.parameterSetAtIndex(2).status, compressionSuccess);
    format.parameterSetStatus = -1;
    EXPECT_EQ(format.parameterSetAtIndex(0).status, -1);
    EXPECT_EQ(format.parameterSetAtIndex(0).pointer, nullptr);
}

} // namespace
} // namespace orvane::platform
