#pragma once

#include "OrvaneTransport/WireEnums.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace orvane::tablet {

// Decodes the Annex B pictures of the video stream with libavcodec, one packet at a time and
// without delay, as a tablet's decoder shows them.
class VideoDecoder {
public:
    struct Result {
        int frames = 0; // pictures the decoder gave back for this packet
        int width = 0;  // of the last of them
        int height = 0;
        std::optional<std::string> error;
    };

    VideoDecoder();
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    // A new codec starts a new decoder.
    Result decode(transport::CodecId codec, std::span<const std::uint8_t> packet);

    // Writes the last picture decoded as a binary PPM (8-bit RGB), converted with the colour
    // matrix and range the stream declares. The error text when there is none or it cannot be
    // written.
    std::optional<std::string> saveLastPicture(const std::filesystem::path& path) const;

private:
    struct FreeContext {
        void operator()(AVCodecContext* context) const;
    };
    struct FreePacket {
        void operator()(AVPacket* packet) const;
    };
    struct FreeFrame {
        void operator()(AVFrame* frame) const;
    };

    std::optional<std::string> open(transport::CodecId codec);

    std::optional<transport::CodecId> codec_;
    std::unique_ptr<AVCodecContext, FreeContext> context_;
    std::unique_ptr<AVPacket, FreePacket> packet_;
    std::unique_ptr<AVFrame, FreeFrame> frame_;
    std::unique_ptr<AVFrame, FreeFrame> lastPicture_;
    bool hasLastPicture_ = false;
};

} // namespace orvane::tablet
