#pragma once

#include <cstdint>

namespace orvane::platform {

// The status of a compression-session call, as the encoder logs it: 0 is success, anything
// else a failure. Callers compare with compressionSuccess only; the named failures below are
// what the libavcodec session answers, and a scripted session may answer any number.
using CompressionStatus = std::int32_t;

inline constexpr CompressionStatus compressionSuccess = 0;
// The encoder has no such property, or cannot change it any more now that it runs.
inline constexpr CompressionStatus compressionPropertyNotSupported = -14100;
// A value of the wrong kind or out of range, or a picture of the wrong size.
inline constexpr CompressionStatus compressionInvalidParameter = -14101;
// The session was invalidated.
inline constexpr CompressionStatus compressionInvalidSession = -14102;
// No encoder for the asked codec and encoder choice (no render node, no such encoder).
inline constexpr CompressionStatus compressionEncoderNotFound = -14103;
// The encoder refused to open or to take a picture.
inline constexpr CompressionStatus compressionEncoderFailed = -14104;
// Memory or a hardware surface could not be had.
inline constexpr CompressionStatus compressionAllocationFailed = -14105;

} // namespace orvane::platform
