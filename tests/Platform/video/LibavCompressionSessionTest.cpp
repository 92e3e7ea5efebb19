// The libavcodec sessions with the real libx264 and libx265: what they output must decode with
// libavcodec's own decoders. Waits are for real encoder output, by event, bounded.

#include "Platform/system/Log.hpp"
#include "Platform/video/LibavCompressionSession.hpp"

#include "Platform/video/BgrxConversion.hpp"
#include "tests/support/DensePage.hpp"
#include "tests/support/LibavTestDecoder.hpp"
#include "tests/support/ScrollingTextPage.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace orvane::platform {
namespace {

using orvane::testsupport::LibavTestDecoder;

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int32_t width = 640;
constexpr std::int32_t height = 400;

// A picture that changes everywhere from one frame to the next, with a moving square.
PixelBuffer movingPicture(int frame, std::int32_t w = width, std::int32_t h = height) {
    auto picture = PixelBuffer::allocate(w, h);
    for (int y = 0; y < h; ++y) {
        auto* row =
            picture.mutableBaseAddress() + static_cast<std::ptrdiff_t>(y) * picture.bytesPerRow();
        for (int x = 0; x < w; ++x) {
            bool square = x >= frame * 8 % w && x < frame * 8 % w + 64 && y >= 100 && y < 164;
            row[x * 4 + 0] = static_cast<std::uint8_t>(square ? 255 : x + frame * 3);
            row[x * 4 + 1] = static_cast<std::uint8_t>(square ? 255 : y + frame);
            row[x * 4 + 2] = static_cast<std::uint8_t>((x ^ y) + frame);
            row[x * 4 + 3] = 0;
        }
    }
    return picture;
}

std::uint32_t mix(std::uint32_t value) {
    value ^= value >> 16;
    value *= 0x7feb352dU;
    value ^= value >> 15;
    value *= 0x846ca68bU;
    value ^= value >> 16;
    return value;
}

// A page of a desktop: fine text, five-by-seven glyphs of one-pixel strokes in black and grey,
// in lines eleven pixels apart on white, under a grey title bar; `seed` chooses the words.
PixelBuffer textPage(std::uint32_t seed, std::int32_t w = width, std::int32_t h = height) {
    auto picture = PixelBuffer::allocate(w, h);
    for (int y = 0; y < h; ++y) {
        auto* row =
            picture.mutableBaseAddress() + static_cast<std::ptrdiff_t>(y) * picture.bytesPerRow();
        const int line = y / 11;
        const int inLine = y % 11;
        const std::uint32_t lineHash = mix(seed + static_cast<std::uint32_t>(line) * 7919U);
        const int lineCells = 10 + static_cast<int>(lineHash % static_cast<std::uint32_t>(w / 6));
        for (int x = 0; x < w; ++x) {
            std::uint8_t value = y < 22 ? 0xDF : 0xFF;
            const int cell = x / 6;
            const std::uint32_t glyph = mix(lineHash + static_cast<std::uint32_t>(cell));
            if (inLine >= 2 && inLine < 9 && x % 6 < 5 && cell < lineCells && glyph % 7 != 0) {
                const auto bit = static_cast<std::uint32_t>((inLine - 2) * 5 + x % 6);
                if ((mix(glyph % 80 + 3) >> (bit % 31)) & 1U) {
                    value = (glyph & 8) != 0 ? 0x00 : 0x60;
                }
            }
            row[x * 4 + 0] = row[x * 4 + 1] = row[x * 4 + 2] = value;
            row[x * 4 + 3] = 0;
        }
    }
    return picture;
}

// A picture with the same pixels in new memory: to the session, a changed picture.
PixelBuffer copyOf(const PixelBuffer& picture) {
    auto copy = PixelBuffer::allocate(picture.width(), picture.height());
    std::copy(picture.baseAddress(),
              picture.baseAddress() +
                  static_cast<std::ptrdiff_t>(picture.bytesPerRow()) * picture.height(),
              copy.mutableBaseAddress());
    return copy;
}

// The luma of a B,G,R,X picture as the session's conversion makes it.
Bytes sourceLuma(const PixelBuffer& picture) {
    const int w = picture.width();
    Bytes luma(static_cast<std::size_t>(w) * static_cast<std::size_t>(picture.height()));
    Bytes u(luma.size() / 4);
    Bytes v(luma.size() / 4);
    EXPECT_TRUE(convertBgrxToI420(picture, {luma.data(), w}, {u.data(), w / 2}, {v.data(), w / 2}));
    return luma;
}

// The luma PSNR of a decoded picture against its source's luma.
double lumaPsnr(const AVFrame& decoded, const Bytes& luma) {
    double squares = 0;
    for (int y = 0; y < decoded.height; ++y) {
        const auto* row = decoded.data[0] + static_cast<std::ptrdiff_t>(y) * decoded.linesize[0];
        const auto* want = luma.data() + static_cast<std::ptrdiff_t>(y) * decoded.width;
        for (int x = 0; x < decoded.width; ++x) {
            const double difference = double(row[x]) - double(want[x]);
            squares += difference * difference;
        }
    }
    const double mean = squares / double(luma.size());
    return mean == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mean);
}

SampleTime frameTime(int frame) {
    return SampleTime::make(1'000'000 + frame * 16'667, 1'000'000);
}
const SampleTime frameDuration = SampleTime::make(1, 60);

struct Output {
    CompressionStatus status = compressionSuccess;
    std::shared_ptr<const SampleBuffer> sample;
    std::thread::id thread;
};

// Gathers the outputs that arrive on the session's output thread.
class Outputs {
public:
    CompressionOutputHandler handler() {
        return [this](CompressionStatus status, std::shared_ptr<const SampleBuffer> sample) {
            std::lock_guard lock(mutex_);
            outputs_.push_back({status, std::move(sample), std::this_thread::get_id()});
            arrived_.notify_all();
        };
    }
    std::vector<Output> waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, 30s, [&] { return outputs_.size() >= count; });
        return outputs_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Output> outputs_;
};

bool isKeyframe(const SampleBuffer& sample) {
    return !(sample.attachments && !sample.attachments->empty() &&
             sample.attachments->front().notSync.value_or(false));
}

// The sample as an Annex B stream, parameter sets first on keyframes.
Bytes annexB(const SampleBuffer& sample) {
    Bytes stream;
    const Bytes startCode{0, 0, 0, 1};
    if (isKeyframe(sample) && sample.formatDescription) {
        for (const auto& set : sample.formatDescription->parameterSets) {
            stream.insert(stream.end(), startCode.begin(), startCode.end());
            stream.insert(stream.end(), set.begin(), set.end());
        }
    }
    Bytes data(sample.dataBuffer->dataLength());
    EXPECT_EQ(sample.dataBuffer->copyDataBytes(0, data), compressionSuccess);
    for (std::size_t at = 0; at + 4 <= data.size();) {
        std::size_t length = std::size_t{data[at]} << 24 | std::size_t{data[at + 1]} << 16 |
                             std::size_t{data[at + 2]} << 8 | data[at + 3];
        EXPECT_LE(at + 4 + length, data.size());
        stream.insert(stream.end(), startCode.begin(), startCode.end());
        stream.insert(stream.end(), data.begin() + static_cast<std::ptrdiff_t>(at + 4),
                      data.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
        at += 4 + length;
    }
    return stream;
}

AVCodecID codecId(VideoCodecType codec) {
    return codec == VideoCodecType::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
}

std::shared_ptr<CompressionSession> softwareSession(VideoCodecType codec, std::int32_t w = width,
                                                    std::int32_t h = height,
                                                    LibavEncoderOptions options = {}) {
    LibavCompressionSessionCreator creator(std::move(options));
    auto made = creator.createSession({w, h, codec, std::nullopt});
    EXPECT_EQ(made.status, compressionSuccess);
    return made.session;
}

// The properties the encoder sets on every session, at a live-streaming bit rate.
void configureForStreaming(CompressionSession& session, VideoCodecType codec) {
    using Key = CompressionPropertyKey;
    ProfileLevel profile{
        codec == VideoCodecType::hevc ? CodecProfile::hevcMain : CodecProfile::h264High, 0};
    const std::pair<Key, CompressionPropertyValue> properties[] = {
        {Key::realTime, true},
        {Key::allowFrameReordering, false},
        {Key::prioritizeEncodingSpeedOverQuality, true},
        {Key::maxFrameDelayCount, std::int64_t{1}},
        {Key::profileLevel, profile},
        {Key::averageBitRate, std::int64_t{4'500'000}},
        {Key::dataRateLimits, DataRateLimit{1'125'000, 1.0}},
        {Key::maxKeyFrameInterval, std::int64_t{2147483647}},
        {Key::maxKeyFrameIntervalDuration, 0.0},
        {Key::expectedFrameRate, std::int64_t{60}},
    };
    for (const auto& [key, value] : properties) {
        EXPECT_EQ(session.setProperty(key, value), compressionSuccess)
            << compressionPropertyKeyText(key);
    }
}

class LibavSoftwareSession : public ::testing::TestWithParam<VideoCodecType> {};

INSTANTIATE_TEST_SUITE_P(Codecs, LibavSoftwareSession,
                         ::testing::Values(VideoCodecType::h264, VideoCodecType::hevc),
                         [](const auto& info) {
                             return std::string(videoCodecTypeText(info.param));
                         });

TEST_P(LibavSoftwareSession, SixtyMovingFramesDecodeWithoutErrorAndAForcedFrameIsAKeyframe) {
    auto codec = GetParam();
    auto session = softwareSession(codec);
    configureForStreaming(*session, codec);
    ASSERT_EQ(session->prepareToEncodeFrames(), compressionSuccess);

    Outputs outputs;
    for (int frame = 0; frame < 60; ++frame) {
        std::optional<EncodeFrameOptions> options;
        if (frame == 30) {
            options = EncodeFrameOptions{true};
        }
        ASSERT_EQ(session->encodeFrame(movingPicture(frame), frameTime(frame), frameDuration,
                                       options, outputs.handler()),
                  compressionSuccess)
            << frame;
    }
    auto got = outputs.waitFor(60);
    ASSERT_EQ(got.size(), 60u);

    LibavTestDecoder decoder(codecId(codec));
    std::size_t expectedSets = codec == VideoCodecType::hevc ? 3 : 2;
    for (int frame = 0; frame < 60; ++frame) {
        const auto& output = got[static_cast<std::size_t>(frame)];
        ASSERT_EQ(output.status, compressionSuccess);
        ASSERT_TRUE(output.sample) << frame;
        EXPECT_NE(output.thread, std::this_thread::get_id());
        const auto& sample = *output.sample;
        EXPECT_EQ(sample.presentationTime, frameTime(frame));
        EXPECT_EQ(sample.decodeTime, frameTime(frame));
        bool keyframe = isKeyframe(sample);
        // No periodic keyframes: only the first picture and the forced one.
        EXPECT_EQ(keyframe, frame == 0 || frame == 30) << frame;
        ASSERT_TRUE(sample.formatDescription);
        EXPECT_EQ(sample.formatDescription->codec, codec);
        EXPECT_EQ(sample.formatDescription->parameterSets.size(), expectedSets);
        auto first = sample.formatDescription->parameterSetAtIndex(0);
        EXPECT_EQ(first.count, expectedSets);
        EXPECT_EQ(first.nalUnitHeaderLength, 4);
        // The data carry only picture units; the parameter sets live in the description.
        auto stream = annexB(sample);
        decoder.decode(stream);
    }
    decoder.finish();
    EXPECT_EQ(decoder.errors, 0);
    EXPECT_EQ(decoder.pictures, 60);
    EXPECT_EQ(decoder.lastWidth, width);
    EXPECT_EQ(decoder.lastHeight, height);
    session->invalidate();
}

// A '420v' picture from capture is encoded as it is: the decoded picture has its luma and
// chroma (not swapped, not converted again), and the stream says how to read them.
TEST_P(LibavSoftwareSession, A420vPictureDecodesToItsOwnColours) {
    auto codec = GetParam();
    auto session = softwareSession(codec);
    configureForStreaming(*session, codec);
    ASSERT_EQ(session->prepareToEncodeFrames(), compressionSuccess);

    // Quadrants of red, green, blue and grey.
    const std::uint32_t colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0x808080};
    auto bgrx = PixelBuffer::allocate(width, height);
    for (int y = 0; y < height; ++y) {
        auto* row = bgrx.mutableBaseAddress() + static_cast<std::ptrdiff_t>(y) * bgrx.bytesPerRow();
        for (int x = 0; x < width; ++x) {
            const auto rgb = colours[(y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1)];
            row[x * 4 + 0] = static_cast<std::uint8_t>(rgb);
            row[x * 4 + 1] = static_cast<std::uint8_t>(rgb >> 8);
            row[x * 4 + 2] = static_cast<std::uint8_t>(rgb >> 16);
        }
    }
    const auto picture = PixelBuffer::allocate(width, height, PixelBuffer::format420v);
    ASSERT_TRUE(convertBgrxToNv12(
        bgrx, {picture.mutableBaseAddressOfPlane(0), picture.bytesPerRowOfPlane(0)},
        {picture.mutableBaseAddressOfPlane(1), picture.bytesPerRowOfPlane(1)}));

    Outputs outputs;
    ASSERT_EQ(
        session->encodeFrame(picture, frameTime(0), frameDuration, std::nullopt, outputs.handler()),
        compressionSuccess);
    auto got = outputs.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].sample);

    LibavTestDecoder decoder(codecId(codec));
    int checked = 0;
    decoder.onPicture = [&](const AVFrame& decoded) {
        EXPECT_EQ(decoded.format, AV_PIX_FMT_YUV420P);
        EXPECT_EQ(decoded.color_range, AVCOL_RANGE_MPEG);
        EXPECT_EQ(decoded.colorspace, AVCOL_SPC_SMPTE170M);
        for (const auto& [x, y] : {std::pair{width / 4, height / 4},
                                   {width * 3 / 4, height / 4},
                                   {width / 4, height * 3 / 4},
                                   {width * 3 / 4, height * 3 / 4}}) {
            SCOPED_TRACE(testing::Message() << "at " << x << "," << y);
            const auto* uv = picture.baseAddressOfPlane(1) +
                             static_cast<std::ptrdiff_t>(y / 2) * picture.bytesPerRowOfPlane(1) +
                             x / 2 * 2;
            const int expected[] = {
                picture.baseAddressOfPlane(
                    0)[static_cast<std::ptrdiff_t>(y) * picture.bytesPerRowOfPlane(0) + x],
                uv[0], uv[1]};
            const int decodedValues[] = {
                decoded.data[0][static_cast<std::ptrdiff_t>(y) * decoded.linesize[0] + x],
                decoded.data[1][static_cast<std::ptrdiff_t>(y / 2) * decoded.linesize[1] + x / 2],
                decoded.data[2][static_cast<std::ptrdiff_t>(y / 2) * decoded.linesize[2] + x / 2]};
            for (int plane = 0; plane < 3; ++plane) {
                EXPECT_NEAR(decodedValues[plane], expected[plane], 3) << "plane " << plane;
            }
        }
        ++checked;
    };
    decoder.decode(annexB(*got[0].sample));
    decoder.finish();
    EXPECT_EQ(decoder.errors, 0);
    EXPECT_EQ(checked, 1);
    session->invalidate();
}

TEST_P(LibavSoftwareSession, KeyframeCadenceIsTheSessionsOwnAndChangesWhileRunning) {
    auto codec = GetParam();
    auto session = softwareSession(codec);
    configureForStreaming(*session, codec);
    ASSERT_EQ(session->setProperty(CompressionPropertyKey::maxKeyFrameInterval, std::int64_t{10}),
              compressionSuccess);
    Outputs outputs;
    int frame = 0;
    auto encode = [&](int count) {
        for (int end = frame + count; frame < end; ++frame) {
            ASSERT_EQ(session->encodeFrame(movingPicture(frame), frameTime(frame), frameDuration,
                                           std::nullopt, outputs.handler()),
                      compressionSuccess);
        }
    };
    encode(25);
    // 0 means no periodic keyframes here, unlike libavcodec's gop_size 0.
    ASSERT_EQ(session->setProperty(CompressionPropertyKey::maxKeyFrameInterval, std::int64_t{0}),
              compressionSuccess);
    encode(15);
    // A duration limit: 0.1 s is six pictures at 60 per second.
    ASSERT_EQ(session->setProperty(CompressionPropertyKey::maxKeyFrameIntervalDuration, 0.1),
              compressionSuccess);
    encode(10);
    auto got = outputs.waitFor(50);
    ASSERT_EQ(got.size(), 50u);
    std::vector<int> keyframes;
    for (int index = 0; index < 50; ++index) {
        if (got[static_cast<std::size_t>(index)].sample &&
            isKeyframe(*got[static_cast<std::size_t>(index)].sample)) {
            keyframes.push_back(index);
        }
    }
    // 0, 10, 20 by the interval; none from 25 to 39; 40 (0.25 s after 20), then 46 (0.1 s).
    EXPECT_EQ(keyframes, (std::vector<int>{0, 10, 20, 40, 46}));
    session->invalidate();
}

// A still screen is sharpened as far as encoding every picture sharpens it, and is so again
// before each keyframe of a two-second cadence (a tablet that does not ask for keyframes gets
// them on a still screen too); in between it costs next to nothing. A page of fine text held
// still (the same picture handed again, every 1/60 s) beside the same page in new memory each
// time (which the session cannot tell from a change, so it encodes every picture), both decoded
// and measured against the page (luma PSNR); with the cadence and with keyframes on request.
TEST_P(LibavSoftwareSession, AStillScreenIsAsSharpAsOneEncodedEveryTimeAndStaysSo) {
    const auto codec = GetParam();
    // The page comes half a second after the first keyframe; the run ends five seconds after it.
    constexpr std::size_t changeAt = 30;
    constexpr std::size_t end = 300;
    const auto before = textPage(1);
    const auto page = textPage(2);
    const auto after = textPage(3);
    const auto beforeLuma = sourceLuma(before);
    const auto pageLuma = sourceLuma(page);
    const auto afterLuma = sourceLuma(after);
    struct Run {
        std::vector<double> psnr;
        std::vector<bool> keyframes;
        std::vector<std::size_t> bytes;
    };
    const auto run = [&](bool still, double cadenceSeconds) {
        auto session = softwareSession(codec);
        configureForStreaming(*session, codec);
        EXPECT_EQ(session->setProperty(CompressionPropertyKey::maxKeyFrameIntervalDuration,
                                       cadenceSeconds),
                  compressionSuccess);
        std::vector<PixelBuffer> sources(changeAt, before);
        while (sources.size() < end) {
            sources.push_back(still ? page : copyOf(page));
        }
        sources.push_back(after);
        Outputs outputs;
        for (std::size_t index = 0; index < sources.size(); ++index) {
            EXPECT_EQ(session->encodeFrame(sources[index], frameTime(static_cast<int>(index)),
                                           frameDuration, std::nullopt, outputs.handler()),
                      compressionSuccess);
        }
        const auto got = outputs.waitFor(sources.size());
        Run result;
        LibavTestDecoder decoder(codecId(codec));
        decoder.onPicture = [&](const AVFrame& decoded) {
            const std::size_t index = result.psnr.size();
            result.psnr.push_back(lumaPsnr(decoded, index < changeAt ? beforeLuma
                                                    : index < end    ? pageLuma
                                                                     : afterLuma));
        };
        for (const auto& output : got) {
            EXPECT_TRUE(output.sample);
            if (output.sample) {
                result.keyframes.push_back(isKeyframe(*output.sample));
                result.bytes.push_back(output.sample->dataBuffer->dataLength());
                decoder.decode(annexB(*output.sample));
            }
        }
        decoder.finish();
        EXPECT_EQ(decoder.errors, 0);
        EXPECT_EQ(result.psnr.size(), sources.size());
        session->invalidate();
        return result;
    };
    for (const double cadence : {2.0, 0.0}) {
        SCOPED_TRACE(cadence > 0 ? "a keyframe every two seconds" : "keyframes on request");
        const Run still = run(true, cadence);
        const Run everyTime = run(false, cadence);
        ASSERT_EQ(still.psnr.size(), end + 1);
        ASSERT_EQ(everyTime.psnr.size(), end + 1);

        // Keyframes by the cadence alone, on the still screen as on the changing one.
        std::vector<bool> keyframes(end + 1, false);
        keyframes[0] = true;
        if (cadence > 0) {
            keyframes[120] = keyframes[240] = true;
        }
        EXPECT_EQ(everyTime.keyframes, keyframes);
        // The still screen's keyframe of the cadence is made by an encoder without a rate
        // buffer: the next page opens one at the session's rates, its first picture a keyframe.
        if (cadence > 0) {
            keyframes[end] = true;
        }
        EXPECT_EQ(still.keyframes, keyframes);
        // In the quarter second before each keyframe after the first second of the page, and
        // before the end: as sharp. Before that, and before the end, only repeats, a few dozen
        // bytes a picture.
        for (const std::size_t next : {std::size_t{240}, end}) {
            for (std::size_t index = next - 15; index < next; ++index) {
                EXPECT_GE(still.psnr[index], everyTime.psnr[index] - 0.5)
                    << "picture " << index << " of the still screen: " << still.psnr[index]
                    << " dB, encoded every time " << everyTime.psnr[index] << " dB";
            }
            const std::size_t quietFrom = next == end ? end - 15 : next - 40;
            for (std::size_t index = quietFrom; index < quietFrom + 15; ++index) {
                EXPECT_LE(still.bytes[index], 64u) << "picture " << index;
            }
        }
        std::printf("%s%s: still screen %.1f dB, encoded every time %.1f dB\n",
                    videoCodecTypeText(codec).data(), cadence > 0 ? ", keyframes every 2 s" : "",
                    still.psnr[end - 1], everyTime.psnr[end - 1]);
    }
}

// A dense page held still for a tablet on the two-second cadence is as sharp as for a tablet that
// asks for keyframes: 4 s after it is drawn, just before a keyframe of the cadence, in the
// keyframe, and just before the next; once settled, the encoder codes nothing more (the keyframe
// is the same bytes each time, repeats between). Then a cursor appears and stays over the next
// keyframe, which is made again for the screen with the cursor, as sharp; then a new page. All of
// it decodes as it should: the stream stays whole. 1920×1200 at 12 Mbit/s.
TEST_P(LibavSoftwareSession, ASettledDensePageOnTheCadenceIsAsSharpAsForATabletThatAsks) {
    const auto codec = GetParam();
    constexpr std::int32_t w = 1920;
    constexpr std::int32_t h = 1200;
    constexpr std::size_t pageEnd = 610; // the page from picture 1 to 609
    const auto before = textPage(1, w, h);
    const auto page = orvane::test::densePage(w, h);
    auto cursor = copyOf(page);
    for (int y = 400; y < 416; ++y) {
        std::fill_n(cursor.mutableBaseAddress() +
                        static_cast<std::ptrdiff_t>(y) * cursor.bytesPerRow() + 640 * 4,
                    8 * 4, std::uint8_t{0});
    }
    const auto after = textPage(3, w, h);
    std::vector<PixelBuffer> sources{before};
    sources.insert(sources.end(), pageEnd - 1, page);
    constexpr std::size_t cursorEnd = 740; // the cursor from picture 610 to 739
    sources.insert(sources.end(), cursorEnd - pageEnd, cursor);
    sources.insert(sources.end(), 20, after);
    // The pictures measured: 4 s after the page, before the keyframe at 8 s, that keyframe, and
    // before the one at 10 s; the cursor's keyframe at 12 s and the picture after it.
    const std::vector<std::size_t> measured{241, 479, 480, 599, 720, 739};

    struct Run {
        std::map<std::size_t, double> psnr;
        std::vector<std::shared_ptr<const SampleBuffer>> samples;
        // Presentation times of the pictures the encoder was given.
        std::vector<std::int64_t> encoded;
        double last = 0;
        int errors = 0;
    };
    const auto run = [&](double cadenceSeconds) {
        Run result;
        LibavEncoderOptions options;
        options.admitsPicture = [&result](std::int64_t micros) {
            result.encoded.push_back(micros);
            return true;
        };
        auto session = softwareSession(codec, w, h, options);
        configureForStreaming(*session, codec);
        EXPECT_EQ(
            session->setProperty(CompressionPropertyKey::averageBitRate, std::int64_t{12'000'000}),
            compressionSuccess);
        EXPECT_EQ(session->setProperty(CompressionPropertyKey::dataRateLimits,
                                       DataRateLimit{3'000'000, 1.0}),
                  compressionSuccess);
        EXPECT_EQ(session->setProperty(CompressionPropertyKey::maxKeyFrameIntervalDuration,
                                       cadenceSeconds),
                  compressionSuccess);
        Outputs outputs;
        for (std::size_t index = 0; index < sources.size(); ++index) {
            EXPECT_EQ(session->encodeFrame(sources[index], frameTime(static_cast<int>(index)),
                                           frameDuration, std::nullopt, outputs.handler()),
                      compressionSuccess);
        }
        const auto got = outputs.waitFor(sources.size());
        session->invalidate();
        const auto pageLuma = sourceLuma(page);
        const auto cursorLuma = sourceLuma(cursor);
        const auto afterLuma = sourceLuma(after);
        std::size_t index = 0;
        LibavTestDecoder decoder(codecId(codec));
        decoder.onPicture = [&](const AVFrame& decoded) {
            if (std::find(measured.begin(), measured.end(), index) != measured.end()) {
                result.psnr[index] = lumaPsnr(decoded, index < pageEnd ? pageLuma : cursorLuma);
            }
            if (index + 1 == sources.size()) {
                result.last = lumaPsnr(decoded, afterLuma);
            }
            ++index;
        };
        for (const auto& output : got) {
            EXPECT_TRUE(output.sample);
            if (output.sample) {
                result.samples.push_back(output.sample);
                decoder.decode(annexB(*output.sample));
            }
        }
        decoder.finish();
        result.errors = decoder.errors;
        EXPECT_EQ(index, sources.size());
        return result;
    };
    const Run asking = run(0.0);
    const Run cadence = run(2.0);
    EXPECT_EQ(asking.errors, 0);
    EXPECT_EQ(cadence.errors, 0);
    ASSERT_EQ(cadence.samples.size(), sources.size());
    for (const auto index : measured) {
        EXPECT_GE(cadence.psnr.at(index), asking.psnr.at(index) - 1.0)
            << "picture " << index << ": on the cadence " << cadence.psnr.at(index)
            << " dB, asking " << asking.psnr.at(index) << " dB";
    }
    std::printf("%s, dense page at 4 s, before, in and after the keyframe at 8 s: on the cadence "
                "%.1f %.1f %.1f %.1f dB, asking %.1f %.1f %.1f %.1f dB\n",
                videoCodecTypeText(codec).data(), cadence.psnr.at(241), cadence.psnr.at(479),
                cadence.psnr.at(480), cadence.psnr.at(599), asking.psnr.at(241),
                asking.psnr.at(479), asking.psnr.at(480), asking.psnr.at(599));

    // The keyframes of the cadence, and from 4 s on nothing for the encoder: the keyframes at 6,
    // 8 and 10 s are the one at 4 s again, byte for byte.
    const auto bytesOf = [](const SampleBuffer& sample) {
        Bytes data(sample.dataBuffer->dataLength());
        EXPECT_EQ(sample.dataBuffer->copyDataBytes(0, data), compressionSuccess);
        return data;
    };
    for (std::size_t index = 1; index < pageEnd; ++index) {
        EXPECT_EQ(isKeyframe(*cadence.samples[index]), index % 120 == 0) << "picture " << index;
    }
    EXPECT_EQ(bytesOf(*cadence.samples[360]), bytesOf(*cadence.samples[240]));
    EXPECT_EQ(bytesOf(*cadence.samples[480]), bytesOf(*cadence.samples[240]));
    EXPECT_EQ(bytesOf(*cadence.samples[600]), bytesOf(*cadence.samples[240]));
    const auto encodedBetween = [&](std::size_t from, std::size_t to) {
        return std::count_if(cadence.encoded.begin(), cadence.encoded.end(), [&](auto micros) {
            return micros >= frameTime(static_cast<int>(from)).value &&
                   micros < frameTime(static_cast<int>(to)).value;
        });
    };
    EXPECT_EQ(encodedBetween(241, pageEnd), 0);
    EXPECT_LE(encodedBetween(0, pageEnd), 150) << "the page's sharpening and keyframes";
    // The cursor: refined where it is, and a keyframe of its own at 12 s, a few pictures in all.
    EXPECT_TRUE(isKeyframe(*cadence.samples[720]));
    EXPECT_NE(bytesOf(*cadence.samples[720]), bytesOf(*cadence.samples[240]));
    EXPECT_GT(encodedBetween(pageEnd, cursorEnd), 0);
    EXPECT_LE(encodedBetween(pageEnd, cursorEnd), 8);
    EXPECT_GE(cadence.last, asking.last - 1.0)
        << "the new page: on the cadence " << cadence.last << " dB, asking " << asking.last;
}

// The first keyframe's SPS as the format description holds it.
std::vector<std::uint8_t> firstSps(CompressionSession& session, VideoCodecType codec) {
    Outputs outputs;
    EXPECT_EQ(session.encodeFrame(movingPicture(0), frameTime(0), frameDuration, std::nullopt,
                                  outputs.handler()),
              compressionSuccess);
    auto got = outputs.waitFor(1);
    if (got.empty() || !got[0].sample || !got[0].sample->formatDescription) {
        return {};
    }
    for (const auto& set : got[0].sample->formatDescription->parameterSets) {
        bool sps = codec == VideoCodecType::hevc ? (set[0] & 0x7E) == 0x42 : (set[0] & 0x1F) == 7;
        if (sps) {
            return set;
        }
    }
    return {};
}

TEST(LibavCompressionSession, TheStreamCarriesTheAskedProfileAndLevel) {
    // libx264 at ultrafast would write Constrained Baseline for every ask; the tablet was told
    // the planned profile and the encoder checks the SPS against it.
    struct Case {
        ProfileLevel asked;
        int profileIdc;
        bool constraintSet1; // Constrained Baseline is profile 66 with this flag
        int levelIdc;        // 0: whatever libx264 finds
    };
    const Case cases[] = {
        {{CodecProfile::h264ConstrainedBaseline, 0}, 66, true, 0},
        {{CodecProfile::h264Main, 41}, 77, false, 41},
        {{CodecProfile::h264High, 0}, 100, false, 0},
        {{CodecProfile::h264High, 52}, 100, false, 52},
    };
    for (const auto& c : cases) {
        auto session = softwareSession(VideoCodecType::h264);
        configureForStreaming(*session, VideoCodecType::h264);
        ASSERT_EQ(session->setProperty(CompressionPropertyKey::profileLevel, c.asked),
                  compressionSuccess);
        auto sps = firstSps(*session, VideoCodecType::h264);
        ASSERT_GE(sps.size(), 4u) << profileLevelText(c.asked);
        EXPECT_EQ(sps[1], c.profileIdc) << profileLevelText(c.asked);
        if (c.constraintSet1) {
            EXPECT_NE(sps[2] & 0x40, 0) << profileLevelText(c.asked);
        }
        if (c.levelIdc != 0) {
            EXPECT_EQ(sps[3], c.levelIdc) << profileLevelText(c.asked);
        }
        session->invalidate();
    }

    auto hevc = softwareSession(VideoCodecType::hevc);
    configureForStreaming(*hevc, VideoCodecType::hevc);
    auto sps = firstSps(*hevc, VideoCodecType::hevc);
    ASSERT_GE(sps.size(), 4u);
    EXPECT_EQ(sps[3] & 0x1F, 1); // general_profile_idc: Main
    hevc->invalidate();
}

// A still screen hands the same picture over and over. The encoder sharpens it until its
// pictures stay small (here after three, to keep the runs short) and then it is repeated
// without encoding. The stream decodes whole, repeats show the picture before them, and the
// pictures after a still run (which the encoder numbered without knowing of the repeats)
// decode right. A keyframe forced on the still screen is the encoder's, and the screen is
// sharpened again after it.
TEST(LibavCompressionSession, AnUnchangedPictureIsRepeatedCheaplyAndTheStreamStaysWhole) {
    struct Case {
        const char* name;
        VideoCodecType codec;
        ProfileLevel profile;
        // A repeat's sample is this small at most, the encoder's own pictures larger: libx264's
        // have four slices here; libx265's picture of nothing codes a merge candidate in each
        // coding tree unit, where a repeat's have none (a repeat's rows are a few bytes each).
        std::size_t repeatBytes;
    };
    const Case cases[] = {
        {"H.264 High", VideoCodecType::h264, {CodecProfile::h264High, 0}, 24},
        {"H.264 Constrained Baseline",
         VideoCodecType::h264,
         {CodecProfile::h264ConstrainedBaseline, 0},
         24},
        {"H.264 Main (CABAC)", VideoCodecType::h264, {CodecProfile::h264Main, 0}, 24},
        {"HEVC", VideoCodecType::hevc, {CodecProfile::hevcMain, 0}, 48},
    };
    // Three changed pictures, each held still for a while; two keyframes forced in the second
    // run, each once the repeats have begun.
    constexpr int stillRun = 120;
    constexpr int forcedAt = stillRun + 1 + 40;
    constexpr int forcedAgainAt = forcedAt + 50;
    LibavEncoderOptions quickly;
    quickly.quietPictures = 3;
    quickly.hevcQuietPictures = 3;
    for (const auto& c : cases) {
        auto session = softwareSession(c.codec, width, height, quickly);
        configureForStreaming(*session, c.codec);
        ASSERT_EQ(session->setProperty(CompressionPropertyKey::profileLevel, c.profile),
                  compressionSuccess);
        Outputs outputs;
        std::vector<PixelBuffer> sources;
        int frame = 0;
        for (int run = 0; run < 3; ++run) {
            const auto picture = movingPicture(run * 5);
            for (int repeat = 0; repeat <= stillRun; ++repeat, ++frame) {
                std::optional<EncodeFrameOptions> options;
                if (frame == forcedAt || frame == forcedAgainAt) {
                    options = EncodeFrameOptions{true};
                }
                ASSERT_EQ(session->encodeFrame(picture, frameTime(frame), frameDuration, options,
                                               outputs.handler()),
                          compressionSuccess)
                    << c.name << " " << frame;
                sources.push_back(picture);
            }
        }
        const auto total = static_cast<std::size_t>(frame);
        auto got = outputs.waitFor(total);
        ASSERT_EQ(got.size(), total) << c.name;

        LibavTestDecoder decoder(codecId(c.codec));
        std::vector<Bytes> lumas;
        decoder.onPicture = [&lumas](const AVFrame& picture) {
            Bytes luma;
            for (int y = 0; y < picture.height; ++y) {
                luma.insert(luma.end(), picture.data[0] + y * picture.linesize[0],
                            picture.data[0] + y * picture.linesize[0] + picture.width);
            }
            lumas.push_back(std::move(luma));
        };
        std::vector<bool> repeated;
        for (std::size_t index = 0; index < total; ++index) {
            ASSERT_TRUE(got[index].sample) << c.name << " " << index;
            const auto& sample = *got[index].sample;
            EXPECT_EQ(sample.presentationTime, frameTime(static_cast<int>(index)));
            EXPECT_EQ(isKeyframe(sample), index == 0 || index == forcedAt || index == forcedAgainAt)
                << c.name << index;
            repeated.push_back(sample.dataBuffer->dataLength() <= c.repeatBytes);
            decoder.decode(annexB(sample));
        }
        const auto tiny =
            static_cast<std::size_t>(std::count(repeated.begin(), repeated.end(), true));
        decoder.finish();
        EXPECT_EQ(decoder.errors, 0) << c.name;
        ASSERT_EQ(lumas.size(), total) << c.name;

        // Most of each still run is repeated without the encoder, but a keyframe starts the
        // sharpening over (once the link has had the time to carry it).
        std::printf("%s: %zu of %zu repeated\n", c.name, tiny, total);
        EXPECT_GT(tiny, total / 2) << c.name;
        for (const int keyframe : {forcedAt, forcedAgainAt}) {
            EXPECT_TRUE(repeated[static_cast<std::size_t>(keyframe - 1)]) << c.name << keyframe;
            const auto after = repeated.begin() + keyframe + 1;
            EXPECT_FALSE(std::all_of(after, after + 30, [](bool tiny) { return tiny; }))
                << c.name << keyframe;
        }
        // Every picture shows its source, within the coding error; the last of each run is the
        // one before it.
        Bytes source(static_cast<std::size_t>(width * height));
        Bytes u(source.size() / 4);
        Bytes v(source.size() / 4);
        for (std::size_t index = 0; index < total; ++index) {
            if (index == 0 || !sources[index].sharesPixelsWith(sources[index - 1])) {
                ASSERT_TRUE(convertBgrxToI420(sources[index], {source.data(), width},
                                              {u.data(), width / 2}, {v.data(), width / 2}));
            }
            // Every fourth sample of every fourth row: a wrong picture differs everywhere.
            double difference = 0;
            double samples = 0;
            for (std::size_t y = 0; y < height; y += 4) {
                for (std::size_t x = 0; x < width; x += 4) {
                    difference +=
                        std::abs(int(source[y * width + x]) - int(lumas[index][y * width + x]));
                    ++samples;
                }
            }
            EXPECT_LT(difference / samples, 8.0) << c.name << " picture " << index;
        }
        for (std::size_t last = stillRun; last < total; last += stillRun + 1) {
            EXPECT_EQ(lumas[last], lumas[last - 1]) << c.name << " picture " << last;
        }
        session->invalidate();
    }
}

// Blocks of flat colour, each block's colour taken `shift` blocks further on: a picture the
// encoder codes as nothing as soon as it is unchanged.
PixelBuffer blocks(int shift) {
    static constexpr std::uint32_t colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00,
                                                0xFF00FF, 0x00FFFF, 0xFFFFFF, 0x808080};
    auto picture = PixelBuffer::allocate(width, height);
    for (int y = 0; y < height; ++y) {
        auto* row =
            picture.mutableBaseAddress() + static_cast<std::ptrdiff_t>(y) * picture.bytesPerRow();
        for (int x = 0; x < width; ++x) {
            const auto colour =
                colours[static_cast<std::size_t>((y * 2 / height * 4 + x * 4 / width + shift) % 8)];
            row[x * 4 + 0] = static_cast<std::uint8_t>(colour);
            row[x * 4 + 1] = static_cast<std::uint8_t>(colour >> 8);
            row[x * 4 + 2] = static_cast<std::uint8_t>(colour >> 16);
            row[x * 4 + 3] = 0;
        }
    }
    return picture;
}

// The decoded luma, row after row.
Bytes lumaOf(const AVFrame& picture) {
    Bytes luma;
    for (int y = 0; y < picture.height; ++y) {
        luma.insert(luma.end(), picture.data[0] + y * picture.linesize[0],
                    picture.data[0] + y * picture.linesize[0] + picture.width);
    }
    return luma;
}

// The mean absolute difference of a decoded luma from its source's.
double lumaError(const Bytes& decoded, const Bytes& luma) {
    double difference = 0;
    for (std::size_t at = 0; at < luma.size() && at < decoded.size(); ++at) {
        difference += std::abs(int(luma[at]) - int(decoded[at]));
    }
    return difference / double(luma.size());
}

// A text cursor blinking on a settled page: each blink is encoded and refined where it is, in a
// picture or two of the encoder, and the page around it stays as sharp as it was; a change of
// the whole page still starts the sharpening over. Keyframes on request, as a tablet that asks
// for them has.
TEST_P(LibavSoftwareSession, ABlinkingCursorIsRefinedWhereItIsNotOverTheWholePage) {
    const auto codec = GetParam();
    const auto page = textPage(2);
    auto cursor = copyOf(page);
    for (int y = 100; y < 116; ++y) {
        std::fill_n(cursor.mutableBaseAddress() +
                        static_cast<std::ptrdiff_t>(y) * cursor.bytesPerRow() + 200 * 4,
                    8 * 4, std::uint8_t{0});
    }
    const auto pageLuma = sourceLuma(page);
    const auto cursorLuma = sourceLuma(cursor);
    // Two seconds to settle, then a blink every 32 pictures (0.53 s) for four seconds; then the
    // page changes.
    constexpr std::size_t settle = 120;
    constexpr std::size_t blinks = 8;
    constexpr std::size_t blinkPictures = 32;
    constexpr std::size_t end = settle + blinks * blinkPictures;
    std::vector<PixelBuffer> sources(settle, page);
    for (std::size_t blink = 0; blink < blinks; ++blink) {
        sources.insert(sources.end(), blinkPictures, blink % 2 == 0 ? cursor : page);
    }
    const auto other = textPage(3);
    sources.insert(sources.end(), 30, other);

    auto session = softwareSession(codec);
    configureForStreaming(*session, codec);
    Outputs outputs;
    for (std::size_t index = 0; index < sources.size(); ++index) {
        ASSERT_EQ(session->encodeFrame(sources[index], frameTime(static_cast<int>(index)),
                                       frameDuration, std::nullopt, outputs.handler()),
                  compressionSuccess);
    }
    const auto got = outputs.waitFor(sources.size());
    ASSERT_EQ(got.size(), sources.size());
    session->invalidate();
    std::vector<double> psnr;
    LibavTestDecoder decoder(codecId(codec));
    decoder.onPicture = [&](const AVFrame& decoded) {
        const auto index = psnr.size();
        psnr.push_back(
            index < end
                ? lumaPsnr(decoded, sources[index].sharesPixelsWith(cursor) ? cursorLuma : pageLuma)
                : 0.0);
    };
    std::vector<std::size_t> bytes;
    for (const auto& output : got) {
        ASSERT_TRUE(output.sample);
        bytes.push_back(output.sample->dataBuffer->dataLength());
        decoder.decode(annexB(*output.sample));
    }
    decoder.finish();
    EXPECT_EQ(decoder.errors, 0);
    ASSERT_EQ(psnr.size(), sources.size());

    // A repeat is a few dozen bytes; the encoder's pictures of the unchanged page are more.
    const auto encoded = [&](std::size_t from, std::size_t to) {
        return std::count_if(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                             bytes.begin() + static_cast<std::ptrdiff_t>(to),
                             [](std::size_t size) { return size > 64; });
    };
    const double settled = psnr[settle - 1];
    for (std::size_t blink = 0; blink < blinks; ++blink) {
        const auto from = settle + blink * blinkPictures;
        EXPECT_LE(encoded(from, from + blinkPictures), 3) << "blink " << blink;
        EXPECT_GE(psnr[from + blinkPictures - 1], settled - 0.5) << "blink " << blink;
    }
    // The new page is sharpened by more of the encoder's pictures than a blink.
    EXPECT_GT(encoded(end, sources.size()), 3);
}

// libx265 asked for two references, as an encoder build that keeps more would: after repeats,
// its next picture refers to two pictures whose places the repeats have taken. That picture is
// never sent: the session encodes the same picture again at once, as a keyframe, so that the
// decoder gets every picture right (each shows its source, a repeat the picture before it).
TEST(LibavCompressionSession, APictureThatCannotFollowTheRepeatsIsEncodedAgainAsAKeyframe) {
    LibavEncoderOptions options;
    options.x265Parameters = "ref=2";
    options.quietPictures = 1;
    options.hevcQuietPictures = 1;
    auto session = softwareSession(VideoCodecType::hevc, width, height, options);
    configureForStreaming(*session, VideoCodecType::hevc);
    // Four pictures, each held still for a while.
    constexpr int stillRun = 20;
    std::vector<PixelBuffer> sources;
    std::vector<Bytes> runLumas;
    for (int run = 0; run < 4; ++run) {
        const auto picture = blocks(run);
        sources.insert(sources.end(), stillRun, picture);
        runLumas.push_back(sourceLuma(picture));
    }
    Outputs outputs;
    for (std::size_t index = 0; index < sources.size(); ++index) {
        ASSERT_EQ(session->encodeFrame(sources[index], frameTime(static_cast<int>(index)),
                                       frameDuration, std::nullopt, outputs.handler()),
                  compressionSuccess);
    }
    const auto got = outputs.waitFor(sources.size());
    ASSERT_EQ(got.size(), sources.size());

    LibavTestDecoder decoder(AV_CODEC_ID_HEVC);
    std::vector<Bytes> lumas;
    decoder.onPicture = [&lumas](const AVFrame& picture) { lumas.push_back(lumaOf(picture)); };
    std::size_t repeats = 0;
    for (std::size_t index = 0; index < got.size(); ++index) {
        ASSERT_TRUE(got[index].sample) << index;
        const auto& sample = *got[index].sample;
        EXPECT_EQ(sample.presentationTime, frameTime(static_cast<int>(index)));
        repeats += sample.dataBuffer->dataLength() <= 48 ? 1 : 0;
        // Each change follows repeats: encoded again as a keyframe.
        EXPECT_EQ(isKeyframe(sample), index % stillRun == 0) << index;
        decoder.decode(annexB(sample));
    }
    decoder.finish();
    EXPECT_EQ(decoder.errors, 0);
    ASSERT_EQ(lumas.size(), sources.size());
    EXPECT_GE(repeats, 3u * (stillRun - 5));
    for (std::size_t index = 0; index < sources.size(); ++index) {
        EXPECT_LT(lumaError(lumas[index], runLumas[index / stillRun]), 2.0) << "picture " << index;
    }
    session->invalidate();
}

// A picture the encoder refuses is not the decoder's: when it comes again (as the pacer hands
// the latest picture again), it is a change, encoded, never a repeat of the picture before it
// nor the last keyframe again, with or without a keyframe forced.
TEST(LibavCompressionSession, APictureTheEncoderRefusedIsEncodedWhenItComesAgain) {
    constexpr int refusedAt = 40;
    for (const bool forced : {true, false}) {
        SCOPED_TRACE(forced ? "forced keyframe" : "no keyframe");
        LibavEncoderOptions options;
        options.quietPictures = 3;
        options.hevcQuietPictures = 3;
        options.admitsPicture = [](std::int64_t micros) {
            return micros != frameTime(refusedAt).value;
        };
        for (auto codec : {VideoCodecType::h264, VideoCodecType::hevc}) {
            SCOPED_TRACE(videoCodecTypeText(codec));
            auto session = softwareSession(codec, width, height, options);
            configureForStreaming(*session, codec);
            // A held still, a keyframe forced on it, still again; then B, refused at first.
            const auto a = blocks(0);
            const auto b = blocks(3);
            const auto aLuma = sourceLuma(a);
            const auto bLuma = sourceLuma(b);
            Outputs outputs;
            std::vector<PixelBuffer> sent;
            for (int frame = 0; frame < 60; ++frame) {
                const auto& picture = frame < refusedAt ? a : b;
                std::optional<EncodeFrameOptions> keyframe;
                if (frame == 20 || (forced && frame == refusedAt + 1)) {
                    keyframe = EncodeFrameOptions{true};
                }
                const auto status = session->encodeFrame(picture, frameTime(frame), frameDuration,
                                                         keyframe, outputs.handler());
                ASSERT_EQ(status,
                          frame == refusedAt ? compressionEncoderFailed : compressionSuccess)
                    << frame;
                if (status == compressionSuccess) {
                    sent.push_back(picture);
                }
            }
            const auto got = outputs.waitFor(sent.size());
            ASSERT_EQ(got.size(), sent.size());
            LibavTestDecoder decoder(codecId(codec));
            std::vector<Bytes> lumas;
            decoder.onPicture = [&lumas](const AVFrame& picture) {
                lumas.push_back(lumaOf(picture));
            };
            for (const auto& output : got) {
                ASSERT_TRUE(output.sample);
                decoder.decode(annexB(*output.sample));
            }
            decoder.finish();
            EXPECT_EQ(decoder.errors, 0);
            ASSERT_EQ(lumas.size(), sent.size());
            for (std::size_t index = 0; index < sent.size(); ++index) {
                const auto& luma = sent[index].sharesPixelsWith(a) ? aLuma : bLuma;
                EXPECT_LT(lumaError(lumas[index], luma), 2.0) << "picture " << index;
            }
            session->invalidate();
        }
    }
}

TEST(LibavCompressionSession, HardwareSetupsFailCleanlyWithoutARenderNode) {
    LibavEncoderOptions options;
    // A node that is missing, and a file that is there but is no DRM device.
    options.renderNodes = {"/nonexistent/renderD128", "/dev/null"};
    LibavCompressionSessionCreator creator(options);
    const EncoderSpecification lowLatency{true, false, true};
    const EncoderSpecification required{false, true, false};
    for (auto codec : {VideoCodecType::h264, VideoCodecType::hevc}) {
        for (auto spec : {lowLatency, required}) {
            auto made = creator.createSession({width, height, codec, spec});
            EXPECT_EQ(made.status, compressionEncoderNotFound) << videoCodecTypeText(codec);
            EXPECT_FALSE(made.session);
            // What failed, in Linux's words: the present node that is no DRM device.
            EXPECT_TRUE(made.failure.starts_with("no VAAPI render node for ")) << made.failure;
            EXPECT_NE(made.failure.find("/dev/null: "), std::string::npos) << made.failure;
        }
        // The software setup of the same codec is there.
        EXPECT_EQ(creator.createSession({width, height, codec, std::nullopt}).status,
                  compressionSuccess);
    }
    EXPECT_EQ(creator.createSession({641, 400, VideoCodecType::h264, std::nullopt}).status,
              compressionInvalidParameter);
}

TEST(LibavCompressionSession, PropertiesAnswerByKindAndByWhetherTheEncoderRuns) {
    using Key = CompressionPropertyKey;
    auto h264 = softwareSession(VideoCodecType::h264);
    auto hevc = softwareSession(VideoCodecType::hevc);
    struct Case {
        CompressionSession* session;
        Key key;
        CompressionPropertyValue value;
        CompressionStatus status;
    };
    const Case beforeStart[] = {
        {h264.get(), Key::baseLayerFrameRateFraction, 0.5, compressionPropertyNotSupported},
        {h264.get(), Key::baseLayerBitRateFraction, 0.7, compressionPropertyNotSupported},
        {h264.get(), Key::averageBitRate, true, compressionInvalidParameter},
        {h264.get(), Key::averageBitRate, std::int64_t{0}, compressionInvalidParameter},
        {h264.get(), Key::dataRateLimits, DataRateLimit{0, 1.0}, compressionInvalidParameter},
        {h264.get(), Key::profileLevel, ProfileLevel{CodecProfile::hevcMain, 0},
         compressionPropertyNotSupported},
        {h264.get(), Key::profileLevel, ProfileLevel{CodecProfile::h264Main, 41},
         compressionSuccess},
        {hevc.get(), Key::profileLevel, ProfileLevel{CodecProfile::h264High, 0},
         compressionPropertyNotSupported},
        {h264.get(), Key::maxKeyFrameInterval, std::int64_t{-1}, compressionInvalidParameter},
        {h264.get(), Key::averageBitRate, std::int64_t{2'000'000}, compressionSuccess},
        {hevc.get(), Key::averageBitRate, std::int64_t{2'000'000}, compressionSuccess},
    };
    for (const auto& c : beforeStart) {
        EXPECT_EQ(c.session->setProperty(c.key, c.value), c.status)
            << compressionPropertyKeyText(c.key) << " " << compressionPropertyValueText(c.value);
    }
    auto unrated = softwareSession(VideoCodecType::h264);
    ASSERT_EQ(h264->prepareToEncodeFrames(), compressionSuccess);
    ASSERT_EQ(hevc->prepareToEncodeFrames(), compressionSuccess);
    ASSERT_EQ(unrated->prepareToEncodeFrames(), compressionSuccess);
    const Case running[] = {
        // libx264 reconfigures its cap between pictures; libx265 is opened again at the new rate.
        {h264.get(), Key::averageBitRate, std::int64_t{1'000'000}, compressionSuccess},
        {hevc.get(), Key::averageBitRate, std::int64_t{1'000'000}, compressionSuccess},
        {hevc.get(), Key::dataRateLimits, DataRateLimit{250'000, 1.0}, compressionSuccess},
        {hevc.get(), Key::averageBitRate, std::int64_t{0}, compressionInvalidParameter},
        {hevc.get(), Key::profileLevel, ProfileLevel{CodecProfile::hevcMain, 0},
         compressionPropertyNotSupported},
        {h264.get(), Key::dataRateLimits, DataRateLimit{250'000, 1.0}, compressionSuccess},
        // Started without a rate, libx264 runs uncapped; a cap cannot be added now.
        {unrated.get(), Key::averageBitRate, std::int64_t{1'000'000},
         compressionPropertyNotSupported},
        {unrated.get(), Key::dataRateLimits, DataRateLimit{250'000, 1.0},
         compressionPropertyNotSupported},
        {h264.get(), Key::profileLevel, ProfileLevel{CodecProfile::h264High, 0},
         compressionPropertyNotSupported},
        {h264.get(), Key::maxKeyFrameInterval, std::int64_t{120}, compressionSuccess},
        {hevc.get(), Key::maxKeyFrameIntervalDuration, 2.0, compressionSuccess},
    };
    for (const auto& c : running) {
        EXPECT_EQ(c.session->setProperty(c.key, c.value), c.status)
            << compressionPropertyKeyText(c.key) << " " << compressionPropertyValueText(c.value);
    }
    h264->invalidate();
    hevc->invalidate();
    unrated->invalidate();
}

TEST(LibavCompressionSession, ALowerRateWhileRunningShrinksTheX264Pictures) {
    // libx264's cap is reconfigured between pictures, by either rate property.
    using Key = CompressionPropertyKey;
    using Change = std::pair<Key, CompressionPropertyValue>;
    struct Case {
        const char* name;
        bool startWithLimit;
        std::vector<Change> changes;
    };
    const Case cases[] = {
        {"the encoder's rate update",
         true,
         {{Key::averageBitRate, std::int64_t{500'000}},
          {Key::dataRateLimits, DataRateLimit{125'000, 1.0}}}},
        {"a limit alone", true, {{Key::dataRateLimits, DataRateLimit{62'500, 1.0}}}},
        {"an average without a limit", false, {{Key::averageBitRate, std::int64_t{500'000}}}},
    };
    for (const auto& c : cases) {
        auto session = softwareSession(VideoCodecType::h264);
        ASSERT_EQ(session->setProperty(Key::realTime, true), compressionSuccess);
        ASSERT_EQ(session->setProperty(Key::prioritizeEncodingSpeedOverQuality, true),
                  compressionSuccess);
        ASSERT_EQ(session->setProperty(Key::averageBitRate, std::int64_t{8'000'000}),
                  compressionSuccess);
        if (c.startWithLimit) {
            ASSERT_EQ(session->setProperty(Key::dataRateLimits, DataRateLimit{2'000'000, 1.0}),
                      compressionSuccess);
        }
        Outputs outputs;
        for (int frame = 0; frame < 80; ++frame) {
            if (frame == 40) {
                for (const auto& [key, value] : c.changes) {
                    ASSERT_EQ(session->setProperty(key, value), compressionSuccess) << c.name;
                }
            }
            ASSERT_EQ(session->encodeFrame(movingPicture(frame), frameTime(frame), frameDuration,
                                           std::nullopt, outputs.handler()),
                      compressionSuccess);
        }
        auto got = outputs.waitFor(80);
        ASSERT_EQ(got.size(), 80u);
        auto bytes = [&](int from, int to) {
            std::size_t total = 0;
            for (int index = from; index < to; ++index) {
                total += got[static_cast<std::size_t>(index)].sample->dataBuffer->dataLength();
            }
            return total;
        };
        // Compare settled stretches on either side of the change.
        EXPECT_LT(bytes(60, 80) * 4, bytes(20, 40)) << c.name;
        session->invalidate();
    }
}

using test::ScrollingTextPage;

TEST(LibavCompressionSession, TheBitsASecondOfAnHevcStreamFollowARateChangeUpAndDown) {
    // libx265 reads its rate when it opens; the session opens it again at a new rate. Measured in
    // bytes per second of presentation time, so that a slow machine measures the same.
    using Key = CompressionPropertyKey;
    constexpr std::int32_t w = 640;
    constexpr std::int32_t h = 400;
    constexpr int perSecond = 60;
    // The encoder's rate update: the average and a limit of twice the average over a second.
    struct Rate {
        std::int64_t average;
        int fromSecond;
    };
    const Rate rates[] = {{1'000'000, 0}, {4'000'000, 2}, {1'000'000, 7}};
    constexpr int seconds = 10;
    auto session = softwareSession(VideoCodecType::hevc, w, h);
    configureForStreaming(*session, VideoCodecType::hevc);
    const ScrollingTextPage page(w, h);
    Outputs outputs;
    const auto time = [](int frame) {
        return SampleTime::make(1'000'000 + std::int64_t{frame} * 1'000'000 / perSecond, 1'000'000);
    };
    for (int frame = 0; frame < seconds * perSecond; ++frame) {
        for (const auto& rate : rates) {
            if (frame == rate.fromSecond * perSecond) {
                ASSERT_EQ(session->setProperty(Key::averageBitRate, rate.average),
                          compressionSuccess);
                ASSERT_EQ(
                    session->setProperty(Key::dataRateLimits, DataRateLimit{rate.average / 4, 1.0}),
                    compressionSuccess);
            }
        }
        ASSERT_EQ(session->encodeFrame(page.picture(frame), time(frame), frameDuration,
                                       std::nullopt, outputs.handler()),
                  compressionSuccess);
    }
    const auto total = static_cast<std::size_t>(seconds * perSecond);
    auto got = outputs.waitFor(total);
    ASSERT_EQ(got.size(), total);
    session->invalidate();

    // Bits a second over [from, to) seconds; and the stream decodes across the new encoders.
    LibavTestDecoder decoder(AV_CODEC_ID_HEVC);
    std::vector<double> bits(total);
    int keyframes = 0;
    for (std::size_t index = 0; index < total; ++index) {
        ASSERT_TRUE(got[index].sample) << index;
        bits[index] = static_cast<double>(got[index].sample->dataBuffer->dataLength()) * 8;
        keyframes += isKeyframe(*got[index].sample) ? 1 : 0;
        decoder.decode(annexB(*got[index].sample));
    }
    decoder.finish();
    EXPECT_EQ(decoder.errors, 0);
    EXPECT_EQ(decoder.pictures, static_cast<int>(total));
    const auto rate = [&](double from, double to) {
        double sum = 0;
        for (auto index = static_cast<std::size_t>(from * perSecond);
             index < static_cast<std::size_t>(to * perSecond); ++index) {
            sum += bits[index];
        }
        return sum / (to - from);
    };
    std::string figures;
    for (int at = 0; at < seconds; ++at) {
        figures += std::to_string(static_cast<int>(rate(at, at + 1) / 1000)) + " ";
    }
    SCOPED_TRACE("kbit/s in each second: " + figures);
    // The stream runs at the new rate, loosely, once the encoder has followed it: a rise two
    // seconds after it has held, a fall half a second after it. The second before a change
    // against a second once it is followed.
    const double low = static_cast<double>(rates[0].average);
    const double high = static_cast<double>(rates[1].average);
    const double beforeRise = rate(1, 2);
    const double afterRise = rate(5, 6);
    EXPECT_GT(afterRise, 2.5 * beforeRise);
    EXPECT_GT(afterRise, 0.6 * high);
    EXPECT_LT(afterRise, 1.6 * high);
    const double beforeFall = rate(6, 7);
    const double afterFall = rate(8.5, 9.5);
    EXPECT_LT(afterFall * 2.5, beforeFall);
    EXPECT_LT(afterFall, 1.6 * low);
    // The first keyframe, and one for each change.
    EXPECT_EQ(keyframes, 3);
}

TEST(LibavCompressionSession, AnHevcRateChangeCostsAKeyframeOnlyWhenItMust) {
    // Each new libx265 starts with a keyframe. A change smaller than a tenth never reopens; a
    // fall waits until it has held half a second (30 pictures), a rise two seconds (120
    // pictures), and a rise soon after a fall longer still (RateReopening). On a keyframe cadence
    // only its keyframes serve.
    using Key = CompressionPropertyKey;
    struct Change {
        int frame;
        std::int64_t average;
    };
    struct Case {
        const char* name;
        std::vector<Change> changes;
        std::vector<int> forced;
        int frames;
        std::vector<int> keyframes;
        double cadenceSeconds = 0;
    };
    const Case cases[] = {
        {"a small change reopens nothing", {{10, 4'300'000}}, {50}, 60, {0, 50}},
        {"a large fall waits half a second", {{10, 2'000'000}}, {}, 60, {0, 40}},
        {"a keyframe forced before then does not take it",
         {{10, 2'000'000}},
         {20},
         60,
         {0, 20, 40}},
        {"a change undone in time costs nothing", {{10, 2'000'000}, {20, 4'500'000}}, {}, 60, {0}},
        {"a rise waits until it has held two seconds",
         {{10, 6'000'000}, {40, 8'000'000}},
         {},
         200,
         {0, 160}},
        {"a rise soon after a fall waits",
         {{10, 8'000'000}, {150, 4'000'000}, {200, 8'000'000}},
         {},
         400,
         {0, 130, 180}},
        {"on a cadence, with its keyframe only",
         {{10, 2'000'000}},
         {},
         200,
         {0, 60, 120, 180},
         1.0},
    };
    // Small pictures: only where the keyframes fall matters here.
    constexpr std::int32_t w = 320;
    constexpr std::int32_t h = 200;
    std::vector<PixelBuffer> pictures;
    for (int frame = 0; frame < 400; ++frame) {
        pictures.push_back(movingPicture(frame, w, h));
    }
    for (const auto& c : cases) {
        auto session = softwareSession(VideoCodecType::hevc, w, h);
        configureForStreaming(*session, VideoCodecType::hevc);
        ASSERT_EQ(session->setProperty(Key::maxKeyFrameIntervalDuration, c.cadenceSeconds),
                  compressionSuccess);
        Outputs outputs;
        for (int frame = 0; frame < c.frames; ++frame) {
            for (const auto& change : c.changes) {
                if (change.frame == frame) {
                    ASSERT_EQ(session->setProperty(Key::averageBitRate, change.average),
                              compressionSuccess);
                    ASSERT_EQ(session->setProperty(Key::dataRateLimits,
                                                   DataRateLimit{change.average / 4, 1.0}),
                              compressionSuccess);
                }
            }
            std::optional<EncodeFrameOptions> options;
            if (std::ranges::find(c.forced, frame) != c.forced.end()) {
                options = EncodeFrameOptions{true};
            }
            ASSERT_EQ(session->encodeFrame(pictures[static_cast<std::size_t>(frame)],
                                           frameTime(frame), frameDuration, options,
                                           outputs.handler()),
                      compressionSuccess);
        }
        auto got = outputs.waitFor(static_cast<std::size_t>(c.frames));
        ASSERT_EQ(got.size(), static_cast<std::size_t>(c.frames)) << c.name;
        session->invalidate();
        LibavTestDecoder decoder(AV_CODEC_ID_HEVC);
        std::vector<int> keyframes;
        for (int index = 0; index < c.frames; ++index) {
            const auto& sample = got[static_cast<std::size_t>(index)].sample;
            ASSERT_TRUE(sample) << c.name << " " << index;
            if (isKeyframe(*sample)) {
                keyframes.push_back(index);
            }
            decoder.decode(annexB(*sample));
        }
        decoder.finish();
        EXPECT_EQ(keyframes, c.keyframes) << c.name;
        EXPECT_EQ(decoder.errors, 0) << c.name;
        EXPECT_EQ(decoder.pictures, c.frames) << c.name;
    }
}

// The keyframe that starts a new link's stream opens libx265 at the rate set for it at once,
// whatever the last link's history holds off; a keyframe forced otherwise does not.
TEST(LibavCompressionSession, ANewLinksFirstKeyframeOpensHevcAtItsRate) {
    using Key = CompressionPropertyKey;
    constexpr std::int32_t w = 320;
    constexpr std::int32_t h = 200;
    auto session = softwareSession(VideoCodecType::hevc, w, h);
    configureForStreaming(*session, VideoCodecType::hevc);
    LogCapture log;
    Outputs outputs;
    // A rise, a fall, a rise that the fall holds off; a forced keyframe; then a new link.
    const std::pair<int, std::int64_t> changes[] = {
        {10, 8'000'000}, {150, 3'000'000}, {200, 8'000'000}, {260, 6'000'000}};
    constexpr int forcedAt = 240;
    constexpr int newLinkAt = 270;
    constexpr int frames = 300;
    for (int frame = 0; frame < frames; ++frame) {
        for (const auto& [at, average] : changes) {
            if (at == frame) {
                ASSERT_EQ(session->setProperty(Key::averageBitRate, average), compressionSuccess);
                ASSERT_EQ(session->setProperty(Key::dataRateLimits, DataRateLimit{average / 4, 1.0}),
                          compressionSuccess);
            }
        }
        std::optional<EncodeFrameOptions> options;
        if (frame == forcedAt || frame == newLinkAt) {
            options = EncodeFrameOptions{true, frame == newLinkAt};
        }
        ASSERT_EQ(session->encodeFrame(movingPicture(frame, w, h), frameTime(frame), frameDuration,
                                       options, outputs.handler()),
                  compressionSuccess);
    }
    auto got = outputs.waitFor(frames);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(frames));
    session->invalidate();
    std::vector<int> keyframes;
    for (int index = 0; index < frames; ++index) {
        ASSERT_TRUE(got[static_cast<std::size_t>(index)].sample) << index;
        if (isKeyframe(*got[static_cast<std::size_t>(index)].sample)) {
            keyframes.push_back(index);
        }
    }
    EXPECT_EQ(keyframes, (std::vector<int>{0, 130, 180, forcedAt, newLinkAt}));
    std::vector<std::string> opened;
    for (const auto& message : log.messages("CompressionSession")) {
        if (message.find("opened again") != std::string::npos) {
            opened.push_back(message.substr(0, message.find(" bit/s")));
        }
    }
    EXPECT_EQ(opened, (std::vector<std::string>{"libx265 opened again at 8000000",
                                                "libx265 opened again at 3000000",
                                                "libx265 opened again at 6000000"}));
}

TEST(LibavCompressionSession, RefusesWrongPicturesAndAnswersInvalidSessionAfterInvalidation) {
    auto session = softwareSession(VideoCodecType::h264);
    configureForStreaming(*session, VideoCodecType::h264);
    Outputs outputs;
    EXPECT_EQ(session->encodeFrame(movingPicture(0, 320, 200), frameTime(0), frameDuration,
                                   std::nullopt, outputs.handler()),
              compressionInvalidParameter);
    EXPECT_EQ(session->encodeFrame(PixelBuffer(), frameTime(0), frameDuration, std::nullopt,
                                   outputs.handler()),
              compressionInvalidParameter);
    ASSERT_EQ(session->encodeFrame(movingPicture(1), frameTime(1), frameDuration, std::nullopt,
                                   outputs.handler()),
              compressionSuccess);
    // Presentation times must rise.
    EXPECT_EQ(session->encodeFrame(movingPicture(2), frameTime(1), frameDuration, std::nullopt,
                                   outputs.handler()),
              compressionInvalidParameter);
    session->invalidate();
    session->invalidate();
    EXPECT_EQ(session->encodeFrame(movingPicture(3), frameTime(3), frameDuration, std::nullopt,
                                   outputs.handler()),
              compressionInvalidSession);
    EXPECT_EQ(session->setProperty(CompressionPropertyKey::averageBitRate, std::int64_t{1}),
              compressionInvalidSession);
    EXPECT_EQ(session->prepareToEncodeFrames(), compressionInvalidSession);
}

TEST(LibavCompressionSession, InvalidationFromAnotherThreadNeverFreesTheEncoderUnderACall) {
    // Under AddressSanitizer a context freed while an encode runs would be reported here.
    auto session = softwareSession(VideoCodecType::h264, 1280, 800);
    configureForStreaming(*session, VideoCodecType::h264);
    auto picture = movingPicture(0, 1280, 800);
    std::mutex mutex;
    std::condition_variable changed;
    int accepted = 0;
    CompressionStatus last = compressionSuccess;
    std::thread encoder([&] {
        for (int frame = 0;; ++frame) {
            auto status = session->encodeFrame(picture, frameTime(frame), frameDuration,
                                               std::nullopt, nullptr);
            std::lock_guard lock(mutex);
            last = status;
            if (status != compressionSuccess) {
                break;
            }
            ++accepted;
            changed.notify_all();
        }
        changed.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return accepted >= 3; });
    }
    session->invalidate();
    encoder.join();
    EXPECT_EQ(last, compressionInvalidSession);
}

} // namespace
} // namespace orvane::platform
