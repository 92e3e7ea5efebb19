// The reference tablet's decoder keeps the last picture and saves it as RGB with the colour
// matrix and range that the stream declares.

#include "tools/tablet/VideoDecoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <QTemporaryDir>
#include <array>
#include <fstream>
#include <gtest/gtest.h>

namespace orvane::tablet {
namespace {

// A multiple of 32, so the borders between quadrants at 32 fall on H.264 macroblock edges and
// between whole chroma samples. Colours therefore don't bleed across them.
constexpr int side = 64;
// One colour per quadrant: top left, top right, bottom left, bottom right.
constexpr std::array<std::uint32_t, 4> quadrantColours{0xFF0000, 0x00C000, 0x2040FF, 0xF0F0F0};

std::uint32_t colourAt(int x, int y) {
    // The row adds 2 and the column adds 1: x 48, y 16 gives index 1, the top right colour.
    return quadrantColours[static_cast<std::size_t>((y >= side / 2 ? 2 : 0) + (x >= side / 2))];
}

// One H.264 picture of the quadrants, converted from RGB with `matrix` and `range` and tagged
// with them.
std::vector<std::uint8_t> encodeQuadrants(AVColorSpace matrix, AVColorRange range) {
    std::vector<std::uint8_t> rgb(side * side * 3);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const std::uint32_t colour = colourAt(x, y);
            auto* p = &rgb[static_cast<std::size_t>(y * side + x) * 3];
            p[0] = static_cast<std::uint8_t>(colour >> 16);
            p[1] = static_cast<std::uint8_t>(colour >> 8);
            p[2] = static_cast<std::uint8_t>(colour);
        }
    }
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) {
        // Empty means that libx264 is missing, which the test reports as such.
        return {};
    }
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->width = side;
    context->height = side;
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->time_base = {1, 30};
    // These two fields only label the stream; the pixels are converted separately below, and both
    // must use the same matrix and range.
    context->colorspace = matrix;
    context->color_range = range;
    av_opt_set(context->priv_data, "preset", "ultrafast", 0);
    av_opt_set(context->priv_data, "tune", "zerolatency", 0);
    // A low crf keeps the coding error small enough for the narrow tolerance at the end of the
    // test.
    av_opt_set(context->priv_data, "crf", "10", 0);
    std::vector<std::uint8_t> picture;
    if (avcodec_open2(context, codec, nullptr) == 0) {
        AVFrame* frame = av_frame_alloc();
        frame->format = context->pix_fmt;
        frame->width = side;
        frame->height = side;
        frame->colorspace = matrix;
        frame->color_range = range;
        av_frame_get_buffer(frame, 0);
        SwsContext* scaler =
            sws_getContext(side, side, AV_PIX_FMT_RGB24, side, side, AV_PIX_FMT_YUV420P, SWS_POINT,
                           nullptr, nullptr, nullptr);
        // Without this call the scaler would use its default matrix for every case. The source is
        // full-range RGB, hence the 1; the target's range follows the tag. Brightness stays at 0,
        // while contrast and saturation are 1.0 in 16.16 fixed point.
        sws_setColorspaceDetails(scaler, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                                 sws_getCoefficients(matrix), range == AVCOL_RANGE_JPEG ? 1 : 0, 0,
                                 1 << 16, 1 << 16);
        const std::uint8_t* source[] = {rgb.data()};
        const int sourceStride[] = {side * 3};
        sws_scale(scaler, source, sourceStride, 0, side, frame->data, frame->linesize);
        sws_freeContext(scaler);
        AVPacket* packet = av_packet_alloc();
        avcodec_send_frame(context, frame);
        // A null frame flushes the encoder, so the loop below gets everything it still holds.
        avcodec_send_frame(context, nullptr);
        while (avcodec_receive_packet(context, packet) == 0) {
            picture.insert(picture.end(), packet->data, packet->data + packet->size);
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
        av_frame_free(&frame);
    }
    avcodec_free_context(&context);
    return picture;
}

TEST(VideoDecoderPicture, TheLastPictureIsSavedInTheColoursTheStreamDeclares) {
    av_log_set_level(AV_LOG_ERROR);
    QTemporaryDir folder;
    const std::string path = folder.filePath("picture.ppm").toStdString();
    // One decoder serves all cases, so it also has to follow a change of matrix and range between
    // streams and replace its last picture each time.
    VideoDecoder decoder;
    // Saving returns an error text, or nothing on success as checked below.
    EXPECT_EQ(decoder.saveLastPicture(path), "no picture was decoded");

    struct Case {
        AVColorSpace matrix;
        AVColorRange range;
    };
    for (const Case& tagged :
         {Case{AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG}, Case{AVCOL_SPC_BT709, AVCOL_RANGE_MPEG},
          Case{AVCOL_SPC_BT709, AVCOL_RANGE_JPEG}}) {
        SCOPED_TRACE(std::string(av_color_space_name(tagged.matrix)) + " " +
                     av_color_range_name(tagged.range));
        const auto encoded = encodeQuadrants(tagged.matrix, tagged.range);
        ASSERT_FALSE(encoded.empty()) << "libx264 is missing";
        const auto result = decoder.decode(transport::CodecId::h264, encoded);
        ASSERT_EQ(result.frames, 1) << result.error.value_or("");
        ASSERT_EQ(decoder.saveLastPicture(path), std::nullopt);

        std::ifstream file(path, std::ios::binary);
        std::string magic;
        int width = 0, height = 0, maximum = 0;
        file >> magic >> width >> height >> maximum;
        // Exactly one whitespace byte separates the PPM header from the pixels, and >> leaves it
        // unread. Skipping more could swallow a pixel whose value happens to look like a space.
        file.get();
        ASSERT_EQ(magic, "P6");
        ASSERT_EQ(width, side);
        ASSERT_EQ(height, side);
        ASSERT_EQ(maximum, 255);
        std::vector<std::uint8_t> rgb(side * side * 3);
        file.read(reinterpret_cast<char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
        // A file with too few pixels sets the stream's fail state and stops here.
        ASSERT_TRUE(file);
        // Quadrant centres, within the codec's error.
        for (const auto& [x, y] : {std::pair{16, 16}, {48, 16}, {16, 48}, {48, 48}}) {
            const auto* p = &rgb[static_cast<std::size_t>(y * side + x) * 3];
            const std::uint32_t wanted = colourAt(x, y);
            for (int channel = 0; channel < 3; ++channel) {
                // The shifts are 16, 8 and 0 for red, green and blue: channel 1 of 0x2040FF is
                // 0x40, so 64.
                const int expected = static_cast<int>((wanted >> (16 - 8 * channel)) & 0xFF);
                // The tolerance is tight enough to notice a wrong range: a grey of 240 is stored
                // as about 222 in limited range, and would be 18 off if read as full range.
                EXPECT_NEAR(p[channel], expected, 6) << "at " << x << ", " << y;
            }
        }
    }
}

} // namespace
} // namespace orvane::tablet
