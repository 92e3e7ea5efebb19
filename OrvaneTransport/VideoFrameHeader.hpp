#pragma once

#include "OrvaneTransport/WireEnums.hpp"

#include <cstdint>

namespace orvane::transport {

// Sent before each encoded picture; the picture's payloadLength bytes follow outside the frame.
struct VideoFrameHeader {
    CodecId codec = CodecId::h264;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint64_t presentationTimestampMicros = 0;
    std::uint32_t sequenceNumber = 0;
    bool keyframe = false;
    std::uint32_t payloadLength = 0;
    std::uint64_t captureWallClockMicros = 0;
    std::uint64_t encodeDoneWallClockMicros = 0;
    // Written at WireFormat::sendStampOffset of the frame just before sending.
    std::uint64_t wireOutWallClockMicros = 0;

    friend bool operator==(const VideoFrameHeader&, const VideoFrameHeader&) = default;
};

} // namespace orvane::transport
