/*
 * Translates a requested codec or a planned mode into what a compression session is created with:
 * the ordered setups to try, the frame size, the profile and level, the encoder specification and
 * the keyframe interval. The functions keep no state and depend only on their arguments and the
 * ladder's table. The legacy path may fall back from hevc to h264, whereas the planned path keeps
 * the plan's codec throughout.
 */
#include "Orvane/pipeline/EncoderSetups.hpp"

#include "OrvaneTransport/VideoLadder.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

namespace orvane {

std::vector<EncoderSessionAttempt> legacyAttemptList(VideoCodec requested) {
    const std::vector<VideoCodec> codecs = requested == VideoCodec::hevc
                                               ? std::vector{VideoCodec::hevc, VideoCodec::h264}
                                               : std::vector{VideoCodec::h264};
    std::vector<EncoderSessionAttempt> attempts;
    // The mode is the outer loop, so the codec gives way before the mode does. For hevc the order
    // is hevc lowLatency, h264 lowLatency, hevc hardware, h264 hardware, then h264 software; an
    // h264 request gives three setups.
    for (const auto mode : {EncoderSessionMode::lowLatency, EncoderSessionMode::hardware}) {
        for (const VideoCodec codec : codecs) {
            attempts.push_back({codec, mode});
        }
    }
    attempts.push_back({VideoCodec::h264, EncoderSessionMode::software});
    return attempts;
}

namespace {

// The plan's ladder size in its wide form; a stray index (plans come from the ladder) gives
// 0×0 rather than a read past it.
PixelSize ladderSize(const VideoMode& mode) {
    const auto& sizes = transport::VideoLadder::sizes;
    if (mode.ladderIndex < 0 || static_cast<std::size_t>(mode.ladderIndex) >= sizes.size()) {
        return {};
    }
    const auto& rung = sizes[static_cast<std::size_t>(mode.ladderIndex)];
    return {rung.width, rung.height};
}

} // namespace

std::vector<EncoderSessionAttempt> plannedAttemptList(const VideoMode& mode) {
    std::vector<EncoderSessionAttempt> attempts{{mode.codec, EncoderSessionMode::lowLatency},
                                                {mode.codec, EncoderSessionMode::hardware}};
    const PixelSize wide = ladderSize(mode);
    // The limit is tested on the wide form, so a tall 1200×1920 mode gets the software setup just
    // as 1920×1200 does.
    if (mode.codec == VideoCodec::h264 && wide.width <= 1920 && wide.height <= 1200) {
        attempts.push_back({mode.codec, EncoderSessionMode::software});
    }
    return attempts;
}

PixelSize plannedEncodeSize(const VideoMode& mode) {
    PixelSize size = ladderSize(mode);
    if (mode.shape == VideoShape::tall) {
        // The ladder lists wide sizes, so a tall mode exchanges the sides: 1920×1200 becomes
        // 1200×1920.
        std::swap(size.width, size.height);
    }
    return size;
}

// The plan's level is used only for h264 Main and High, and only if the table lists it: profile 2
// with level 41 gives Main at 41, with level 43 Main at 0. Any profile other than 1 or 2 counts as
// High.
platform::ProfileLevel plannedProfileLevel(const VideoMode& mode) {
    using platform::CodecProfile;
    if (mode.codec == VideoCodec::hevc) {
        return {CodecProfile::hevcMain, 0};
    }
    if (mode.profile == 1) {
        return {CodecProfile::h264ConstrainedBaseline, 0};
    }
    const CodecProfile profile =
        mode.profile == 2 ? CodecProfile::h264Main : CodecProfile::h264High;
    static constexpr std::array<std::uint8_t, 9> levels{30, 31, 32, 40, 41, 42, 50, 51, 52};
    for (const std::uint8_t level : levels) {
        if (level == mode.level) {
            return {profile, level};
        }
    }
    return {profile, 0};
}

platform::ProfileLevel legacyProfileLevel(VideoCodec codec) {
    return codec == VideoCodec::hevc ? platform::ProfileLevel{platform::CodecProfile::hevcMain, 0}
                                     : platform::ProfileLevel{platform::CodecProfile::h264High, 0};
}

// An empty result stands for the software mode, not for a failure. The lowLatency mode merely
// enables the hardware encoder, while the hardware mode requires it.
std::optional<platform::EncoderSpecification> encoderSpecification(EncoderSessionMode mode) {
    switch (mode) {
    case EncoderSessionMode::lowLatency: {
        platform::EncoderSpecification spec;
        spec.enableHardwareAcceleratedVideoEncoder = true;
        spec.enableLowLatencyRateControl = true;
        return spec;
    }
    case EncoderSessionMode::hardware: {
        platform::EncoderSpecification spec;
        spec.requireHardwareAcceleratedVideoEncoder = true;
        return spec;
    }
    case EncoderSessionMode::software:
        break;
    }
    return std::nullopt;
}

platform::VideoCodecType codecType(VideoCodec codec) {
    return codec == VideoCodec::hevc ? platform::VideoCodecType::hevc
                                     : platform::VideoCodecType::h264;
}

KeyframeIntervalSettings keyframeIntervalSettings(const KeyframeCadence& cadence,
                                                  std::int32_t frameRate, EncoderSessionMode mode) {
    if (const auto* periodic = std::get_if<PeriodicKeyframes>(&cadence)) {
        const double product = static_cast<double>(frameRate) * periodic->seconds;
        // Out-of-range products are a limit the tuning respects; they must not be undefined.
        std::int64_t frames = 1;
        // The bound lies just below 2^63, about 9.22e18, so the cast is defined. 60 fps over 2 s
        // gives 120 frames; a product of 0.3 truncates to 0 and is raised to 1 below. A huge
        // positive or infinite product takes the largest value, and NaN keeps 1.
        if (std::isfinite(product) && std::fabs(product) < 9.2e18) {
            frames = static_cast<std::int64_t>(product);
        } else if (product > 0) {
            frames = std::numeric_limits<std::int64_t>::max();
        }
        return {frames < 2 ? 1 : frames, periodic->seconds};
    }
    // Without a period the frame interval depends on the mode alone, and the frame rate is not
    // used.
    return {mode == EncoderSessionMode::lowLatency ? 0 : 2147483647, 0.0};
}

std::string keyframeCadenceText(const KeyframeCadence& cadence) {
    if (const auto* periodic = std::get_if<PeriodicKeyframes>(&cadence)) {
        char text[64];
        // The %g format drops trailing zeros: 2.0 gives "periodic 2 s" and 0.5 gives "periodic 0.5
        // s".
        std::snprintf(text, sizeof text, "periodic %g s", periodic->seconds);
        return text;
    }
    return "onDemand";
}

} // namespace orvane
