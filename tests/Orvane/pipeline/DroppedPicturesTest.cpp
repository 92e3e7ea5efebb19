// Pictures that the packet sink drops on a link that stalls, against the real encoders with their
// repeats of a still screen: whatever the sink drops, and wherever (among changing pictures,
// among repeats, as a change ends a still run), every picture the tablet gets decodes to its
// own source, and nothing reaches it that predicts from a picture it did not get.

#include "Orvane/pipeline/EncodedPacketMaking.hpp"
#include "Orvane/pipeline/NetworkPacketSink.hpp"
#include "OrvaneTransport/FrameCodec.hpp"
#include "Platform/network/MemoryConnection.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"
#include "Platform/video/BgrxConversion.hpp"
#include "Platform/video/LibavCompressionSession.hpp"
#include "tests/support/LibavTestDecoder.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using platform::CompressionPropertyKey;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int32_t width = 320;
constexpr std::int32_t height = 192;

// A picture unlike its neighbours everywhere: a gradient moved by `shift` with a bar at a place
// of its own, so that a picture shown in place of another is plain.
platform::PixelBuffer picture(int shift) {
    auto made = platform::PixelBuffer::allocate(width, height);
    for (int y = 0; y < height; ++y) {
        auto* row = made.mutableBaseAddress() + static_cast<std::ptrdiff_t>(y) * made.bytesPerRow();
        for (int x = 0; x < width; ++x) {
            const bool bar = (x + shift * 23) % width < 40;
            row[x * 4 + 0] = static_cast<std::uint8_t>(bar ? 250 : (x * 3 + shift * 17));
            row[x * 4 + 1] = static_cast<std::uint8_t>(bar ? 250 : (y * 2 + shift * 29));
            row[x * 4 + 2] = static_cast<std::uint8_t>((x ^ y) + shift * 41);
            row[x * 4 + 3] = 0;
        }
    }
    return made;
}

Bytes lumaOf(const platform::PixelBuffer& source) {
    Bytes luma(static_cast<std::size_t>(width * height));
    Bytes u(luma.size() / 4);
    Bytes v(luma.size() / 4);
    EXPECT_TRUE(platform::convertBgrxToI420(source, {luma.data(), width}, {u.data(), width / 2},
                                            {v.data(), width / 2}));
    return luma;
}

// Encodes one picture at a time and waits for what the session makes of it.
class Encoder {
public:
    explicit Encoder(platform::VideoCodecType codec)
        : codec_(codec) {
        platform::LibavEncoderOptions options;
        // The repeats begin a few pictures into a still run, as on a settled screen.
        options.quietPictures = 2;
        options.hevcQuietPictures = 2;
        platform::LibavCompressionSessionCreator creator(options);
        auto made = creator.createSession({width, height, codec, std::nullopt});
        EXPECT_EQ(made.status, platform::compressionSuccess);
        session_ = made.session;
        using Key = CompressionPropertyKey;
        const platform::ProfileLevel profile{codec == platform::VideoCodecType::hevc
                                                 ? platform::CodecProfile::hevcMain
                                                 : platform::CodecProfile::h264High,
                                             0};
        const std::pair<Key, platform::CompressionPropertyValue> properties[] = {
            {Key::realTime, true},
            {Key::allowFrameReordering, false},
            {Key::prioritizeEncodingSpeedOverQuality, true},
            {Key::profileLevel, profile},
            {Key::averageBitRate, std::int64_t{4'000'000}},
            {Key::dataRateLimits, platform::DataRateLimit{500'000, 1.0}},
            {Key::maxKeyFrameInterval, std::int64_t{2147483647}},
            {Key::expectedFrameRate, std::int64_t{30}},
        };
        for (const auto& [key, value] : properties) {
            EXPECT_EQ(session_->setProperty(key, value), platform::compressionSuccess);
        }
    }
    ~Encoder() { session_->invalidate(); }

    // The rate the sink's adaptation asks for, as the encoder applies it: libx265 opens again
    // for it, with a keyframe.
    void applyRate(std::int64_t bitrate) {
        EXPECT_EQ(session_->setProperty(CompressionPropertyKey::averageBitRate, bitrate),
                  platform::compressionSuccess);
        EXPECT_EQ(session_->setProperty(CompressionPropertyKey::dataRateLimits,
                                        platform::DataRateLimit{bitrate / 8, 1.0}),
                  platform::compressionSuccess);
    }

    // The packet of picture `index` (its presentation time tells the index), or none when the
    // session made nothing of it.
    std::optional<EncodedPacket> encode(const platform::PixelBuffer& source, int index,
                                        bool forceKeyframe) {
        std::optional<platform::EncodeFrameOptions> options;
        if (forceKeyframe) {
            options = platform::EncodeFrameOptions{true};
        }
        bool done = false;
        std::shared_ptr<const platform::SampleBuffer> sample;
        const auto handler = [&](platform::CompressionStatus,
                                 std::shared_ptr<const platform::SampleBuffer> made) {
            std::lock_guard lock(mutex_);
            sample = std::move(made);
            done = true;
            arrived_.notify_all();
        };
        const auto time = platform::SampleTime::make(1'000'000 + index * 33'333, 1'000'000);
        EXPECT_EQ(session_->encodeFrame(source, time, platform::SampleTime::make(1, 30), options,
                                        handler),
                  platform::compressionSuccess);
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(arrived_.wait_for(lock, 30s, [&] { return done; })) << index;
        if (!sample) {
            return std::nullopt;
        }
        PacketStamp stamp;
        stamp.codec = codec_ == platform::VideoCodecType::hevc ? VideoCodec::hevc : VideoCodec::h264;
        stamp.size = {width, height};
        stamp.captureMicros = static_cast<std::uint64_t>(index);
        stamp.generation = 1;
        return makeEncodedPacket(*sample, stamp);
    }

private:
    platform::VideoCodecType codec_;
    std::shared_ptr<platform::CompressionSession> session_;
    std::mutex mutex_;
    std::condition_variable arrived_;
};

struct Scenario {
    std::string name;
    platform::VideoCodecType codec;
    // Picture by picture: the content (pictures with the same number are the same picture, so
    // that a run of them is a still screen the session repeats).
    std::vector<int> contents;
    // The pictures during which the link stalls: the frame in flight completes only after.
    int stallFrom;
    int stallTo;
};

std::vector<int> runs(std::initializer_list<std::pair<int, int>> contentAndCount) {
    std::vector<int> contents;
    for (const auto& [content, count] : contentAndCount) {
        contents.insert(contents.end(), static_cast<std::size_t>(count), content);
    }
    return contents;
}

std::vector<int> moving(int from, int count) {
    std::vector<int> contents;
    for (int k = 0; k < count; ++k) {
        contents.push_back(from + k);
    }
    return contents;
}

std::vector<int> operator+(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class DroppedPictures : public ::testing::TestWithParam<platform::VideoCodecType> {};

TEST_P(DroppedPictures, NothingThatPredictsFromADroppedPictureReachesTheTablet) {
    const auto codec = GetParam();
    const std::vector<Scenario> scenarios = {
        // The pictures dropped change; the stall ends while the screen is still.
        {"before repeats", codec, moving(0, 12) + runs({{100, 40}}) + moving(200, 10), 4, 30},
        // The stall begins and ends within a still run: repeats are dropped.
        {"between repeats", codec, moving(0, 6) + runs({{100, 50}}) + moving(200, 10), 14, 40},
        // Repeats are dropped, and the stall ends among changing pictures.
        {"after repeats", codec, moving(0, 6) + runs({{100, 30}}) + moving(200, 20), 16, 46},
        // A still run that is not repeated yet when the stall begins, and repeats after it.
        {"as repeats begin", codec, moving(0, 6) + runs({{100, 40}, {101, 40}}), 7, 60},
    };
    for (const auto& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        platform::VirtualRuntime runtime;
        auto sink = NetworkPacketSink::make(runtime);
        auto connection = platform::MemoryConnection::make(runtime);
        bool keyframeAsked = false;
        std::optional<std::int64_t> wantedRate;
        sink->setForceKeyframe([&] { keyframeAsked = true; });
        sink->setOnAdaptation([&](AdaptationTarget target) { wantedRate = target.bitrate; });
        sink->acceptGeneration(1);
        sink->resetAdaptation(4'000'000, 30);
        sink->attach(connection);
        Encoder encoder(codec);
        std::int64_t appliedRate = 4'000'000;

        std::vector<platform::PixelBuffer> sources;
        int dropped = 0;
        for (std::size_t index = 0; index < scenario.contents.size(); ++index) {
            const int at = static_cast<int>(index);
            if (index == 0 || scenario.contents[index] != scenario.contents[index - 1]) {
                sources.push_back(picture(scenario.contents[index]));
            } else {
                sources.push_back(sources.back()); // the same pixels: a still screen
            }
            const bool stalled = at >= scenario.stallFrom && at < scenario.stallTo;
            if (!stalled) {
                while (connection->outstandingSendCount() > 0) {
                    connection->completeNextSend();
                    runtime.runUntilIdle();
                }
            }
            if (wantedRate && *wantedRate != appliedRate) {
                appliedRate = *wantedRate;
                encoder.applyRate(appliedRate);
            }
            auto packet = encoder.encode(sources.back(), at, std::exchange(keyframeAsked, false));
            if (!packet) {
                continue;
            }
            const auto sentBefore = connection->sendCount();
            const auto overflowsBefore = sink->statsSnapshot().dropOverflowCount;
            sink->send(*packet);
            runtime.advance(33ms);
            if (connection->sendCount() == sentBefore &&
                sink->statsSnapshot().dropOverflowCount != overflowsBefore) {
                ++dropped;
            }
        }
        while (connection->outstandingSendCount() > 0) {
            connection->completeNextSend();
            runtime.runUntilIdle();
        }
        EXPECT_GT(sink->statsSnapshot().dropOverflowCount, 0) << "the stall dropped pictures";

        // What crossed the link, decoded in order; each picture against its source.
        testsupport::LibavTestDecoder decoder(codec == platform::VideoCodecType::hevc
                                                  ? AV_CODEC_ID_HEVC
                                                  : AV_CODEC_ID_H264);
        std::vector<Bytes> decoded;
        decoder.onPicture = [&](const AVFrame& frame) {
            Bytes luma;
            for (int y = 0; y < frame.height; ++y) {
                luma.insert(luma.end(), frame.data[0] + y * frame.linesize[0],
                            frame.data[0] + y * frame.linesize[0] + frame.width);
            }
            decoded.push_back(std::move(luma));
        };
        std::vector<int> sentIndices;
        for (const auto& send : connection->sends()) {
            const auto frame = transport::FrameCodec::decode(send.bytes, 0);
            const auto& header = std::get<transport::VideoFrameHeader>(frame.message);
            sentIndices.push_back(static_cast<int>(header.captureWallClockMicros));
            decoder.decode(Bytes(send.bytes.begin() + frame.bytesConsumed, send.bytes.end()));
        }
        decoder.finish();
        EXPECT_EQ(decoder.errors, 0);
        ASSERT_EQ(decoded.size(), sentIndices.size());
        int wrong = 0;
        for (std::size_t k = 0; k < decoded.size(); ++k) {
            const Bytes source = lumaOf(sources[static_cast<std::size_t>(sentIndices[k])]);
            double difference = 0;
            for (std::size_t at = 0; at < source.size(); ++at) {
                difference += std::abs(int(source[at]) - int(decoded[k][at]));
            }
            const double mean = difference / double(source.size());
            if (mean >= 10.0) {
                ++wrong;
            }
            EXPECT_LT(mean, 10.0) << "picture " << sentIndices[k] << " (sent " << k << " of "
                                  << decoded.size() << ") decodes to something else";
        }
        std::printf("%s, %s: %zu sent of %zu, %d wrong\n", scenario.name.c_str(),
                    codec == platform::VideoCodecType::hevc ? "hevc" : "h264",
                    sentIndices.size(), scenario.contents.size(), wrong);
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, DroppedPictures,
                         ::testing::Values(platform::VideoCodecType::h264,
                                           platform::VideoCodecType::hevc),
                         [](const auto& info) {
                             return info.param == platform::VideoCodecType::hevc ? "hevc" : "h264";
                         });

} // namespace
} // namespace orvane
