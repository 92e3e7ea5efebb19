#include "Platform/capture/X11ScreenGrabber.hpp"

#include <cstring>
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
}

void X11ScreenGrabber::releaseSegment() {
    if (shared_ != nullptr) {
        xcb_shm_detach(connection_.get(), segment_);
        xcb_flush(connection_.get());
        ::shmdt(shared_);
        shared_ = nullptr;
        sharedBytes_ = 0;
    }
}

bool X11ScreenGrabber::ensureSegment(std::size_t bytes) {
    if (shared_ != nullptr && sharedBytes_ >= bytes) {
        return true;
    }
    releaseSegment();
    const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) {
        return false;
    }
    void* address = ::shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        ::shmctl(id, IPC_RMID, nullptr);
        return false;
    }
    segment_ = xcb_generate_id(connection_.get());
    XcbReply<xcb_generic_error_t> error(xcb_request_check(
        connection_.get(),
        xcb_shm_attach_checked(connection_.get(), segment_, static_cast<std::uint32_t>(id), 0)));
    // Marked for removal at once: the segment goes when both sides have detached, also when
    // this process dies.
    ::shmctl(id, IPC_RMID, nullptr);
    if (error) {
        ::shmdt(address);
        return false;
    }
    shared_ = static_cast<std::uint8_t*>(address);
    sharedBytes_ = bytes;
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
                              XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0),
            nullptr));
        if (!reply || reply->size < bytes) {
            return false;
        }
        rect_ = rect;
        last_ = shared_;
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
