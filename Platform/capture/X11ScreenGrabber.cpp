#include "Platform/capture/X11ScreenGrabber.hpp"

#include <algorithm>
#include <cstring>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>
#include <new>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

namespace orvane::platform {

X11ScreenGrabber::X11ScreenGrabber(const X11Connection& connection)
    : connection_(connection) {
    if (connection_.hasExtension(&xcb_shm_id)) {
        XcbReply<xcb_shm_query_version_reply_t> version(xcb_shm_query_version_reply(
            connection_.get(), xcb_shm_query_version(connection_.get()), nullptr));
        useShm_ = version != nullptr;
    }
}

X11ScreenGrabber::~X11ScreenGrabber() {
    releaseSegment();
    // The surfaces themselves stay mapped for whoever still holds them.
    for (const auto& entry : surfaces_) {
        xcb_shm_detach(connection_.get(), entry.segment.id);
    }
    xcb_flush(connection_.get());
}

X11ScreenGrabber::Segment X11ScreenGrabber::attachSegment(std::size_t bytes) {
    const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) {
        return {};
    }
    void* address = ::shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        ::shmctl(id, IPC_RMID, nullptr);
        return {};
    }
    const auto segment = xcb_generate_id(connection_.get());
    XcbReply<xcb_generic_error_t> error(xcb_request_check(
        connection_.get(),
        xcb_shm_attach_checked(connection_.get(), segment, static_cast<std::uint32_t>(id), 0)));
    // Marked for removal at once: the segment goes when both sides have detached, also when
    // this process dies.
    ::shmctl(id, IPC_RMID, nullptr);
    if (error) {
        ::shmdt(address);
        return {};
    }
    return {segment, static_cast<std::uint8_t*>(address), bytes};
}

void X11ScreenGrabber::releaseSegment() {
    if (own_.address != nullptr) {
        xcb_shm_detach(connection_.get(), own_.id);
        xcb_flush(connection_.get());
        ::shmdt(own_.address);
        own_ = {};
    }
}

bool X11ScreenGrabber::ensureSegment(std::size_t bytes) {
    if (own_.address != nullptr && own_.bytes >= bytes) {
        return true;
    }
    releaseSegment();
    own_ = attachSegment(bytes);
    return own_.address != nullptr;
}

std::shared_ptr<std::uint8_t> X11ScreenGrabber::makeSurface(std::size_t bytes) {
    // Segments of surfaces already released are let go of on the server too.
    std::erase_if(surfaces_, [this](const SurfaceEntry& entry) {
        if (!entry.memory.expired()) {
            return false;
        }
        xcb_shm_detach(connection_.get(), entry.segment.id);
        return true;
    });
    if (useShm_) {
        if (const auto segment = attachSegment(bytes); segment.address != nullptr) {
            std::shared_ptr<std::uint8_t> memory(segment.address,
                                                 [](std::uint8_t* address) { ::shmdt(address); });
            surfaces_.push_back({segment, memory});
            return memory;
        }
    }
    return {new std::uint8_t[bytes](), std::default_delete<std::uint8_t[]>()};
}

const X11ScreenGrabber::Segment* X11ScreenGrabber::surfaceSegment(const std::uint8_t* address,
                                                                  std::size_t bytes) {
    for (const auto& entry : surfaces_) {
        if (entry.segment.address == address && entry.segment.bytes >= bytes &&
            !entry.memory.expired()) {
            return &entry.segment;
        }
    }
    return nullptr;
}

bool X11ScreenGrabber::grabInto(GrabRect rect, const PixelBuffer& surface) {
    if (surface.empty() || rect.width <= 0 || rect.height <= 0) {
        return false;
    }
    const bool sameSize = rect.width == surface.width() && rect.height == surface.height();
    const auto bytes =
        static_cast<std::size_t>(rect.width) * static_cast<std::size_t>(rect.height) * 4;
    if (useShm_ && sameSize && surface.bytesPerRow() == rect.width * 4) {
        if (const auto* segment = surfaceSegment(surface.baseAddress(), bytes)) {
            auto* c = connection_.get();
            XcbReply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
                c,
                xcb_shm_get_image(c, connection_.root(), static_cast<std::int16_t>(rect.x),
                                  static_cast<std::int16_t>(rect.y),
                                  static_cast<std::uint16_t>(rect.width),
                                  static_cast<std::uint16_t>(rect.height), ~0U,
                                  XCB_IMAGE_FORMAT_Z_PIXMAP, segment->id, 0),
                nullptr));
            return reply && reply->size >= bytes;
        }
    }
    if (!grab(rect)) {
        return false;
    }
    if (sameSize) {
        libyuv::ARGBCopy(pixels(), bytesPerRow(), surface.mutableBaseAddress(),
                         surface.bytesPerRow(), surface.width(), surface.height());
    } else {
        libyuv::ARGBScale(pixels(), bytesPerRow(), rect.width, rect.height,
                          surface.mutableBaseAddress(), surface.bytesPerRow(), surface.width(),
                          surface.height(), libyuv::kFilterBilinear);
    }
    return true;
}

bool X11ScreenGrabber::grab(GrabRect rect) {
    if (rect.width <= 0 || rect.height <= 0) {
        return false;
    }
    const auto bytes =
        static_cast<std::size_t>(rect.width) * static_cast<std::size_t>(rect.height) * 4;
    auto* c = connection_.get();
    if (useShm_ && ensureSegment(bytes)) {
        XcbReply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
            c,
            xcb_shm_get_image(c, connection_.root(), static_cast<std::int16_t>(rect.x),
                              static_cast<std::int16_t>(rect.y),
                              static_cast<std::uint16_t>(rect.width),
                              static_cast<std::uint16_t>(rect.height), ~0U,
                              XCB_IMAGE_FORMAT_Z_PIXMAP, own_.id, 0),
            nullptr));
        if (!reply || reply->size < bytes) {
            return false;
        }
        rect_ = rect;
        last_ = own_.address;
        return true;
    }
    XcbReply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, connection_.root(),
                      static_cast<std::int16_t>(rect.x), static_cast<std::int16_t>(rect.y),
                      static_cast<std::uint16_t>(rect.width),
                      static_cast<std::uint16_t>(rect.height), ~0U),
        nullptr));
    if (!reply || static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < bytes) {
        return false;
    }
    copy_.resize(bytes);
    std::memcpy(copy_.data(), xcb_get_image_data(reply.get()), bytes);
    rect_ = rect;
    last_ = copy_.data();
    return true;
}

} // namespace orvane::platform
