#pragma once

// B,G,R,X pictures into the encoders' 4:2:0 formats with libyuv (BT.601, limited range), about
// ten times faster here than libswscale on one thread. A large picture is converted in bands by
// the caller and a few shared helper threads; the result is the same as one conversion of the
// whole. Any thread.

#include "Platform/video/PixelBuffer.hpp"

#include <cstdint>

namespace orvane::platform {

struct PlaneView {
    std::uint8_t* data = nullptr;
    int bytesPerRow = 0;
};

// Three planes (Y, U, V). The picture's size is the target's; false when libyuv refuses.
bool convertBgrxToI420(const PixelBuffer& picture, PlaneView y, PlaneView u, PlaneView v);

// Two planes (Y, interleaved UV).
bool convertBgrxToNv12(const PixelBuffer& picture, PlaneView y, PlaneView uv);

// A '420v' picture, already in the encoders' matrix and range, only copied into three planes
// (its chroma pairs split).
bool copyNv12ToI420(const PixelBuffer& picture, PlaneView y, PlaneView u, PlaneView v);

} // namespace orvane::platform
