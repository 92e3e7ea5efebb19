#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace orvane::platform {

// One captured picture: 32 bits per pixel in the byte order B, G, R, X (the X server's and
// libyuv's "ARGB" layout; the fourth byte is ignored). Copies share the pixels, so a frame can
// be handed from capture to the encoder without copying. Whoever owns the memory (a buffer
// pool, a shared-memory segment) learns when the last copy is gone through the release
// callback, which runs once, on the thread that drops that copy.
class PixelBuffer {
public:
    // Four-character code of the layout, as capture reports a frame's pixel format.
    static constexpr std::uint32_t formatBgrx = 'B' << 24 | 'G' << 16 | 'R' << 8 | 'X';

    // An empty buffer: no pixels, 0×0.
    PixelBuffer() = default;

    // New zeroed pixels owned by the buffer; rows are padded to a multiple of 64 bytes.
    // Width and height must be positive.
    static PixelBuffer allocate(std::int32_t width, std::int32_t height);

    // Pixels owned by someone else. `onRelease` (may be empty) runs when the last copy is
    // dropped; until then `data` must stay valid. `bytesPerRow` must be at least width × 4.
    static PixelBuffer adopt(std::int32_t width, std::int32_t height, std::int32_t bytesPerRow,
                             std::uint8_t* data, std::function<void()> onRelease);

    bool empty() const noexcept { return !storage_; }
    std::int32_t width() const noexcept;
    std::int32_t height() const noexcept;
    std::int32_t bytesPerRow() const noexcept;
    std::uint32_t pixelFormat() const noexcept { return formatBgrx; }

    const std::uint8_t* baseAddress() const noexcept;
    // For the producer that fills the picture before handing it on.
    std::uint8_t* mutableBaseAddress() const noexcept;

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
