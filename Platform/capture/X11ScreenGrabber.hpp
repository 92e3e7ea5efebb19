#pragma once

// Copies a rectangle of an X server's root window into memory: with MIT-SHM into a shared
// segment (one copy by the server, about a memcpy of the picture), with a plain GetImage when
// the server offers no MIT-SHM (a remote display). Pixels are B,G,R,X. One thread at a time.

#include "Platform/displays/X11Connection.hpp"

#include <cstdint>
#include <vector>

namespace orvane::platform {

struct GrabRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const GrabRect&) const = default;
};

class X11ScreenGrabber {
public:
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

private:
    bool ensureSegment(std::size_t bytes);
    void releaseSegment();

    const X11Connection& connection_;
    bool useShm_ = false;
    GrabRect rect_;
    // MIT-SHM segment.
    std::uint32_t segment_ = 0;
    std::uint8_t* shared_ = nullptr;
    std::size_t sharedBytes_ = 0;
    // Plain GetImage.
    std::vector<std::uint8_t> copy_;
    const std::uint8_t* last_ = nullptr;
};

} // namespace orvane::platform
