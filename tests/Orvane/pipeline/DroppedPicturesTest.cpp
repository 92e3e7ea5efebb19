// Pictures that the packet sink drops, against the real encoders with their repeats of a still
// screen: wherever a picture is dropped (among changing pictures, among repeats, as a still run
// begins or ends) and whatever drops it (a backlog that overflows on a stalled link, a send that
// fails, video opened again on the link, a new link), every picture the tablet gets decodes to
// its own source, and nothing reaches it that predicts from a picture it did not get.
//
// The encoder runs a few pictures behind the sink, as a real one does: the pictures it has made
// before the sink asks for a keyframe still reach the sink after the drop.

#include "Orvane/pipeline/EncodedPacketMaking.hpp"
#include "Orvane/pipeline/NetworkPacketSink.hpp"
#include "OrvaneTransport/FrameCodec.hpp"
#include "Platform/network/MemoryConnection.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"
#include "Platform/video/BgrxConversion.hpp"
#include "Platform/video/LibavCompressionSession.hpp"
#include "tests/support/LibavTestDecoder.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using platform::CompressionPropertyKey;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int32_t width = 320;
constexpr std::int32_t height = 192;

// A textured page with a bar and a block placed by `content`: neighbouring contents differ only
// where the bar and the block were and are, so the encoder predicts most of each picture from
// the one before, and a picture decoded from the wrong one shows where they moved.
platform::PixelBuffer picture(int content) {
    auto made = platform::PixelBuffer::allocate(width, height);
    const int bar = (content * 37) % (width - 24);
    const int blockX = (content * 53) % (width - 48);
    const int blockY = (content * 29) % (height - 48);
    for (int y = 0; y < height; ++y) {
        auto* row = made.mutableBaseAddress() + static_cast<std::ptrdiff_t>(y) * made.bytesPerRow();
        for (int x = 0; x < width; ++x) {
            const bool inBar = x >= bar && x < bar + 24;
            const bool inBlock = x >= blockX && x < blockX + 48 && y >= blockY && y < blockY + 48;
            std::uint8_t b = static_cast<std::uint8_t>(x * 3 + ((x / 8 + y / 8) % 2) * 40);
            std::uint8_t g = static_cast<std::uint8_t>(y * 4 + (x ^ y) % 32);
            std::uint8_t r = static_cast<std::uint8_t>(128 + ((x * y) % 61));
            if (inBar) {
                b = g = r = 245;
            } else if (inBlock) {
                b = 20;
                g = static_cast<std::uint8_t>(40 + content * 13);
                r = 200;
            }
            row[x * 4 + 0] = b;
            row[x * 4 + 1] = g;
            row[x * 4 + 2] = r;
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

// The largest mean absolute difference of a 16×16 block: small for a picture decoded as its
// source up to the coding loss, large where a part of it comes from another picture.
double worstBlockDifference(const Bytes& source, const Bytes& decoded) {
    double worst = 0;
    for (int by = 0; by < height; by += 16) {
        for (int bx = 0; bx < width; bx += 16) {
            double sum = 0;
            for (int y = by; y < by + 16; ++y) {
                for (int x = bx; x < bx + 16; ++x) {
                    const auto at = static_cast<std::size_t>(y * width + x);
                    sum += std::abs(int(source[at]) - int(decoded[at]));
                }
            }
            worst = std::max(worst, sum / 256);
        }
    }
    return worst;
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
        options.longestSharpening = std::chrono::milliseconds(300);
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
        stamp.codec =
            codec_ == platform::VideoCodecType::hevc ? VideoCodec::hevc : VideoCodec::h264;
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

// What happens to the link before the picture at an index is encoded.
enum class LinkEvent {
    fail,    // the frame in flight fails (and the link carries again)
    reopen,  // video is opened again on the same link
    newLink, // another connection replaces the link
};

struct Scenario {
    std::string name;
    // Picture by picture: the content (a run of one content is a still screen the session
    // repeats).
    std::vector<int> contents;
    std::map<int, LinkEvent> events;
    // The link carries nothing from this picture to before that one.
    int stallFrom = -1;
    int stallTo = -1;
};

std::vector<int> still(int content, int count) {
    return std::vector<int>(static_cast<std::size_t>(count), content);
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

// What one connection carried to the tablet, in order: the pictures' indices and bytes.
struct Carried {
    std::vector<int> indices;
    std::vector<Bytes> pictures;
    std::string kinds; // K a keyframe, r a picture of a few bytes (a repeat), p another
};

Carried carriedBy(const platform::MemoryConnection& connection,
                  const std::set<std::size_t>& failed) {
    Carried carried;
    const auto sends = connection.sends();
    for (std::size_t s = 0; s < sends.size(); ++s) {
        if (failed.contains(s)) {
            continue; // never reached the tablet
        }
        const auto frame = transport::FrameCodec::decode(sends[s].bytes, 0);
        const auto& header = std::get<transport::VideoFrameHeader>(frame.message);
        carried.indices.push_back(static_cast<int>(header.captureWallClockMicros));
        carried.kinds += header.keyframe ? 'K' : header.payloadLength < 100 ? 'r' : 'p';
        carried.pictures.emplace_back(sends[s].bytes.begin() + frame.bytesConsumed,
                                      sends[s].bytes.end());
    }
    return carried;
}

// Decodes pictures in order as a tablet does; each picture's luma rows.
std::vector<Bytes> decodeAll(const std::vector<Bytes>& pictures, platform::VideoCodecType codec,
                             const std::string& what) {
    testsupport::LibavTestDecoder decoder(
        codec == platform::VideoCodecType::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    std::vector<Bytes> decoded;
    decoder.onPicture = [&](const AVFrame& frame) {
        Bytes luma;
        for (int y = 0; y < frame.height; ++y) {
            luma.insert(luma.end(), frame.data[0] + y * frame.linesize[0],
                        frame.data[0] + y * frame.linesize[0] + frame.width);
        }
        decoded.push_back(std::move(luma));
    };
    for (const auto& picture : pictures) {
        decoder.decode(picture);
    }
    decoder.finish();
    EXPECT_EQ(decoder.errors, 0) << what;
    EXPECT_EQ(decoded.size(), pictures.size()) << what;
    return decoded;
}

// Decodes what a connection carried and compares each picture with the same picture decoded
// from everything the encoder made (`intended`, by index): a picture decoded from other
// references than the encoder's differs from it. Each is near its own source as well, so that
// a repeat that does not stand in for the encoder's picture shows too. The number of pictures
// that decode to something else.
int wrongPictures(const Carried& carried, platform::VideoCodecType codec,
                  const std::map<int, Bytes>& intended,
                  const std::vector<platform::PixelBuffer>& sources, const std::string& link) {
    const auto decoded = decodeAll(carried.pictures, codec, link);
    int wrong = 0;
    for (std::size_t k = 0; k < decoded.size() && k < carried.indices.size(); ++k) {
        const int index = carried.indices[k];
        const double difference =
            worstBlockDifference(lumaOf(sources[static_cast<std::size_t>(index)]), decoded[k]);
        const bool asIntended = decoded[k] == intended.at(index);
        if (!asIntended || difference >= 24) {
            ++wrong;
            ADD_FAILURE() << link << ": picture " << index << " (carried " << k << " of "
                          << decoded.size() << ", " << carried.kinds << ") decodes to something "
                          << "else: " << (asIntended ? "as the encoder's own stream, but " : "")
                          << "a block differs from its source by " << difference << " on average";
        }
    }
    return wrong;
}

class DroppedPictures : public ::testing::TestWithParam<platform::VideoCodecType> {};

TEST_P(DroppedPictures, NothingThatPredictsFromADroppedPictureReachesTheTablet) {
    const auto codec = GetParam();
    using enum LinkEvent;
    const std::vector<Scenario> scenarios = {
        // A stall overflows the backlog.
        // The pictures dropped change; the stall ends while the screen is still.
        {"overflow before repeats", moving(0, 12) + still(100, 40) + moving(200, 10), {}, 4, 30},
        // The stall begins and ends within a still run: repeats are dropped.
        {"overflow between repeats", moving(0, 6) + still(100, 50) + moving(200, 10), {}, 20, 46},
        // Repeats are dropped, and the stall ends among changing pictures.
        {"overflow after repeats", moving(0, 6) + still(100, 30) + moving(200, 20), {}, 16, 46},
        // A still run that is not repeated yet when the stall begins, and repeats after it.
        {"overflow as repeats begin", moving(0, 6) + still(100, 40) + still(101, 40), {}, 7, 60},
        // The frame in flight fails, with the frames waiting behind it.
        {"failure before repeats", moving(0, 16) + still(100, 30), {{12, fail}}, 8, 12},
        {"failure between repeats", moving(0, 6) + still(100, 40), {{24, fail}}, 20, 24},
        {"failure after repeats",
         moving(0, 6) + still(100, 20) + moving(200, 16),
         {{30, fail}},
         26,
         30},
        // Video opened again on the link while frames wait.
        {"reopened between repeats", moving(0, 6) + still(100, 40), {{24, reopen}}, 20, 24},
        {"reopened after repeats",
         moving(0, 6) + still(100, 20) + moving(200, 16),
         {{30, reopen}},
         26,
         30},
        // Another connection takes over while frames wait on the first.
        {"new link between repeats", moving(0, 6) + still(100, 40), {{24, newLink}}, 20, 24},
    };
    for (const auto& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        platform::VirtualRuntime runtime;
        auto sink = NetworkPacketSink::make(runtime);
        std::vector<std::shared_ptr<platform::MemoryConnection>> links{
            platform::MemoryConnection::make(runtime)};
        std::vector<std::set<std::size_t>> failed(1);
        bool keyframeAsked = false;
        std::optional<std::int64_t> wantedRate;
        sink->setForceKeyframe([&] { keyframeAsked = true; });
        sink->setOnAdaptation([&](AdaptationTarget target) { wantedRate = target.bitrate; });
        sink->acceptGeneration(1);
        sink->resetAdaptation(4'000'000, 30);
        sink->attach(links.back());
        Encoder encoder(codec);
        std::int64_t appliedRate = 4'000'000;
        // Made, not yet handed to the sink.
        std::deque<EncodedPacket> onTheWay;
        std::vector<int> madeIndices;
        std::vector<Bytes> made;
        constexpr std::size_t encoderDelay = 2;

        const auto carryAll = [&] {
            auto& link = *links.back();
            while (link.outstandingSendCount() > 0) {
                link.completeNextSend();
                runtime.runUntilIdle();
            }
        };
        std::vector<platform::PixelBuffer> sources;
        for (std::size_t index = 0; index < scenario.contents.size(); ++index) {
            const int at = static_cast<int>(index);
            if (index == 0 || scenario.contents[index] != scenario.contents[index - 1]) {
                sources.push_back(picture(scenario.contents[index]));
            } else {
                sources.push_back(sources.back()); // the same pixels: a still screen
            }
            if (const auto event = scenario.events.find(at); event != scenario.events.end()) {
                auto& link = *links.back();
                switch (event->second) {
                case fail:
                    ASSERT_GT(link.outstandingSendCount(), 0u);
                    failed.back().insert(link.sendCount() - link.outstandingSendCount());
                    link.failNextSend(platform::NetworkError::fromErrno(EPIPE));
                    break;
                case reopen:
                    sink->attach(links.back());
                    break;
                case newLink:
                    links.push_back(platform::MemoryConnection::make(runtime));
                    failed.emplace_back();
                    sink->attach(links.back());
                    break;
                }
                runtime.runUntilIdle();
            }
            if (!(at >= scenario.stallFrom && at < scenario.stallTo)) {
                carryAll();
            }
            if (wantedRate && *wantedRate != appliedRate) {
                appliedRate = *wantedRate;
                encoder.applyRate(appliedRate);
            }
            if (auto packet =
                    encoder.encode(sources.back(), at, std::exchange(keyframeAsked, false))) {
                madeIndices.push_back(at);
                made.emplace_back(packet->data.begin(), packet->data.end());
                onTheWay.push_back(std::move(*packet));
            }
            if (onTheWay.size() > encoderDelay) {
                sink->send(std::move(onTheWay.front()));
                onTheWay.pop_front();
            }
            runtime.advance(33ms);
        }
        while (!onTheWay.empty()) {
            sink->send(std::move(onTheWay.front()));
            onTheWay.pop_front();
            carryAll();
        }
        carryAll();

        // What the encoder meant each picture to be: its whole stream, decoded.
        std::map<int, Bytes> intended;
        const auto intendedPictures = decodeAll(made, codec, "everything made");
        for (std::size_t k = 0; k < intendedPictures.size() && k < madeIndices.size(); ++k) {
            intended[madeIndices[k]] = intendedPictures[k];
        }
        const std::size_t madeCount = made.size();
        std::size_t carriedCount = 0;
        int wrong = 0;
        std::string kinds;
        for (std::size_t k = 0; k < links.size(); ++k) {
            const Carried carried = carriedBy(*links[k], failed[k]);
            carriedCount += carried.indices.size();
            kinds += (k ? " | " : "") + carried.kinds;
            wrong +=
                wrongPictures(carried, codec, intended, sources, "link " + std::to_string(k + 1));
        }
        EXPECT_LT(carriedCount, madeCount) << "pictures were dropped";
        std::printf("%s, %s: %zu carried of %zu made, %d wrong: %s\n", scenario.name.c_str(),
                    codec == platform::VideoCodecType::hevc ? "hevc" : "h264", carriedCount,
                    madeCount, wrong, kinds.c_str());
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
