#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace orvane::platform {

// One captured picture in one of two layouts:
//  - B,G,R,X: 32 bits per pixel (the X server's and libyuv's "ARGB" layout; the fourth byte is
//    ignored), one plane.
//  - '420v': 8-bit 4:2:0 bi-planar in video range (NV12): a luma plane of width × height bytes,
//    then a plane of interleaved U,V pairs, one pair per 2×2 pixels, of (width + 1) / 2 pairs
//    by (height + 1) / 2 rows. Each plane has its own bytes per row.
// Copies share the pixels, so a frame can be handed from capture to the encoder without
// copying. Whoever owns the memory (a buffer pool, a shared-memory segment) learns when the last
// copy is gone through the release callback, which runs once, on the thread that drops that
// copy.
class PixelBuffer {
public:
    // Four-character codes of the layouts, as capture reports a frame's pixel format.
    static constexpr std::uint32_t formatBgrx = 'B' << 24 | 'G' << 16 | 'R' << 8 | 'X';
    static constexpr std::uint32_t format420v = '4' << 24 | '2' << 16 | '0' << 8 | 'v';

    // An empty buffer: no pixels, 0×0.
    PixelBuffer() = default;

    // New pixels owned by the buffer, B,G,R,X zeroed or '420v' black; rows are padded to a
    // multiple of 64 bytes. Width and height must be positive; the format one of the above.
    static PixelBuffer allocate(std::int32_t width, std::int32_t height,
                                std::uint32_t pixelFormat = formatBgrx);

    // B,G,R,X pixels owned by someone else. `onRelease` (may be empty) runs when the last copy
    // is dropped; until then `data` must stay valid. `bytesPerRow` must be at least width × 4.
    static PixelBuffer adopt(std::int32_t width, std::int32_t height, std::int32_t bytesPerRow,
                             std::uint8_t* data, std::function<void()> onRelease);

    // '420v' planes owned by someone else, as adopt(). The luma rows must hold at least width
    // bytes, the chroma rows at least (width + 1) / 2 × 2.
    static PixelBuffer adoptBiPlanar(std::int32_t width, std::int32_t height, std::uint8_t* luma,
                                     std::int32_t lumaBytesPerRow, std::uint8_t* chroma,
                                     std::int32_t chromaBytesPerRow,
                                     std::function<void()> onRelease);

    bool empty() const noexcept { return !storage_; }
    std::int32_t width() const noexcept;
    std::int32_t height() const noexcept;
    std::uint32_t pixelFormat() const noexcept;
    bool isPlanar() const noexcept { return pixelFormat() == format420v; }
    // 1 for B,G,R,X, 2 for '420v', 0 when empty.
    int planeCount() const noexcept;

    // The first (or only) plane.
    std::int32_t bytesPerRow() const noexcept { return bytesPerRowOfPlane(0); }
    const std::uint8_t* baseAddress() const noexcept { return baseAddressOfPlane(0); }
    // For the producer that fills the picture before handing it on.
    std::uint8_t* mutableBaseAddress() const noexcept { return mutableBaseAddressOfPlane(0); }

    // Plane 0 is the picture (B,G,R,X) or its luma ('420v'); plane 1 the '420v' chroma. Null and
    // 0 for a plane the buffer does not have.
    std::int32_t bytesPerRowOfPlane(int plane) const noexcept;
    std::int32_t heightOfPlane(int plane) const noexcept;
    const std::uint8_t* baseAddressOfPlane(int plane) const noexcept {
        return mutableBaseAddressOfPlane(plane);
    }
    std::uint8_t* mutableBaseAddressOfPlane(int plane) const noexcept;

    // True when both refer to the same pixels.
    bool sharesPixelsWith(const PixelBuffer& other) const noexcept {
        return storage_ == other.storage_;
    }

private:
    struct Storage;
    explicit PixelBuffer(std::shared_ptr<Storage> storage)
        : storage_(std::move(storage)) {}
    std::shared_ptr<Storage> storage_;
};

} // namespace orvane::platform
