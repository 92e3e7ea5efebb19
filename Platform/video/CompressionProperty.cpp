/*
 * Turns codec types, property keys and property values into text. The codec and key functions
 * return views of string literals, which stay valid for the whole run, while the profile and value
 * functions build new strings. compressionPropertyValueText dispatches on the type held by the
 * variant and hands profile levels to profileLevelText, so a level reads the same alone or as a
 * property value.
 */
#include "Platform/video/CompressionProperty.hpp"

#include <cstdio>

namespace orvane::platform {

std::string_view videoCodecTypeText(VideoCodecType codec) noexcept {
    // Any value other than hevc reads as "h264".
    return codec == VideoCodecType::hevc ? "hevc" : "h264";
}

std::string_view compressionPropertyKeyText(CompressionPropertyKey key) noexcept {
    // There is no default case, so a compiler with switch warnings on can point out a key added
    // without a text. The return after the switch covers values outside the enumeration.
    switch (key) {
    case CompressionPropertyKey::realTime:
        return "RealTime";
    case CompressionPropertyKey::allowFrameReordering:
        return "AllowFrameReordering";
    case CompressionPropertyKey::prioritizeEncodingSpeedOverQuality:
        return "PrioritizeEncodingSpeedOverQuality";
    case CompressionPropertyKey::maxFrameDelayCount:
        return "MaxFrameDelayCount";
    case CompressionPropertyKey::profileLevel:
        return "ProfileLevel";
    case CompressionPropertyKey::averageBitRate:
        return "AverageBitRate";
    case CompressionPropertyKey::dataRateLimits:
        return "DataRateLimits";
    case CompressionPropertyKey::maxKeyFrameInterval:
        return "MaxKeyFrameInterval";
    case CompressionPropertyKey::maxKeyFrameIntervalDuration:
        return "MaxKeyFrameIntervalDuration";
    case CompressionPropertyKey::expectedFrameRate:
        return "ExpectedFrameRate";
    case CompressionPropertyKey::baseLayerFrameRateFraction:
        return "BaseLayerFrameRateFraction";
    case CompressionPropertyKey::baseLayerBitRateFraction:
        return "BaseLayerBitRateFraction";
    }
    return "Unknown";
}

std::string profileLevelText(ProfileLevel profileLevel) {
    std::string text;
    switch (profileLevel.profile) {
    case CodecProfile::h264ConstrainedBaseline:
        text = "H264_ConstrainedBaseline_";
        break;
    case CodecProfile::h264Main:
        text = "H264_Main_";
        break;
    case CodecProfile::h264High:
        text = "H264_High_";
        break;
    case CodecProfile::hevcMain:
        text = "HEVC_Main_";
        break;
    }
    // Zero means that no fixed level is given. Other levels are split at the last decimal digit:
    // h264High with 41 gives 41 / 10 = 4 and 41 % 10 = 1, so "H264_High_4_1".
    if (profileLevel.level == 0) {
        return text + "AutoLevel";
    }
    return text + std::to_string(profileLevel.level / 10) + "_" +
           std::to_string(profileLevel.level % 10);
}

std::string compressionPropertyValueText(const CompressionPropertyValue& value) {
    // The overload is picked by the held type. A new alternative needs its own: without one it
    // either fails to compile or converts silently, as a pointer would to bool.
    struct Visitor {
        std::string operator()(bool flag) const { return flag ? "true" : "false"; }
        std::string operator()(std::int64_t number) const { return std::to_string(number); }
        std::string operator()(double number) const {
            char text[32];
            // %g keeps six significant digits and drops trailing zeros, so 0.5 gives "0.5", 1.0
            // gives "1" and 1234567.0 gives "1.23457e+06". Such output fits well within 32 bytes.
            std::snprintf(text, sizeof text, "%g", number);
            return text;
        }
        std::string operator()(const ProfileLevel& level) const { return profileLevelText(level); }
        std::string operator()(const DataRateLimit& limit) const {
            // Appended piece by piece: gcc 12 warns falsely on a chain of string additions.
            std::string text = "[";
            text += std::to_string(limit.bytes);
            text += ", ";
            // Calls back into this visitor so that seconds are written like a number standing
            // alone; 1000 bytes and 1 second give "[1000, 1]".
            text += (*this)(limit.seconds);
            text += "]";
            return text;
        }
    };
    return std::visit(Visitor{}, value);
}

} // namespace orvane::platform
