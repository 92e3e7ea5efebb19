/*
 * Pushes encoded bytes through one libavcodec context and keeps running totals for a test to
 * check. Each decode() sends a packet, then collects the pictures that are ready. A decoder may
 * hold pictures back, so finish() comes once after the last unit; the context takes no packets
 * after it.
 */
#pragma once

// libavcodec's decoder for tests of our encoders: counts pictures and errors, strict about the
// bitstream, and shows each picture to whoever asks.

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace orvane::testsupport {

class LibavTestDecoder {
public:
    explicit LibavTestDecoder(AVCodecID codec) {
        const AVCodec* decoder = avcodec_find_decoder(codec);
        context_ = avcodec_alloc_context3(decoder);
        // Must be set before avcodec_open2. AV_EF_EXPLODE turns detected damage into error
        // returns, which the counter then sees.
        context_->err_recognition = AV_EF_EXPLODE | AV_EF_CRCCHECK | AV_EF_BITSTREAM;
        EXPECT_EQ(avcodec_open2(context_, decoder, nullptr), 0);
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
    }
    ~LibavTestDecoder() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&context_);
    }
    LibavTestDecoder(const LibavTestDecoder&) = delete;
    LibavTestDecoder& operator=(const LibavTestDecoder&) = delete;

    // Decodes one access unit of Annex B bytes.
    template <class Bytes> void decode(const Bytes& stream) {
        av_new_packet(packet_, static_cast<int>(stream.size()));
        std::copy(stream.begin(), stream.end(), packet_->data);
        if (avcodec_send_packet(context_, packet_) < 0) {
            ++errors;
        }
        // Drops our reference before the next av_new_packet overwrites the packet's fields, which
        // would leak the buffer.
        av_packet_unref(packet_);
        receive();
    }
    // Takes the pictures still held in the decoder.
    void finish() {
        avcodec_send_packet(context_, nullptr);
        receive();
    }

    int pictures = 0;
    int errors = 0;
    int lastWidth = 0;
    int lastHeight = 0;
    std::function<void(const AVFrame&)> onPicture;

private:
    void receive() {
        for (;;) {
            const int result = avcodec_receive_frame(context_, frame_);
            // Needing more input and being fully drained are normal ends, not errors.
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
                return;
            }
            if (result < 0) {
                ++errors;
                return;
            }
            ++pictures;
            // A damaged picture counts in both totals: three pictures with one flagged give
            // pictures 3 and errors 1.
            errors += frame_->decode_error_flags != 0 ? 1 : 0;
            lastWidth = frame_->width;
            lastHeight = frame_->height;
            // The frame's buffers are released after the call, so a callback that keeps the
            // picture needs its own reference or copy.
            if (onPicture) {
                onPicture(*frame_);
            }
            av_frame_unref(frame_);
        }
    }

    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
};

} // namespace orvane::testsupport
