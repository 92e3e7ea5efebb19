// Repeats in libx265's own streams of several shapes, decoded by libavcodec: a repeat shows
// exactly the picture before it, and every picture of the encoder after repeats decodes to
// exactly what it decodes to in the stream without them. Streams a repeat cannot follow exactly
// are not repeated, and a picture that cannot follow repeats is known as one. The session's use
// of the repeats is tested with the session.

#include "Platform/video/HevcRepeatPictures.hpp"

#include "Platform/video/AnnexBUnits.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace orvane::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A picture that changes everywhere with `frame`, with a square moving across it.
void paint(AVFrame& picture, int frame) {
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            const bool square = x >= frame * 12 % picture.width &&
                                x < frame * 12 % picture.width + 24 && y >= 8 && y < 40;
            picture.data[0][y * picture.linesize[0] + x] =
                static_cast<std::uint8_t>(square ? 235 : (x * 3 + y + frame * 7) & 0xFF);
        }
    }
    for (int plane = 1; plane < 3; ++plane) {
        for (int y = 0; y < picture.height / 2; ++y) {
            for (int x = 0; x < picture.width / 2; ++x) {
                picture.data[plane][y * picture.linesize[plane] + x] =
                    static_cast<std::uint8_t>(128 + ((x + y * plane + frame * 5) % 64) - 32);
            }
        }
    }
}

// libx265 through libavcodec, as the session opens it, with parameters of the case's own.
class X265 {
public:
    X265(int width, int height, const std::string& params) {
        const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
        context_ = avcodec_alloc_context3(codec);
        context_->width = width;
        context_->height = height;
        context_->pix_fmt = AV_PIX_FMT_YUV420P;
        context_->time_base = {1, 60};
        context_->max_b_frames = 0;
        context_->gop_size = 1 << 30;
        AVDictionary* options = nullptr;
        av_dict_set(&options, "preset", "ultrafast", 0);
        av_dict_set(&options, "tune", "zerolatency", 0);
        av_dict_set(&options, "forced-idr", "1", 0);
        av_dict_set(&options, "x265-params",
                    ("keyint=-1:scenecut=0:log-level=error:" + params).c_str(), 0);
        opened_ = avcodec_open2(context_, codec, &options) == 0;
        av_dict_free(&options);
        frame_ = av_frame_alloc();
        frame_->format = AV_PIX_FMT_YUV420P;
        frame_->width = width;
        frame_->height = height;
        av_frame_get_buffer(frame_, 0);
        packet_ = av_packet_alloc();
    }
    ~X265() {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&context_);
    }
    X265(const X265&) = delete;
    X265& operator=(const X265&) = delete;

    bool opened() const { return opened_; }

    // The Annex B picture for the painted frame; with zero latency it comes out at once.
    Bytes encode(int painted, bool keyframe) {
        av_frame_make_writable(frame_);
        paint(*frame_, painted);
        frame_->pts = pts_++;
        frame_->pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        EXPECT_EQ(avcodec_send_frame(context_, frame_), 0);
        Bytes picture;
        while (avcodec_receive_packet(context_, packet_) == 0) {
            picture.insert(picture.end(), packet_->data, packet_->data + packet_->size);
            av_packet_unref(packet_);
        }
        return picture;
    }

private:
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    bool opened_ = false;
    std::int64_t pts_ = 0;
};

// libavcodec's HEVC decoder; with slice threads it starts the rows of a wavefront picture at
// their entry points, as a decoder that decodes rows in parallel does.
class Decoder {
public:
    explicit Decoder(bool rowThreads) {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
        context_ = avcodec_alloc_context3(codec);
        context_->err_recognition = AV_EF_EXPLODE | AV_EF_CRCCHECK | AV_EF_BITSTREAM;
        if (rowThreads) {
            context_->thread_count = 4;
            context_->thread_type = FF_THREAD_SLICE;
        }
        EXPECT_EQ(avcodec_open2(context_, codec, nullptr), 0);
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
    }
    ~Decoder() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&context_);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Every plane of each picture the access unit gives out, row by row.
    void decode(const Bytes& accessUnit) {
        av_new_packet(packet_, static_cast<int>(accessUnit.size()));
        std::copy(accessUnit.begin(), accessUnit.end(), packet_->data);
        errors += avcodec_send_packet(context_, packet_) < 0 ? 1 : 0;
        av_packet_unref(packet_);
        while (avcodec_receive_frame(context_, frame_) == 0) {
            errors += frame_->decode_error_flags != 0 ? 1 : 0;
            Bytes samples;
            for (int plane = 0; plane < 3; ++plane) {
                const int shift = plane == 0 ? 0 : 1;
                for (int y = 0; y < frame_->height >> shift; ++y) {
                    const auto* row = frame_->data[plane] + y * frame_->linesize[plane];
                    samples.insert(samples.end(), row, row + (frame_->width >> shift));
                }
            }
            pictures.push_back(std::move(samples));
            av_frame_unref(frame_);
        }
    }

    std::vector<Bytes> pictures;
    int errors = 0;

private:
    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
};

Bytes annexB(const std::vector<Bytes>& parameterSets, const Bytes& lengthPrefixed) {
    Bytes stream;
    const auto startCode = [&stream] { stream.insert(stream.end(), {0, 0, 0, 1}); };
    for (const auto& set : parameterSets) {
        startCode();
        stream.insert(stream.end(), set.begin(), set.end());
    }
    for (std::size_t at = 0; at + 4 <= lengthPrefixed.size();) {
        const std::size_t length =
            std::size_t{lengthPrefixed[at]} << 24 | std::size_t{lengthPrefixed[at + 1]} << 16 |
            std::size_t{lengthPrefixed[at + 2]} << 8 | lengthPrefixed[at + 3];
        startCode();
        stream.insert(stream.end(), lengthPrefixed.begin() + static_cast<std::ptrdiff_t>(at + 4),
                      lengthPrefixed.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
        at += 4 + length;
    }
    return stream;
}

TEST(HevcRepeatPictures, RepeatsShowTheLastPictureAndTheEncodersLaterPicturesDecodeAsWithout) {
    struct Case {
        const char* name;
        int width;
        int height;
        const char* params;
    };
    // libx265's own choices (ultrafast: 32-sample coding tree units, wavefront rows) and the
    // shapes it can take: partial units at the right and bottom edges, the smallest coding
    // units there, a single column of units (which libx265 codes without wavefront rows), no
    // wavefront rows.
    const Case cases[] = {
        {"32 units, wavefront rows", 320, 192, "temporal-mvp=0"},
        {"edges not on a unit, 8-sample coding units", 326, 198, "temporal-mvp=0:min-cu-size=8"},
        {"64 units, edges not on a unit", 200, 136, "temporal-mvp=0:ctu=64"},
        {"one column of 16 units", 16, 120, "temporal-mvp=0:ctu=16:min-cu-size=8"},
        {"no wavefront rows", 330, 202, "temporal-mvp=0:wpp=0"},
        {"no wavefront rows, 16 units", 184, 104, "temporal-mvp=0:wpp=0:ctu=16:min-cu-size=8"},
    };
    // What each picture is: the painted frame or a repeat; a forced keyframe is marked.
    constexpr int repeat = -1;
    struct Step {
        int painted;
        bool keyframe = false;
    };
    std::vector<Step> steps;
    for (int run = 0; run < 4; ++run) {
        steps.push_back({run * 3, run == 2});
        if (run == 2) {
            steps.insert(steps.end(), 10, {repeat}); // right after a keyframe
        }
        steps.push_back({run * 3 + 1});
        // The still picture encoded once more, then repeated; the encoder's same picture after
        // the repeats refers to the last of them.
        steps.push_back({run * 3 + 1});
        steps.insert(steps.end(), 5 + run * 40, {repeat});
        steps.push_back({run * 3 + 1});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        X265 encoder(c.width, c.height, c.params);
        ASSERT_TRUE(encoder.opened());
        HevcRepeatPictures repeats;
        std::vector<Bytes> sets;
        Decoder withRepeats(false);
        Decoder byRows(true);
        Decoder encoderOnly(false);
        // Which decoded picture of the stream with repeats each of the encoder's is.
        std::vector<std::size_t> encoderPictures;
        std::size_t repeatBytes = 0;
        for (const auto& step : steps) {
            if (step.painted == repeat) {
                ASSERT_TRUE(repeats.canRepeat());
                const Bytes unit = repeats.makeRepeat();
                repeatBytes = unit.size();
                ASSERT_LT(unit.size(), 256u);
                Bytes units{0, 0, 0, static_cast<std::uint8_t>(unit.size())};
                units.insert(units.end(), unit.begin(), unit.end());
                const auto stream = annexB({}, units);
                withRepeats.decode(stream);
                byRows.decode(stream);
                continue;
            }
            const Bytes picture = encoder.encode(step.painted, step.keyframe);
            ASSERT_FALSE(picture.empty());
            encoderOnly.decode(picture);
            auto converted = lengthPrefixedFromAnnexB(VideoCodecType::hevc, picture);
            if (!converted.parameterSets.empty()) {
                sets = converted.parameterSets;
                repeats.useParameterSets(sets);
            }
            ASSERT_EQ(repeats.passEncoderPicture(converted.units),
                      RepeatPictures::Passage::followed);
            encoderPictures.push_back(withRepeats.pictures.size());
            const auto stream = annexB(
                converted.parameterSets.empty() ? std::vector<Bytes>{} : sets, converted.units);
            withRepeats.decode(stream);
            byRows.decode(stream);
        }
        EXPECT_EQ(withRepeats.errors, 0);
        EXPECT_EQ(byRows.errors, 0);
        EXPECT_EQ(encoderOnly.errors, 0);
        ASSERT_EQ(withRepeats.pictures.size(), steps.size());
        ASSERT_EQ(encoderOnly.pictures.size(), encoderPictures.size());
        EXPECT_EQ(byRows.pictures, withRepeats.pictures);
        for (std::size_t index = 0; index < encoderPictures.size(); ++index) {
            EXPECT_EQ(withRepeats.pictures[encoderPictures[index]], encoderOnly.pictures[index])
                << "encoder's picture " << index;
        }
        for (std::size_t index = 1; index < steps.size(); ++index) {
            if (steps[index].painted < 0) {
                EXPECT_EQ(withRepeats.pictures[index], withRepeats.pictures[index - 1])
                    << "repeat " << index;
            }
        }
        std::printf("%s: repeat %zu bytes\n", c.name, repeatBytes);
    }
}

// libx265's parameter sets are the same for one reference as for two: every slice is read, and
// the first that refers past the picture before it stops the repeats. With no repeat sent, the
// encoder's pictures stand as they are.
TEST(HevcRepeatPictures, StreamsARepeatCannotFollowExactlyAreNotRepeated) {
    struct Case {
        const char* name;
        const char* params;
        // The encoder's picture after which repeats stop; 0: never start.
        int stopsAfter;
    };
    const Case cases[] = {
        {"temporal motion vector prediction", "", 0},
        {"weighted prediction", "temporal-mvp=0:weightp=1", 0},
        {"B-frames", "temporal-mvp=0:bframes=2:rc-lookahead=3", 0},
        {"three references", "temporal-mvp=0:ref=3", 0},
        {"two references", "temporal-mvp=0:ref=2", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        X265 encoder(320, 192, c.params);
        ASSERT_TRUE(encoder.opened());
        HevcRepeatPictures repeats;
        int pictures = 0;
        for (int frame = 0; frame < 24; ++frame) {
            const Bytes picture = encoder.encode(frame, false);
            if (picture.empty()) {
                continue; // held back to be reordered
            }
            auto converted = lengthPrefixedFromAnnexB(VideoCodecType::hevc, picture);
            if (!converted.parameterSets.empty()) {
                repeats.useParameterSets(converted.parameterSets);
            }
            const auto passage = repeats.passEncoderPicture(converted.units);
            const bool served = pictures < c.stopsAfter;
            EXPECT_EQ(passage, served ? RepeatPictures::Passage::followed
                                      : RepeatPictures::Passage::unfollowed)
                << "picture " << pictures;
            EXPECT_EQ(repeats.canRepeat(), served) << "picture " << pictures;
            ++pictures;
        }
        EXPECT_GE(pictures, 4);
    }
}

// After repeats, a picture of libx265 asked for two references refers to two pictures, which the
// repeats have taken the places of: it is broken, and so is every later picture until a
// keyframe. The stream in which the session puts the same picture encoded as a keyframe in its
// place decodes whole, each picture as the encoder made it or as the picture before it.
TEST(HevcRepeatPictures, APictureThatCannotFollowRepeatsIsBrokenUntilAKeyframe) {
    X265 encoder(320, 192, "temporal-mvp=0:ref=2:open-gop=0");
    ASSERT_TRUE(encoder.opened());
    HevcRepeatPictures repeats;
    std::vector<Bytes> sets;
    Decoder sent(false);
    Decoder encoderOnly(false);
    // Which decoded picture of the stream sent each of the encoder's is, when it was sent.
    std::vector<std::optional<std::size_t>> encoderPictures;
    const auto send = [&](const Bytes& units, bool withSets) {
        sent.decode(annexB(withSets ? sets : std::vector<Bytes>{}, units));
    };
    const auto encode = [&](int painted, bool keyframe) {
        const Bytes picture = encoder.encode(painted, keyframe);
        encoderOnly.decode(picture);
        auto converted = lengthPrefixedFromAnnexB(VideoCodecType::hevc, picture);
        if (!converted.parameterSets.empty()) {
            sets = converted.parameterSets;
            repeats.useParameterSets(sets);
        }
        const auto passage = repeats.passEncoderPicture(converted.units);
        if (passage == RepeatPictures::Passage::broken) {
            encoderPictures.push_back(std::nullopt);
        } else {
            encoderPictures.push_back(sent.pictures.size());
            send(converted.units, !converted.parameterSets.empty());
        }
        return passage;
    };
    const auto repeat = [&] {
        ASSERT_TRUE(repeats.canRepeat());
        const Bytes unit = repeats.makeRepeat();
        Bytes units{0, 0, 0, static_cast<std::uint8_t>(unit.size())};
        units.insert(units.end(), unit.begin(), unit.end());
        send(units, false);
    };
    using Passage = RepeatPictures::Passage;
    EXPECT_EQ(encode(0, false), Passage::followed);
    EXPECT_EQ(encode(1, false), Passage::followed); // one picture before it to refer to
    for (int k = 0; k < 5; ++k) {
        repeat();
    }
    EXPECT_EQ(encode(2, false), Passage::broken);
    EXPECT_FALSE(repeats.canRepeat());
    EXPECT_EQ(encode(3, false), Passage::broken);
    EXPECT_EQ(encode(3, true), Passage::followed);
    EXPECT_TRUE(repeats.canRepeat());
    EXPECT_EQ(encode(4, false), Passage::followed);
    EXPECT_EQ(encode(5, false), Passage::unfollowed); // two before it, no repeat since the IDR

    EXPECT_EQ(sent.errors, 0);
    EXPECT_EQ(encoderOnly.errors, 0);
    ASSERT_EQ(encoderOnly.pictures.size(), encoderPictures.size());
    ASSERT_EQ(sent.pictures.size(), 10u);
    for (std::size_t index = 0; index < encoderPictures.size(); ++index) {
        if (encoderPictures[index]) {
            EXPECT_EQ(sent.pictures[*encoderPictures[index]], encoderOnly.pictures[index])
                << "encoder's picture " << index;
        }
    }
    for (std::size_t index = 2; index < 7; ++index) {
        EXPECT_EQ(sent.pictures[index], sent.pictures[1]) << "repeat " << index;
    }
}

} // namespace
} // namespace orvane::platform
