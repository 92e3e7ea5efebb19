#pragma once

// libx264 through libavcodec with the settings the host's software session uses (ultrafast +
// zerolatency, High, constant quality under a rate cap, 4 threads, no B-frames), fed B,G,R,X
// pictures through the same conversion: the reference the encoding benchmarks measure the host
// against. No threads of the host's own.

#include "Platform/video/BgrxConversion.hpp"
#include "Platform/video/PixelBuffer.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace orvane::bench {

class BareX264 {
public:
    struct Settings {
        std::int64_t rateCap = 0;          // bits per second
        std::int64_t bufferBits = 0;       // the cap's buffer
        std::int64_t keyframeInterval = 0; // a keyframe every so many pictures; 0: the first only
    };

    BareX264(int width, int height, Settings settings)
        : settings_(settings) {
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        context_ = avcodec_alloc_context3(codec);
        context_->width = width;
        context_->height = height;
        context_->pix_fmt = AV_PIX_FMT_YUV420P;
        context_->time_base = {1, 1'000'000};
        context_->framerate = {60, 1};
        context_->rc_max_rate = settings.rateCap;
        context_->rc_buffer_size = static_cast<int>(settings.bufferBits);
        context_->max_b_frames = 0;
        context_->gop_size = 1 << 30;
        context_->thread_count = 4;
        context_->level = 51;
        context_->colorspace = AVCOL_SPC_SMPTE170M;
        context_->color_range = AVCOL_RANGE_MPEG;
        AVDictionary* options = nullptr;
        av_dict_set(&options, "preset", "ultrafast", 0);
        av_dict_set(&options, "tune", "zerolatency", 0);
        av_dict_set(&options, "profile", "high", 0);
        av_dict_set(&options, "x264-params", "scenecut=0:8x8dct=1", 0);
        av_dict_set(&options, "forced-idr", "1", 0);
        opened_ = avcodec_open2(context_, codec, &options) >= 0;
        av_dict_free(&options);
        frame_ = av_frame_alloc();
        frame_->format = AV_PIX_FMT_YUV420P;
        frame_->width = width;
        frame_->height = height;
        av_frame_get_buffer(frame_, 0);
        packet_ = av_packet_alloc();
    }
    ~BareX264() {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&context_);
    }
    BareX264(const BareX264&) = delete;
    BareX264& operator=(const BareX264&) = delete;

    bool opened() const { return opened_; }

    // Converts and encodes the picture and takes its packet.
    void encode(const platform::PixelBuffer& picture) {
        av_frame_make_writable(frame_);
        platform::convertBgrxToI420(picture, {frame_->data[0], frame_->linesize[0]},
                                    {frame_->data[1], frame_->linesize[1]},
                                    {frame_->data[2], frame_->linesize[2]});
        frame_->pts = index_ * 16'667;
        const bool keyframe =
            settings_.keyframeInterval > 0 ? index_ % settings_.keyframeInterval == 0 : index_ == 0;
        frame_->pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        avcodec_send_frame(context_, frame_);
        while (avcodec_receive_packet(context_, packet_) == 0) {
            benchmark::DoNotOptimize(packet_->data);
            bytes_ += static_cast<std::uint64_t>(packet_->size);
            keyframes_ += (packet_->flags & AV_PKT_FLAG_KEY) != 0 ? 1 : 0;
            av_packet_unref(packet_);
        }
        ++index_;
    }

    // The bytes per picture and the keyframes, so that a difference in work shows.
    void report(benchmark::State& state) const {
        state.counters["bare_kB_per_frame"] =
            static_cast<double>(bytes_) / 1000.0 /
            static_cast<double>(std::max<std::int64_t>(index_, 1));
        state.counters["bare_keyframes"] = static_cast<double>(keyframes_);
    }

private:
    Settings settings_;
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    bool opened_ = false;
    std::int64_t index_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t keyframes_ = 0;
};

} // namespace orvane::bench
