#pragma once

// Copies a rectangle of an X server's root window into memory: with MIT-SHM into a shared
// segment (one copy by the server, about a memcpy of the picture), with a plain GetImage when
// the server offers no MIT-SHM (a remote display). Pixels are B,G,R,X. One thread at a time.
//
// Surfaces made by makeSurface are segments the server writes into directly, so a frame
// grabbed into one at its own size costs the server's copy and nothing more. A '420v' surface
// is filled band by band: the server writes the next band into one of two small segments while
// the last one is converted, still in the cache, so the picture is never read cold.

#include "Platform/displays/X11Connection.hpp"
#include "Platform/video/PixelBuffer.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace orvane::platform {

struct GrabRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const GrabRect&) const = default;
};

// Rows [firstRow, firstRow + rows) of a B,G,R,X picture at the surface's size, held at
// `pixels` (row firstRow first).
struct BgrxBand {
    std::uint8_t* pixels = nullptr;
    std::int32_t bytesPerRow = 0;
    std::int32_t width = 0;
    std::int32_t firstRow = 0;
    std::int32_t rows = 0;
};

class X11ScreenGrabber {
public:
    // Draws over the grabbed picture (the cursor), band by band, before a '420v' surface is
    // converted from it.
    using BandPainter = std::function<void(const BgrxBand&)>;

    explicit X11ScreenGrabber(const X11Connection& connection);
    ~X11ScreenGrabber();
    X11ScreenGrabber(const X11ScreenGrabber&) = delete;
    X11ScreenGrabber& operator=(const X11ScreenGrabber&) = delete;

    bool usesSharedMemory() const { return useShm_; }

    // Grabs the rectangle; false when the server refuses (outside the screen, connection
    // lost). The pixels stay valid until the next grab.
    bool grab(GrabRect rect);
    const std::uint8_t* pixels() const { return last_; }
    std::int32_t bytesPerRow() const { return rect_.width * 4; }
    GrabRect rect() const { return rect_; }

    // Zeroed memory for a surface of `bytes`: a segment attached to the server when it offers
    // MIT-SHM, else (or when the system refuses a segment) ordinary memory. It may outlive the
    // grabber; the server lets go of it when the grabber or its connection goes.
    std::shared_ptr<std::uint8_t> makeSurface(std::size_t bytes);

    // Grabs the rectangle into `surface`, scaled to the surface's size when the sizes differ,
    // `paint` (may be empty) drawing over it. A B,G,R,X surface that is one of makeSurface's
    // with rows of exactly width × 4 bytes and needs no scaling is written by the server
    // directly. A '420v' surface of the rectangle's size is grabbed in bands when the server
    // offers MIT-SHM. Otherwise the picture goes through grab(). False when the server refuses.
    bool grabInto(GrabRect rect, const PixelBuffer& surface, const BandPainter& paint = {});

    // Rows per band of a '420v' grab: even, at least 2.
    void setBandRows(std::int32_t rows);
    std::int32_t bandRows() const { return bandRows_; }

private:
    struct Segment {
        std::uint32_t id = 0;
        std::uint8_t* address = nullptr;
        std::size_t bytes = 0;
    };
    // Maps a segment into this process and attaches it to the server; id 0 on failure.
    Segment attachSegment(std::size_t bytes);
    bool ensureSegment(std::size_t bytes);
    void releaseSegment();
    const Segment* surfaceSegment(const std::uint8_t* address, std::size_t bytes);
    bool grabBgrxInto(GrabRect rect, const PixelBuffer& surface);
    bool grabBandsInto(GrabRect rect, const PixelBuffer& surface, const BandPainter& paint);
    bool grabWholeInto(GrabRect rect, const PixelBuffer& surface, const BandPainter& paint);

    const X11Connection& connection_;
    bool useShm_ = false;
    GrabRect rect_;
    // MIT-SHM segment of grab().
    Segment own_;
    // Plain GetImage.
    std::vector<std::uint8_t> copy_;
    std::uint8_t* last_ = nullptr;
    // The two band segments of a '420v' grab.
    // 1.3 MB per band of a 2560-pixel row: fewer round trips to the server, still in the
    // cache when converted. Converted on this thread: the shared helpers only added their
    // wake-up time to each band.
    std::int32_t bandRows_ = 128;
    Segment bands_[2];
    // A scaled picture on its way to a '420v' surface.
    std::vector<std::uint8_t> scaled_;
    // Segments of makeSurface; an entry whose memory is gone is never used again.
    struct SurfaceEntry {
        Segment segment;
        std::weak_ptr<std::uint8_t> memory;
    };
    std::vector<SurfaceEntry> surfaces_;
};

} // namespace orvane::platform
