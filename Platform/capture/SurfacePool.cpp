#include "Platform/capture/SurfacePool.hpp"

namespace orvane::platform {

SurfacePool::SurfacePool(int count, std::int32_t width, std::int32_t height)
    : width_(width)
    , height_(height)
    , bytesPerRow_((width * 4 + 63) / 64 * 64)
    , memory_(static_cast<std::size_t>(count))
    , held_(std::make_unique<std::atomic<bool>[]>(static_cast<std::size_t>(count))) {
    for (auto& surface : memory_) {
        surface.resize(static_cast<std::size_t>(bytesPerRow_) * static_cast<std::size_t>(height));
    }
}

std::optional<PixelBuffer> SurfacePool::acquire() {
    for (std::size_t slot = 0; slot < memory_.size(); ++slot) {
        bool expected = false;
        if (held_[slot].compare_exchange_strong(expected, true)) {
            return PixelBuffer::adopt(
                width_, height_, bytesPerRow_, memory_[slot].data(),
                [self = shared_from_this(), slot] { self->held_[slot].store(false); });
        }
    }
    return std::nullopt;
}

} // namespace orvane::platform
