/*
 * Decodes video packets with libavcodec and can write the newest picture to a PPM file. decode
 * opens a decoder on first use or when the codec changes, sends it one packet and takes out every
 * picture that is ready. Each picture is moved into lastPicture_, which saveLastPicture later
 * converts to RGB with libswscale. Errors are returned as text rather than thrown.
 */
#include "tools/tablet/VideoDecoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <fstream>
#include <vector>

namespace orvane::tablet {
namespace {

std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

} // namespace

// The libav free functions take the address of a pointer and set it to null. Here that is only the
// local parameter, as unique_ptr has already given up its own copy.
void VideoDecoder::FreeContext::operator()(AVCodecContext* context) const {
    avcodec_free_context(&context);
}

void VideoDecoder::FreePacket::operator()(AVPacket* packet) const {
    av_packet_free(&packet);
}

void VideoDecoder::FreeFrame::operator()(AVFrame* frame) const {
    av_frame_free(&frame);
}

// A failed allocation leaves a null pointer instead of throwing. decode reports a missing packet_
// or frame_; without lastPicture_ it still counts pictures but cannot keep them.
VideoDecoder::VideoDecoder()
    : packet_(av_packet_alloc())
    , frame_(av_frame_alloc())
    , lastPicture_(av_frame_alloc()) {}

VideoDecoder::~VideoDecoder() = default;

std::optional<std::string> VideoDecoder::open(transport::CodecId codec) {
    // Both are cleared first and codec_ is set only after success, so a failed open leaves no
    // context and the next decode tries again.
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
    // The span's data may be null when it is empty, and memcpy must not be given a null pointer
    // even for zero bytes.
    if (!packet.empty()) {
        std::memcpy(packet_->data, packet.data(), packet.size());
    }
    const int sent = avcodec_send_packet(context_.get(), packet_.get());
    // Released before the result is checked, so the buffer is freed on failure too and packet_ is
    // ready for the next call.
    av_packet_unref(packet_.get());
    if (sent < 0) {
        result.error = errorText(sent);
        return result;
    }
    for (;;) {
        const int received = avcodec_receive_frame(context_.get(), frame_.get());
        // EAGAIN is the normal end of the loop: the decoder wants more input. A packet that yields
        // no picture therefore returns zero frames and no error.
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) {
            break;
        }
        if (received < 0) {
            result.error = errorText(received);
            break;
        }
        ++result.frames;
        // The size has to be read before av_frame_move_ref, which resets frame_ to an empty frame.
        result.width = frame_->width;
        result.height = frame_->height;
        if (lastPicture_) {
            // av_frame_move_ref overwrites its target without releasing it, so the previous
            // picture must be unreferenced first or its buffers would leak.
            av_frame_unref(lastPicture_.get());
            av_frame_move_ref(lastPicture_.get(), frame_.get());
            hasLastPicture_ = true;
        } else {
            av_frame_unref(frame_.get());
        }
    }
    return result;
}

std::optional<std::string> VideoDecoder::saveLastPicture(const std::filesystem::path& path) const {
    // The flag is set only where lastPicture_ is non-null, so the dereference below needs no
    // further check.
    if (!hasLastPicture_) {
        return "no picture was decoded";
    }
    const AVFrame& picture = *lastPicture_;
    const int width = picture.width;
    const int height = picture.height;
    SwsContext* scaler =
        sws_getContext(width, height, static_cast<AVPixelFormat>(picture.format), width, height,
                       AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
    if (scaler == nullptr) {
        const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(picture.format));
        return std::string("cannot convert pictures of format ") + (name ? name : "unknown");
    }
    // Unspecified matrix and range are BT.601 and limited, as libswscale assumes too.
    const int matrix =
        picture.colorspace == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT : picture.colorspace;
    const int fullRange = picture.color_range == AVCOL_RANGE_JPEG ? 1 : 0;
    // The output is full-range RGB. The last three arguments leave the picture unadjusted:
    // brightness 0, and contrast and saturation 1 << 16, which is 1.0 in 16.16 fixed point.
    sws_setColorspaceDetails(scaler, sws_getCoefficients(matrix), fullRange,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    // Rows are packed at three bytes per pixel with no padding, as PPM requires: a width of 1920
    // gives 5760 bytes per row.
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 3;
    std::vector<std::uint8_t> rgb(rowBytes * static_cast<std::size_t>(height));
    std::uint8_t* const target[] = {rgb.data()};
    const int targetStride[] = {static_cast<int>(rowBytes)};
    sws_scale(scaler, picture.data, picture.linesize, 0, height, target, targetStride);
    sws_freeContext(scaler);

    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << "P6\n" << width << ' ' << height << "\n255\n";
    file.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
    // Closing flushes the buffered data, so the check below catches a late write error as well as
    // a file that never opened.
    file.close();
    if (!file) {
        return "cannot write " + path.string();
    }
    return std::nullopt;
}

} // namespace orvane::tablet
