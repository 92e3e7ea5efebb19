#include "Platform/video/PixelBuffer.hpp"

#include <stdexcept>
#include <vector>

namespace orvane::platform {

struct PixelBuffer::Storage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t bytesPerRow = 0;
    std::uint8_t* data = nullptr;
    std::vector<std::uint8_t> owned;
    std::function<void()> onRelease;

    Storage() = default;
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
    ~Storage() {
        if (onRelease) {
            onRelease();
        }
    }
};

PixelBuffer PixelBuffer::allocate(std::int32_t width, std::int32_t height) {
    if (width <= 0 || height <= 0) {
        throw std::invalid_argument("pixel buffer sides must be positive");
    }
    auto storage = std::make_shared<Storage>();
    storage->width = width;
    storage->height = height;
    storage->bytesPerRow = (width * 4 + 63) / 64 * 64;
    storage->owned.assign(
        static_cast<std::size_t>(storage->bytesPerRow) * static_cast<std::size_t>(height), 0);
    storage->data = storage->owned.data();
    return PixelBuffer(std::move(storage));
}

PixelBuffer PixelBuffer::adopt(std::int32_t width, std::int32_t height, std::int32_t bytesPerRow,
                               std::uint8_t* data, std::function<void()> onRelease) {
    if (width <= 0 || height <= 0 || data == nullptr ||
        static_cast<std::int64_t>(bytesPerRow) < static_cast<std::int64_t>(width) * 4) {
        throw std::invalid_argument("pixel buffer layout is not valid");
    }
    auto storage = std::make_shared<Storage>();
    storage->width = width;
    storage->height = height;
    storage->bytesPerRow = bytesPerRow;
    storage->data = data;
    storage->onRelease = std::move(onRelease);
    return PixelBuffer(std::move(storage));
}

std::int32_t PixelBuffer::width() const noexcept {
    return storage_ ? storage_->width : 0;
}
std::int32_t PixelBuffer::height() const noexcept {
    return storage_ ? storage_->height : 0;
}
std::int32_t PixelBuffer::bytesPerRow() const noexcept {
    return storage_ ? storage_->bytesPerRow : 0;
}
const std::uint8_t* PixelBuffer::baseAddress() const noexcept {
    return storage_ ? storage_->data : nullptr;
}
std::uint8_t* PixelBuffer::mutableBaseAddress() const noexcept {
    return storage_ ? storage_->data : nullptr;
}

} // namespace orvane::platform
