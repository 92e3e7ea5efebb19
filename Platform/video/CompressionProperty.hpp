#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orvane::platform {

enum class VideoCodecType { h264, hevc };

// "h264" or "hevc".
std::string_view videoCodecTypeText(VideoCodecType codec) noexcept;

// The properties of a compression session that the encoder sets. Their texts name them in log
// lines and failure texts.
enum class CompressionPropertyKey {
    realTime,                           // bool
    allowFrameReordering,               // bool
    prioritizeEncodingSpeedOverQuality, // bool
    maxFrameDelayCount,                 // integer
    profileLevel,                       // ProfileLevel
    averageBitRate,                     // integer, bit/s
    dataRateLimits,                     // DataRateLimit
    maxKeyFrameInterval,                // integer, frames; 0 or 2147483647: no periodic keyframes
    maxKeyFrameIntervalDuration,        // double, seconds; 0: no limit
    expectedFrameRate,                  // integer, frames per second
    baseLayerFrameRateFraction,         // double
    baseLayerBitRateFraction,           // double
};

// "RealTime", "AllowFrameReordering", ..., "BaseLayerBitRateFraction".
std::string_view compressionPropertyKeyText(CompressionPropertyKey key) noexcept;

enum class CodecProfile { h264ConstrainedBaseline, h264Main, h264High, hevcMain };

// A profile and, for H.264, a level in tenths (41 is level 4.1); level 0 leaves the level to
// the encoder ("AutoLevel").
struct ProfileLevel {
    CodecProfile profile = CodecProfile::h264High;
    std::uint8_t level = 0;

    bool operator==(const ProfileLevel&) const = default;
};

// "H264_Main_4_1", "H264_High_AutoLevel", "H264_ConstrainedBaseline_AutoLevel",
// "HEVC_Main_AutoLevel".
std::string profileLevelText(ProfileLevel profileLevel);

// At most `bytes` over any `seconds` of the stream.
struct DataRateLimit {
    std::int64_t bytes = 0;
    double seconds = 1.0;

    bool operator==(const DataRateLimit&) const = default;
};

using CompressionPropertyValue =
    std::variant<bool, std::int64_t, double, ProfileLevel, DataRateLimit>;

// A value as a log shows it: "true", "4500000", "0.5", "H264_High_AutoLevel", "[1125000, 1]".
std::string compressionPropertyValueText(const CompressionPropertyValue& value);

} // namespace orvane::platform
