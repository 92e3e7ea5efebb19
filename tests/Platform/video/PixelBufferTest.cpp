// Pixel buffers: layout, shared pixels and the release notice a buffer pool relies on.

#include "Platform/video/PixelBuffer.hpp"

#include "Platform/video/SampleBuffer.hpp"

#include <gtest/gtest.h>
#include <stdexcept>

namespace orvane::platform {
namespace {

// Checks how pixel buffers lay out and own their memory, and how encoded samples are read back.
// Allocated buffers get padded rows, while adopted ones keep the caller's rows and run a release
// callback once no copy is left. Bad sizes, rows or formats throw. The last test turns to block
// buffers stored in several runs and to parameter sets, where a failed read shows in a status or a
// null pointer instead of an exception.
TEST(PixelBuffer, AllocatesPaddedZeroedRows) {
    auto buffer = PixelBuffer::allocate(641, 3);
    EXPECT_EQ(buffer.width(), 641);
    EXPECT_EQ(buffer.height(), 3);
    EXPECT_EQ(buffer.bytesPerRow(), 2624); // 2564 rounded up to 64
    EXPECT_EQ(buffer.pixelFormat(), PixelBuffer::formatBgrx);
    // This byte, at offset 7871, lies in the padding, since the pixels end 2564 bytes into each
    // row. The padding is therefore zeroed too.
    EXPECT_EQ(buffer.baseAddress()[2624 * 3 - 1], 0);
    EXPECT_THROW(PixelBuffer::allocate(0, 10), std::invalid_argument);
    EXPECT_TRUE(PixelBuffer().empty());
}

TEST(PixelBuffer, TellsTheOwnerOnceWhenTheLastCopyIsGone) {
    // Sixteen pixels of 4 bytes make 64-byte rows, so two rows fill these 128 bytes exactly.
    std::vector<std::uint8_t> memory(16 * 2 * 4);
    int released = 0;
    auto buffer = PixelBuffer::adopt(16, 2, 64, memory.data(), [&] { ++released; });
    auto copy = buffer;
    EXPECT_TRUE(copy.sharesPixelsWith(buffer));
    EXPECT_EQ(copy.baseAddress(), memory.data());
    // Dropping one handle gives up only its share. The other copy still uses the memory, so the
    // owner must not hear of it yet.
    buffer = PixelBuffer();
    EXPECT_EQ(released, 0);
    copy = PixelBuffer();
    EXPECT_EQ(released, 1);

    // One byte short of the 64 that 16 pixels need.
    EXPECT_THROW(PixelBuffer::adopt(16, 2, 63, memory.data(), nullptr), std::invalid_argument);
    EXPECT_THROW(PixelBuffer::adopt(16, 2, 64, nullptr, nullptr), std::invalid_argument);
}

// '420v': a full luma plane, then interleaved chroma pairs at half the size, rounded up.
TEST(PixelBuffer, LaysOutBiPlanarPicturesWithTheirOwnRows) {
    auto buffer = PixelBuffer::allocate(641, 3, PixelBuffer::format420v);
    EXPECT_EQ(buffer.pixelFormat(), PixelBuffer::format420v);
    EXPECT_TRUE(buffer.isPlanar());
    EXPECT_EQ(buffer.planeCount(), 2);
    EXPECT_EQ(buffer.bytesPerRowOfPlane(0), 704); // 641 rounded up to 64
    EXPECT_EQ(buffer.bytesPerRowOfPlane(1), 704); // 321 pairs of 2 bytes
    EXPECT_EQ(buffer.heightOfPlane(0), 3);
    EXPECT_EQ(buffer.heightOfPlane(1), 2);
    EXPECT_EQ(buffer.baseAddress(), buffer.baseAddressOfPlane(0));
    // Black in video range, to the last byte of each plane.
    EXPECT_EQ(buffer.baseAddressOfPlane(0)[704 * 3 - 1], 16);
    EXPECT_EQ(buffer.baseAddressOfPlane(1)[0], 128);
    EXPECT_EQ(buffer.baseAddressOfPlane(1)[704 * 2 - 1], 128);
    // An index past the last plane gives null and does not throw.
    EXPECT_EQ(buffer.baseAddressOfPlane(2), nullptr);
    // The first character goes in the highest byte. A code with no known layout is refused, not
    // treated as BGRX.
    constexpr std::uint32_t unknownFormat = 'y' << 24 | '4' << 16 | '2' << 8 | '0';
    EXPECT_THROW(PixelBuffer::allocate(16, 16, unknownFormat), std::invalid_argument);

    const auto bgrx = PixelBuffer::allocate(16, 2);
    EXPECT_EQ(bgrx.planeCount(), 1);
    EXPECT_FALSE(bgrx.isPlanar());
    EXPECT_EQ(bgrx.baseAddressOfPlane(1), nullptr);
    EXPECT_EQ(bgrx.bytesPerRowOfPlane(1), 0);
}

TEST(PixelBuffer, AdoptsBiPlanarMemoryAndChecksItsRows) {
    // Rows here are tight, without the rounding to 64 that allocate applies: five luma bytes, and
    // three chroma pairs of 2 bytes over two rows.
    std::vector<std::uint8_t> luma(5 * 3);
    std::vector<std::uint8_t> chroma(6 * 2);
    int released = 0;
    auto buffer =
        PixelBuffer::adoptBiPlanar(5, 3, luma.data(), 5, chroma.data(), 6, [&] { ++released; });
    EXPECT_EQ(buffer.pixelFormat(), PixelBuffer::format420v);
    EXPECT_EQ(buffer.baseAddressOfPlane(1), chroma.data());
    EXPECT_EQ(buffer.bytesPerRowOfPlane(1), 6);
    buffer = PixelBuffer();
    EXPECT_EQ(released, 1);

    // An odd width still needs a whole pair for its last column.
    EXPECT_THROW(PixelBuffer::adoptBiPlanar(5, 3, luma.data(), 5, chroma.data(), 5, nullptr),
                 std::invalid_argument);
    // Luma rows of 4 bytes cannot hold five columns.
    EXPECT_THROW(PixelBuffer::adoptBiPlanar(5, 3, luma.data(), 4, chroma.data(), 6, nullptr),
                 std::invalid_argument);
    EXPECT_THROW(PixelBuffer::adoptBiPlanar(5, 3, luma.data(), 5, nullptr, 6, nullptr),
                 std::invalid_argument);
}

TEST(SampleBufferReading, BlockBufferRunsAndParameterSetReads) {
    // The empty run in the middle takes up no offsets: 0 and 1 fall in the first run, 2 to 4 in
    // the last.
    BlockBuffer block(std::vector<std::vector<std::uint8_t>>{{1, 2}, {}, {3, 4, 5}});
    EXPECT_EQ(block.dataLength(), 5u);
    auto first = block.dataPointer(0);
    EXPECT_EQ(first.status, compressionSuccess);
    EXPECT_EQ(first.lengthAtOffset, 2u); // only the first run is contiguous
    EXPECT_EQ(first.totalLength, 5u);
    EXPECT_EQ(block.dataPointer(3).pointer[0], 4);
    // An offset equal to the length is already past the last byte.
    EXPECT_EQ(block.dataPointer(5).pointer, nullptr);
    std::vector<std::uint8_t> gathered(4);
    // The destination's size sets how much is copied, here four bytes across the border between
    // runs.
    EXPECT_EQ(block.copyDataBytes(1, gathered), compressionSuccess);
    EXPECT_EQ(gathered, (std::vector<std::uint8_t>{2, 3, 4, 5}));
    // Only three bytes remain from offset 2, so a request for four fails instead of being cut
    // short.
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
    // A failing status overrides the stored sets, so even index 0, which exists, gives no pointer.
    format.parameterSetStatus = -1;
    EXPECT_EQ(format.parameterSetAtIndex(0).status, -1);
    EXPECT_EQ(format.parameterSetAtIndex(0).pointer, nullptr);
}

} // namespace
} // namespace orvane::platform
