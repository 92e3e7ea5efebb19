/*
 * Copies a rectangle of the root window into a caller's pixel buffer, as B,G,R,X or converted to
 * NV12, scaling when the sizes differ. grabInto picks the route: overlapping shared-memory bands
 * for a planar surface of the rectangle's size, a direct server write for a packed surface whose
 * memory came from makeSurface, and otherwise a grab into the class's own memory that is then
 * copied, scaled or converted. Shared memory is optional, with an ordinary image request over the
 * connection as the fallback. The segments are kept between calls, so the connection must still be
 * usable when the destructor detaches them.
 */
#include "Platform/capture/X11ScreenGrabber.hpp"

#include "Platform/video/BgrxConversion.hpp"

#include <algorithm>
#include <cstring>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>
#include <new>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

namespace orvane::platform {

X11ScreenGrabber::X11ScreenGrabber(const X11Connection& connection)
    : connection_(connection) {
    // The extension is looked up before any request is sent to it, because xcb shuts the
    // connection down when a request of an absent extension is issued. The reply's version numbers
    // aren't looked at: getting an answer is enough to turn shared memory on.
    if (connection_.hasExtension(&xcb_shm_id)) {
        XcbReply<xcb_shm_query_version_reply_t> version(xcb_shm_query_version_reply(
            connection_.get(), xcb_shm_query_version(connection_.get()), nullptr));
        useShm_ = version != nullptr;
    }
}

// Detach requests only sit in xcb's output buffer until the flush at the end. Surfaces lose just
// the server's side here; their local mapping goes with the last shared_ptr holder.
X11ScreenGrabber::~X11ScreenGrabber() {
    releaseSegment();
    for (auto& band : bands_) {
        if (band.address != nullptr) {
            xcb_shm_detach(connection_.get(), band.id);
            ::shmdt(band.address);
        }
    }
    // The surfaces themselves stay mapped for whoever still holds them.
    for (const auto& entry : surfaces_) {
        xcb_shm_detach(connection_.get(), entry.segment.id);
    }
    xcb_flush(connection_.get());
}

// Creates a segment and maps it on both sides, or returns an empty Segment, whose null address is
// how callers recognise failure. Each failing step undoes the ones before it, so nothing is left
// over for the caller to release.
X11ScreenGrabber::Segment X11ScreenGrabber::attachSegment(std::size_t bytes) {
    const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) {
        return {};
    }
    void* address = ::shmat(id, nullptr, 0);
    // shmat reports failure as -1 and not as null, so a null check would let a bad mapping
    // through.
    if (address == reinterpret_cast<void*>(-1)) {
        ::shmctl(id, IPC_RMID, nullptr);
        return {};
    }
    // The checked attach waits for the server's verdict. A server that can't reach this machine's
    // shared memory, such as a remote one, refuses here, and not later in the middle of a grab.
    // The wait also means the server is attached before the segment is marked for removal; some
    // systems refuse new attachments after that.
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

// Resetting own_ makes a second call harmless, and lets ensureSegment call this when nothing is
// attached yet.
void X11ScreenGrabber::releaseSegment() {
    if (own_.address != nullptr) {
        xcb_shm_detach(connection_.get(), own_.id);
        xcb_flush(connection_.get());
        ::shmdt(own_.address);
        own_ = {};
    }
}

// The segment grows but doesn't shrink: one made for 1920x1080 (8,294,400 bytes) also serves
// 1280x720 (3,686,400 bytes). Growing unmaps the old segment, so pixels of an earlier grab that
// lie in it are gone. On failure own_ is empty and grab takes the slower route.
bool X11ScreenGrabber::ensureSegment(std::size_t bytes) {
    if (own_.address != nullptr && own_.bytes >= bytes) {
        return true;
    }
    releaseSegment();
    own_ = attachSegment(bytes);
    return own_.address != nullptr;
}

// Returns memory for a surface, shared with the server when possible and zeroed heap memory
// otherwise. surfaces_ keeps only a weak reference, so an entry doesn't prolong the surface's
// life; the deleter unmaps it at the last release, and the server's attachment follows at the next
// call here or in the destructor.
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

// Finds the server's segment for a surface by its start address, or null when the memory is from
// elsewhere or too small. The expiry check matters because the system can hand out the address of
// an unmapped segment again, and a stale entry would then send the picture to the wrong segment.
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

// Rounds down to an even count of at least 2: 7 gives 6, while 1, 0 and negative values give 2.
// NV12 has one chroma row for two luma rows, so an odd band would share a chroma row with the
// next.
void X11ScreenGrabber::setBandRows(std::int32_t rows) {
    bandRows_ = std::max(2, rows / 2 * 2);
}

bool X11ScreenGrabber::grabInto(GrabRect rect, const PixelBuffer& surface,
                                const BandPainter& paint) {
    if (surface.empty() || rect.width <= 0 || rect.height <= 0) {
        return false;
    }
    if (surface.isPlanar()) {
        // Bands are converted in place without scaling, hence the demand for equal sizes.
        if (useShm_ && rect.width == surface.width() && rect.height == surface.height()) {
            return grabBandsInto(rect, surface, paint);
        }
        return grabWholeInto(rect, surface, paint);
    }
    if (!grabBgrxInto(rect, surface)) {
        return false;
    }
    // The painter runs once over the finished surface, after any scaling, so it draws in surface
    // pixels.
    if (paint) {
        paint({surface.mutableBaseAddress(), surface.bytesPerRow(), surface.width(), 0,
               surface.height()});
    }
    return true;
}

// Grabs and converts in bands that alternate between two segments. With 1080 rows and bands of
// 256, count is 5 and the last band has 1080 - 1024 = 56 rows. Even bands use segment 0 and odd
// ones segment 1.
bool X11ScreenGrabber::grabBandsInto(GrabRect rect, const PixelBuffer& surface,
                                     const BandPainter& paint) {
    const std::int32_t bandRows = std::min(bandRows_, rect.height);
    const std::int32_t bytesPerRow = rect.width * 4;
    const auto bandBytes =
        static_cast<std::size_t>(bytesPerRow) * static_cast<std::size_t>(bandRows);
    for (auto& band : bands_) {
        // A band segment too small for the new width is replaced; a larger one is reused.
        if (band.address != nullptr && band.bytes < bandBytes) {
            xcb_shm_detach(connection_.get(), band.id);
            ::shmdt(band.address);
            band = {};
        }
        if (band.address == nullptr) {
            band = attachSegment(bandBytes);
            // One missing segment is enough to give up on bands for this frame. A segment that did
            // attach stays in bands_ for a later call.
            if (band.address == nullptr) {
                return grabWholeInto(rect, surface, paint);
            }
        }
    }
    auto* c = connection_.get();
    const std::int32_t count = (rect.height + bandRows - 1) / bandRows;
    auto rowsOf = [&](std::int32_t band) {
        return std::min(bandRows, rect.height - band * bandRows);
    };
    auto request = [&](std::int32_t band) {
        return xcb_shm_get_image(c, connection_.root(), static_cast<std::int16_t>(rect.x),
                                 static_cast<std::int16_t>(rect.y + band * bandRows),
                                 static_cast<std::uint16_t>(rect.width),
                                 static_cast<std::uint16_t>(rowsOf(band)), ~0U,
                                 XCB_IMAGE_FORMAT_Z_PIXMAP, bands_[band % 2].id, 0);
    };
    // The server writes band k + 1 while band k is converted.
    xcb_shm_get_image_cookie_t pending[2] = {request(0), {}};
    if (count > 1) {
        pending[1] = request(1);
    }
    xcb_flush(c);
    auto* luma = surface.mutableBaseAddressOfPlane(0);
    auto* chroma = surface.mutableBaseAddressOfPlane(1);
    const auto lumaBytesPerRow = surface.bytesPerRowOfPlane(0);
    const auto chromaBytesPerRow = surface.bytesPerRowOfPlane(1);
    for (std::int32_t band = 0; band < count; ++band) {
        const std::int32_t first = band * bandRows;
        const std::int32_t rows = rowsOf(band);
        XcbReply<xcb_shm_get_image_reply_t> reply(
            xcb_shm_get_image_reply(c, pending[band % 2], nullptr));
        // A short reply means fewer than four bytes per pixel arrived, or not the full area. The
        // request for the following band may already be on its way, so its reply is discarded;
        // otherwise xcb would keep it queued. Bands converted before the failure remain in the
        // surface.
        if (!reply || reply->size < static_cast<std::size_t>(bytesPerRow) * rows) {
            if (band + 1 < count) {
                xcb_discard_reply(c, pending[(band + 1) % 2].sequence);
            }
            return false;
        }
        auto* pixels = bands_[band % 2].address;
        // Painting comes before conversion, so that what is drawn ends up in luma and chroma. The
        // painter may be called several times per frame and gets the band's first row to place its
        // part, for example 256 for band 1.
        if (paint) {
            paint({pixels, bytesPerRow, rect.width, first, rows});
        }
        // Bands start on even rows, so each band's chroma rows are its own.
        libyuv::ARGBToNV12(
            pixels, bytesPerRow, luma + static_cast<std::ptrdiff_t>(first) * lumaBytesPerRow,
            lumaBytesPerRow, chroma + static_cast<std::ptrdiff_t>(first / 2) * chromaBytesPerRow,
            chromaBytesPerRow, rect.width, rows);
        // Only now is this segment free to be overwritten, so band + 2 is requested after the
        // conversion and not sooner. The flush starts the server on it right away; without it the
        // request could wait in the buffer until the next reply is awaited.
        if (band + 2 < count) {
            pending[band % 2] = request(band + 2);
            xcb_flush(c);
        }
    }
    return true;
}

// Route for planar surfaces that need scaling or have no band segments. Scaling happens in B,G,R,X
// before painting, so the painter sees surface coordinates here too, and conversion comes last.
bool X11ScreenGrabber::grabWholeInto(GrabRect rect, const PixelBuffer& surface,
                                     const BandPainter& paint) {
    if (!grab(rect)) {
        return false;
    }
    std::uint8_t* pixels = last_;
    std::int32_t bytesPerRow = this->bytesPerRow();
    if (rect.width != surface.width() || rect.height != surface.height()) {
        bytesPerRow = surface.width() * 4;
        scaled_.resize(static_cast<std::size_t>(bytesPerRow) *
                       static_cast<std::size_t>(surface.height()));
        libyuv::ARGBScale(last_, this->bytesPerRow(), rect.width, rect.height, scaled_.data(),
                          bytesPerRow, surface.width(), surface.height(), libyuv::kFilterBilinear);
        pixels = scaled_.data();
    }
    if (paint) {
        paint({pixels, bytesPerRow, surface.width(), 0, surface.height()});
    }
    return convertBgrxToNv12(
        PixelBuffer::adopt(surface.width(), surface.height(), bytesPerRow, pixels, nullptr),
        {surface.mutableBaseAddressOfPlane(0), surface.bytesPerRowOfPlane(0)},
        {surface.mutableBaseAddressOfPlane(1), surface.bytesPerRowOfPlane(1)});
}

bool X11ScreenGrabber::grabBgrxInto(GrabRect rect, const PixelBuffer& surface) {
    const bool sameSize = rect.width == surface.width() && rect.height == surface.height();
    const auto bytes =
        static_cast<std::size_t>(rect.width) * static_cast<std::size_t>(rect.height) * 4;
    // The server writes rows without gaps at four bytes per pixel, so a surface with padded rows
    // can't be its target. Once a segment is found, the server's answer is final: a failed request
    // returns false and doesn't try the copying route.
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

// Leaves the rectangle's pixels at last_, in own_ or copy_, where they stay until a later grab
// overwrites or replaces that memory. rect_ and last_ are set only after a complete reply.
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
    // The pixels lie inside the reply, so they are copied into memory that outlasts this call.
    copy_.resize(bytes);
    std::memcpy(copy_.data(), xcb_get_image_data(reply.get()), bytes);
    rect_ = rect;
    last_ = copy_.data();
    return true;
}

} // namespace orvane::platform
