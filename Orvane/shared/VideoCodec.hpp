#pragma once

#include "OrvaneTransport/WireEnums.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace orvane {

// The codec of the video pipeline, the mode planner and the encoder tuning. Each case carries a
// text; comparing or hashing the enumeration agrees with comparing or hashing its text.
enum class VideoCodec { h264, hevc };

inline constexpr std::array<VideoCodec, 2> allVideoCodecs{VideoCodec::h264, VideoCodec::hevc};

// "h264" or "hevc".
std::string_view videoCodecText(VideoCodec codec) noexcept;

// Exactly "h264" or "hevc" (case-sensitive); no codec for any other text.
std::optional<VideoCodec> videoCodecFromText(std::string_view text) noexcept;

// How the codec travels in a video frame header.
transport::CodecId wireCodecId(VideoCodec codec) noexcept;

} // namespace orvane
