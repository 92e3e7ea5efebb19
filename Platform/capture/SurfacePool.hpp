#pragma once

#include "Platform/video/PixelBuffer.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace orvane::platform {

// A capture stream's surfaces. A surface is held from the moment a frame is drawn into it until
// the last copy of that frame's pixel buffer is gone, so a frame the encoder still holds is never
// drawn over. Rows are padded to 64 bytes, as the platform's surfaces are. Make it with
// std::make_shared: released buffers find their pool through it.
class SurfacePool : public std::enable_shared_from_this<SurfacePool> {
public:
    // Surfaces in the heap, B,G,R,X or '420v' (each plane's rows padded; made video-range black).
    SurfacePool(int count, std::int32_t width, std::int32_t height,
                std::uint32_t pixelFormat = PixelBuffer::formatBgrx);

    // Zeroed memory of the given size for one surface, owned by the returned pointer.
    using Allocator = std::function<std::shared_ptr<std::uint8_t>(std::size_t bytes)>;
    // Surfaces in memory from `allocate` (such as segments a server writes into), with rows of
    // `bytesPerRow` (at least width × 4) where the memory's writer needs its own layout.
    SurfacePool(int count, std::int32_t width, std::int32_t height, std::int32_t bytesPerRow,
                const Allocator& allocate);

    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }
    std::uint32_t pixelFormat() const { return pixelFormat_; }
    // Of the first plane.
    std::int32_t bytesPerRow() const { return bytesPerRow_; }

    // A free surface as a pixel buffer that frees it again when released; none when all are held.
    // Any thread.
    std::optional<PixelBuffer> acquire();

private:
    std::int32_t width_;
    std::int32_t height_;
    std::int32_t bytesPerRow_ = 0;
    std::uint32_t pixelFormat_ = PixelBuffer::formatBgrx;
    // '420v': rows of the chroma plane, which follows the luma rows.
    std::int32_t chromaBytesPerRow_ = 0;
    std::vector<std::shared_ptr<std::uint8_t>> memory_;
    std::unique_ptr<std::atomic<bool>[]> held_;
};

} // namespace orvane::platform
