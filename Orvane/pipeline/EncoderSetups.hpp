#pragma once

// Which encoder setups a generation tries, in which order, at which size and profile, and how a
// keyframe cadence becomes the session's key-frame interval. Pure functions.

#include "Orvane/pipeline/EncoderSessionAttempt.hpp"
#include "Orvane/pipeline/KeyframeCadence.hpp"
#include "Orvane/shared/PixelSize.hpp"
#include "Orvane/shared/VideoCodec.hpp"
#include "Orvane/shared/VideoMode.hpp"
#include "Platform/video/CompressionProperty.hpp"
#include "Platform/video/CompressionSession.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

// The setups of a generation without a planned mode: every codec of the request (hevc falls
// back to h264) with lowLatency, then with hardware, then h264 software.
std::vector<EncoderSessionAttempt> legacyAttemptList(VideoCodec requested);

// The setups of a planned generation: the plan's codec with lowLatency and hardware, and
// software only for h264 at sizes up to 1920×1200. A planned hevc mode never falls back to
// h264: the tablet was told hevc.
std::vector<EncoderSessionAttempt> plannedAttemptList(const VideoMode& mode);

// The plan's picture: its ladder size, turned for a tall shape.
PixelSize plannedEncodeSize(const VideoMode& mode);

// The profile and level a planned generation asks for. Level 0 is the encoder's choice.
platform::ProfileLevel plannedProfileLevel(const VideoMode& mode);

// The profile and level of a legacy generation's setup of that codec.
platform::ProfileLevel legacyProfileLevel(VideoCodec codec);

// None for software: the platform picks.
std::optional<platform::EncoderSpecification> encoderSpecification(EncoderSessionMode mode);

platform::VideoCodecType codecType(VideoCodec codec);

struct KeyframeIntervalSettings {
    std::int64_t frames = 0;
    double seconds = 0;

    bool operator==(const KeyframeIntervalSettings&) const = default;
};

// periodic s: frame rate × s frames (at least 1) over s seconds. onDemand: no periodic
// keyframes, which a lowLatency session spells 0 and the others 2147483647.
KeyframeIntervalSettings keyframeIntervalSettings(const KeyframeCadence& cadence,
                                                  std::int32_t frameRate, EncoderSessionMode mode);

// "onDemand" or "periodic 2 s", for log lines.
std::string keyframeCadenceText(const KeyframeCadence& cadence);

} // namespace orvane
