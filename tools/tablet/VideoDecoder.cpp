#include "tools/tablet/VideoDecoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
}

#include <cstring>

namespace orvane::tablet {
namespace {

std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

} // namespace

void VideoDecoder::FreeContext::operator()(AVCodecContext* context) const {
    avcodec_free_context(&context);
}

void VideoDecoder::FreePacket::operator()(AVPacket* packet) const {
    av_packet_free(&packet);
}

void VideoDecoder::FreeFrame::operator()(AVFrame* frame) const {
    av_frame_free(&frame);
}

VideoDecoder::VideoDecoder()
    : packet_(av_packet_alloc())
    , frame_(av_frame_alloc()) {}

VideoDecoder::~VideoDecoder() = default;

std::optional<std::string> VideoDecoder::open(transport::CodecId codec) {
    context_.reset();
    codec_.reset();
    const AVCodec* decoder = avcodec_find_decoder(
        codec == transport::CodecId::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (decoder == nullptr) {
        return "no decoder for the codec";
    }
    context_.reset(avcodec_alloc_context3(decoder));
    if (!context_) {
        return "cannot allocate a decoder";
    }
    // One thread and low delay: each picture comes out of the packet that carried it.
    context_->thread_count = 1;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (const int opened = avcodec_open2(context_.get(), decoder, nullptr); opened < 0) {
        context_.reset();
        return errorText(opened);
    }
    codec_ = codec;
    return std::nullopt;
}

VideoDecoder::Result VideoDecoder::decode(transport::CodecId codec,
                                          std::span<const std::uint8_t> packet) {
    Result result;
    if (!packet_ || !frame_) {
        result.error = "cannot allocate a decoder";
        return result;
    }
    if (!context_ || codec_ != codec) {
        if (auto error = open(codec)) {
            result.error = error;
            return result;
        }
    }
    // libavcodec reads up to AV_INPUT_BUFFER_PADDING_SIZE bytes past the data.
    if (av_new_packet(packet_.get(), static_cast<int>(packet.size())) < 0) {
        result.error = "cannot allocate a packet";
        return result;
    }
    if (!packet.empty()) {
        std::memcpy(packet_->data, packet.data(), packet.size());
    }
    const int sent = avcodec_send_packet(context_.get(), packet_.get());
    av_packet_unref(packet_.get());
    if (sent < 0) {
        result.error = errorText(sent);
        return result;
    }
    for (;;) {
        const int received = avcodec_receive_frame(context_.get(), frame_.get());
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) {
            break;
        }
        if (received < 0) {
            result.error = errorText(received);
            break;
        }
        ++result.frames;
        result.width = frame_->width;
        result.height = frame_->height;
        av_frame_unref(frame_.get());
    }
    return result;
}

} // namespace orvane::tablet
