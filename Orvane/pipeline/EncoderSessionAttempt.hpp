#pragma once

#include "Orvane/shared/EncoderSessionMode.hpp"
#include "Orvane/shared/VideoCodec.hpp"

#include <cstddef>
#include <functional>
#include <string>

namespace orvane {

// One encoder setup: a codec with a session mode. A generation tries its setups in order until
// one gives a compression session.
struct EncoderSessionAttempt {
    VideoCodec codec = VideoCodec::hevc;
    EncoderSessionMode mode = EncoderSessionMode::lowLatency;

    bool operator==(const EncoderSessionAttempt&) const = default;

    // "hevc lowLatency": how logs and failure texts name the setup.
    std::string label() const {
        std::string text(videoCodecText(codec));
        text += ' ';
        text += encoderSessionModeText(mode);
        return text;
    }
};

} // namespace orvane

template <> struct std::hash<orvane::EncoderSessionAttempt> {
    std::size_t operator()(const orvane::EncoderSessionAttempt& attempt) const noexcept {
        const std::size_t codec =
            std::hash<std::string_view>{}(orvane::videoCodecText(attempt.codec));
        return codec * 31 + std::hash<orvane::EncoderSessionMode>{}(attempt.mode);
    }
};
