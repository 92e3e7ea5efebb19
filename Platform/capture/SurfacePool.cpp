/*
 * Keeps a fixed set of surfaces, allocated once, and lends them out as pixel buffers. Acquiring
 * claims the first slot whose flag in held_ is clear, and the release callback handed to the
 * buffer clears it again, possibly on another thread. The callback also owns the pool, so the
 * memory outlives the pool's creator while frames are in use.
 */
#include "Platform/capture/SurfacePool.hpp"

#include <cstring>
#include <stdexcept>

namespace orvane::platform {

namespace {

// The empty parentheses zero the memory, and the deleter matches new[].
std::shared_ptr<std::uint8_t> heapMemory(std::size_t bytes) {
    return {new std::uint8_t[bytes](), std::default_delete<std::uint8_t[]>()};
}

} // namespace

SurfacePool::SurfacePool(int count, std::int32_t width, std::int32_t height,
                         std::uint32_t pixelFormat)
    : width_(width)
    , height_(height)
    , pixelFormat_(pixelFormat)
    , memory_(static_cast<std::size_t>(count))
    , held_(std::make_unique<std::atomic<bool>[]>(static_cast<std::size_t>(count))) {
    // A buffer of the layout gives the rows, and the zeroed or black picture to start from.
    const auto layout = PixelBuffer::allocate(width, height, pixelFormat);
    bytesPerRow_ = layout.bytesPerRowOfPlane(0);
    chromaBytesPerRow_ = layout.bytesPerRowOfPlane(1);
    const auto lumaBytes =
        static_cast<std::size_t>(bytesPerRow_) * static_cast<std::size_t>(height);
    const auto chromaBytes = static_cast<std::size_t>(chromaBytesPerRow_) *
                             static_cast<std::size_t>(layout.heightOfPlane(1));
    for (auto& surface : memory_) {
        // One block holds both planes, luma first.
        surface = heapMemory(lumaBytes + chromaBytes);
        std::memcpy(surface.get(), layout.baseAddressOfPlane(0), lumaBytes);
        if (chromaBytes > 0) {
            std::memcpy(surface.get() + lumaBytes, layout.baseAddressOfPlane(1), chromaBytes);
        }
    }
}

// pixelFormat_ keeps its default here, so acquire hands these surfaces out as B,G,R,X.
SurfacePool::SurfacePool(int count, std::int32_t width, std::int32_t height,
                         std::int32_t bytesPerRow, const Allocator& allocate)
    : width_(width)
    , height_(height)
    , bytesPerRow_(bytesPerRow)
    , memory_(static_cast<std::size_t>(count))
    , held_(std::make_unique<std::atomic<bool>[]>(static_cast<std::size_t>(count))) {
    // Compared in 64 bits, since width * 4 can overflow 32.
    if (static_cast<std::int64_t>(bytesPerRow) < static_cast<std::int64_t>(width) * 4) {
        throw std::invalid_argument("surface rows are shorter than the picture");
    }
    for (auto& surface : memory_) {
        surface =
            allocate(static_cast<std::size_t>(bytesPerRow_) * static_cast<std::size_t>(height));
    }
}

std::optional<PixelBuffer> SurfacePool::acquire() {
    for (std::size_t slot = 0; slot < memory_.size(); ++slot) {
        bool expected = false;
        // Test and claim are one atomic step, so two threads cannot take the same slot.
        if (held_[slot].compare_exchange_strong(expected, true)) {
            auto release = [self = shared_from_this(), slot] { self->held_[slot].store(false); };
            auto* memory = memory_[slot].get();
            if (pixelFormat_ == PixelBuffer::format420v) {
                // The chroma plane starts right after the luma rows: 1080 rows of 1920 bytes put
                // it at offset 2,073,600.
                return PixelBuffer::adoptBiPlanar(
                    width_, height_, memory, bytesPerRow_,
                    memory + static_cast<std::ptrdiff_t>(bytesPerRow_) * height_,
                    chromaBytesPerRow_, std::move(release));
            }
            return PixelBuffer::adopt(width_, height_, bytesPerRow_, memory, std::move(release));
        }
    }
    return std::nullopt;
}

} // namespace orvane::platform
