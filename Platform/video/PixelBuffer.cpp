/*
 * Holds a picture's pixels behind a shared, reference-counted block, so that copying a buffer
 * copies a pointer and not the picture. The factories check the layout first, throwing
 * std::invalid_argument for a bad one, then fill in a block whose plane pointers lead either into
 * its own memory or into the caller's. The accessors read that block and answer for an empty
 * buffer too, without throwing. Dropping the last copy destroys the block, which is when a lender
 * of memory gets its callback.
 */
#include "Platform/video/PixelBuffer.hpp"

#include <cstring>
#include <stdexcept>
#include <vector>

namespace orvane::platform {

// One block per picture. `data` points into `owned` for allocated pixels, so that vector must not
// be resized once the pointers are set; for adopted pixels `owned` stays empty. Copying is deleted
// because a second block would run the release callback a second time.
struct PixelBuffer::Storage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t format = formatBgrx;
    std::int32_t bytesPerRow[2] = {0, 0};
    std::uint8_t* data[2] = {nullptr, nullptr};
    std::vector<std::uint8_t> owned;
    std::function<void()> onRelease;

    Storage() = default;
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
    // The callback runs inside a destructor, so an exception leaving it would end the program.
    ~Storage() {
        if (onRelease) {
            onRelease();
        }
    }
};

namespace {

// Rounds up to a multiple of 64: 400 bytes become 448, and 448 stay 448. The argument is 64 bits
// wide so that a width times four does not overflow on the way in.
std::int32_t padded(std::int64_t bytes) {
    return static_cast<std::int32_t>((bytes + 63) / 64 * 64);
}

// An odd last column still needs a whole U,V pair: a width of 5 takes 3 pairs, 6 bytes.
std::int32_t chromaRowBytes(std::int32_t width) {
    return (width + 1) / 2 * 2;
}

// An odd last row gets a chroma row of its own: 5 rows of luma have 3 of chroma.
std::int32_t chromaRows(std::int32_t height) {
    return (height + 1) / 2;
}

} // namespace

PixelBuffer PixelBuffer::allocate(std::int32_t width, std::int32_t height,
                                  std::uint32_t pixelFormat) {
    if (width <= 0 || height <= 0) {
        throw std::invalid_argument("pixel buffer sides must be positive");
    }
    if (pixelFormat != formatBgrx && pixelFormat != format420v) {
        throw std::invalid_argument("pixel buffer format is not supported");
    }
    auto storage = std::make_shared<Storage>();
    storage->width = width;
    storage->height = height;
    storage->format = pixelFormat;
    if (pixelFormat == formatBgrx) {
        storage->bytesPerRow[0] = padded(static_cast<std::int64_t>(width) * 4);
        storage->owned.assign(static_cast<std::size_t>(storage->bytesPerRow[0]) *
                                  static_cast<std::size_t>(height),
                              0);
        storage->data[0] = storage->owned.data();
        return PixelBuffer(std::move(storage));
    }
    storage->bytesPerRow[0] = padded(width);
    storage->bytesPerRow[1] = padded(chromaRowBytes(width));
    const auto lumaBytes =
        static_cast<std::size_t>(storage->bytesPerRow[0]) * static_cast<std::size_t>(height);
    const auto chromaBytes = static_cast<std::size_t>(storage->bytesPerRow[1]) *
                             static_cast<std::size_t>(chromaRows(height));
    // Video-range black: luma 16, chroma at the middle.
    storage->owned.resize(lumaBytes + chromaBytes);
    std::memset(storage->owned.data(), 16, lumaBytes);
    std::memset(storage->owned.data() + lumaBytes, 128, chromaBytes);
    storage->data[0] = storage->owned.data();
    storage->data[1] = storage->owned.data() + lumaBytes;
    return PixelBuffer(std::move(storage));
}

PixelBuffer PixelBuffer::adopt(std::int32_t width, std::int32_t height, std::int32_t bytesPerRow,
                               std::uint8_t* data, std::function<void()> onRelease) {
    // A throw here comes before the callback is taken over, so it does not run and the memory
    // remains the caller's to release. Only the row length can be checked; `data` must hold
    // bytesPerRow × height bytes. The format keeps the block's default, B,G,R,X.
    if (width <= 0 || height <= 0 || data == nullptr ||
        static_cast<std::int64_t>(bytesPerRow) < static_cast<std::int64_t>(width) * 4) {
        throw std::invalid_argument("pixel buffer layout is not valid");
    }
    auto storage = std::make_shared<Storage>();
    storage->width = width;
    storage->height = height;
    storage->bytesPerRow[0] = bytesPerRow;
    storage->data[0] = data;
    storage->onRelease = std::move(onRelease);
    return PixelBuffer(std::move(storage));
}

PixelBuffer PixelBuffer::adoptBiPlanar(std::int32_t width, std::int32_t height, std::uint8_t* luma,
                                       std::int32_t lumaBytesPerRow, std::uint8_t* chroma,
                                       std::int32_t chromaBytesPerRow,
                                       std::function<void()> onRelease) {
    // The chroma row is measured in whole pairs, so at an odd width it needs one byte more than
    // the luma row: 6 against 5.
    if (width <= 0 || height <= 0 || luma == nullptr || chroma == nullptr ||
        lumaBytesPerRow < width || chromaBytesPerRow < chromaRowBytes(width)) {
        throw std::invalid_argument("pixel buffer layout is not valid");
    }
    auto storage = std::make_shared<Storage>();
    storage->width = width;
    storage->height = height;
    storage->format = format420v;
    storage->bytesPerRow[0] = lumaBytesPerRow;
    storage->bytesPerRow[1] = chromaBytesPerRow;
    storage->data[0] = luma;
    storage->data[1] = chroma;
    storage->onRelease = std::move(onRelease);
    return PixelBuffer(std::move(storage));
}

std::int32_t PixelBuffer::width() const noexcept {
    return storage_ ? storage_->width : 0;
}
std::int32_t PixelBuffer::height() const noexcept {
    return storage_ ? storage_->height : 0;
}
// An empty buffer answers B,G,R,X as well, so the format alone does not tell that there are
// pixels.
std::uint32_t PixelBuffer::pixelFormat() const noexcept {
    return storage_ ? storage_->format : formatBgrx;
}
int PixelBuffer::planeCount() const noexcept {
    if (!storage_) {
        return 0;
    }
    return storage_->format == format420v ? 2 : 1;
}
// An empty buffer has a plane count of 0, so the range check also keeps the null block from being
// read; the two plane accessors below rely on the same.
std::int32_t PixelBuffer::bytesPerRowOfPlane(int plane) const noexcept {
    return plane >= 0 && plane < planeCount() ? storage_->bytesPerRow[plane] : 0;
}
std::int32_t PixelBuffer::heightOfPlane(int plane) const noexcept {
    if (plane < 0 || plane >= planeCount()) {
        return 0;
    }
    return plane == 0 ? storage_->height : chromaRows(storage_->height);
}
// Const covers the handle and not the pixels: what is written through this pointer shows in every
// copy of the buffer.
std::uint8_t* PixelBuffer::mutableBaseAddressOfPlane(int plane) const noexcept {
    return plane >= 0 && plane < planeCount() ? storage_->data[plane] : nullptr;
}

} // namespace orvane::platform
