#include "Platform/capture/SurfacePool.hpp"

#include <stdexcept>

namespace orvane::platform {

namespace {

std::shared_ptr<std::uint8_t> heapMemory(std::size_t bytes) {
    return {new std::uint8_t[bytes](), std::default_delete<std::uint8_t[]>()};
}

} // namespace

SurfacePool::SurfacePool(int count, std::int32_t width, std::int32_t height)
    : SurfacePool(count, width, height, (width * 4 + 63) / 64 * 64, heapMemory) {}

SurfacePool::SurfacePool(int count, std::int32_t width, std::int32_t height,
                         std::int32_t bytesPerRow, const Allocator& allocate)
    : width_(width)
    , height_(height)
    , bytesPerRow_(bytesPerRow)
    , memory_(static_cast<std::size_t>(count))
    , held_(std::make_unique<std::atomic<bool>[]>(static_cast<std::size_t>(count))) {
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
        if (held_[slot].compare_exchange_strong(expected, true)) {
            return PixelBuffer::adopt(
                width_, height_, bytesPerRow_, memory_[slot].get(),
                [self = shared_from_this(), slot] { self->held_[slot].store(false); });
        }
    }
    return std::nullopt;
}

} // namespace orvane::platform
