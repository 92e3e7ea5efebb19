/*
 * Converts codecs to their text and wire id; parsing compares against the same texts that are
 * written, so both directions agree.
 */
#include "Orvane/shared/VideoCodec.hpp"

namespace orvane {

std::string_view videoCodecText(VideoCodec codec) noexcept {
    switch (codec) {
    case VideoCodec::h264:
        return "h264";
    case VideoCodec::hevc:
        return "hevc";
    }
    return "h264";
}

std::optional<VideoCodec> videoCodecFromText(std::string_view text) noexcept {
    // A codec left out of allVideoCodecs would have a text yet never be parsed.
    for (VideoCodec codec : allVideoCodecs) {
        if (videoCodecText(codec) == text) {
            return codec;
        }
    }
    return std::nullopt;
}

transport::CodecId wireCodecId(VideoCodec codec) noexcept {
    return codec == VideoCodec::hevc ? transport::CodecId::hevc : transport::CodecId::h264;
}

} // namespace orvane
