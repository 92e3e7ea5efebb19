#include "Platform/video/BgrxConversion.hpp"

#include <libyuv/convert_from_argb.h>

namespace orvane::platform {

bool convertBgrxToI420(const PixelBuffer& picture, PlaneView y, PlaneView u, PlaneView v) {
    if (picture.empty()) {
        return false;
    }
    return libyuv::ARGBToI420(picture.baseAddress(), picture.bytesPerRow(), y.data, y.bytesPerRow,
                              u.data, u.bytesPerRow, v.data, v.bytesPerRow, picture.width(),
                              picture.height()) == 0;
}

bool convertBgrxToNv12(const PixelBuffer& picture, PlaneView y, PlaneView uv) {
    if (picture.empty()) {
        return false;
    }
    return libyuv::ARGBToNV12(picture.baseAddress(), picture.bytesPerRow(), y.data, y.bytesPerRow,
                              uv.data, uv.bytesPerRow, picture.width(), picture.height()) == 0;
}

} // namespace orvane::platform
