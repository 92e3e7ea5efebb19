// What a rate change costs an HEVC software session, and how fast its stream follows. libx265
// keeps the rate it opened with, so the session opens it again at a new rate, starting with a
// keyframe (LibavCompressionSession.hpp says when).
//
// First, not timed by the library: a page of small text scrolling at 60 pictures a second,
// 4.5 Mbit/s, then 12 Mbit/s from 3 s, then 3 Mbit/s from 8 s, as the encoder's rate update
// sends them (the average, and a limit of twice it over a second; the rise is followed once it
// has held two seconds, the fall half a second after it). It prints the bits a second
// in each half second of presentation time, the second before each change beside the second
// that ends two seconds after it, and from when after each change the stream stays near the
// level it settles at.
//
// Then a slow patch as a user meets it: the scrolling page at 1920×1200 sent over a link that
// carries 4 Mbit/s from 6 s to 20 s and far more before and after, through the packet sink's
// link adaptation (AdaptationController, its send backlog of eight and the keyframe an overflow
// forces), simulated in presentation time. It prints the luma PSNR of the pictures the tablet
// gets and the bits a second it gets, in each second; the quality before the patch, and how long
// after the link clears the stream is back within 1 dB of it. Beside it the same run with H.264,
// whose libx264 takes each new rate in place: the reference.
//
// Then an hour of presentation time at 1920×1200 while the link asks for a new rate every 3 s
// (rise, fall, fall, rise), beside the same hour at one rate: the keyframes the reopenings
// cost (RateReopening keeps them few), and what the process's resident memory grows by.
//
// Then, per size, the encode call of a keyframe that opens the encoder again at a new rate,
// beside a keyframe of the running encoder (the reference: what a keyframe due costs anyway)
// and an ordinary picture; after the run it prints what the reopening adds.
//
//   build/bench/bench/hevc_rate_change_bench --benchmark_repetitions=3
//   build/bench/bench/hevc_rate_change_bench --patch      (the slow patch alone)

#include "Orvane/pipeline/AdaptationController.hpp"
#include "Orvane/pipeline/CompressionSessionFactory.hpp"
#include "Orvane/pipeline/EncoderSetups.hpp"
#include "Platform/system/Log.hpp"
#include "Platform/video/LibavCompressionSession.hpp"
#include "bench/RatioReporter.hpp"
#include "tests/support/ScrollingTextPage.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using namespace orvane;
using namespace orvane::platform;
using Clock = std::chrono::steady_clock;

constexpr int framesPerSecond = 60;

using test::ScrollingTextPage;

class Outputs {
public:
    CompressionOutputHandler handler(std::size_t index) {
        return [this, index](CompressionStatus, std::shared_ptr<const SampleBuffer> sample) {
            std::lock_guard lock(mutex_);
            if (bytes_.size() <= index) {
                bytes_.resize(index + 1);
            }
            bytes_[index] = sample && sample->dataBuffer ? sample->dataBuffer->dataLength() : 0;
            ++count_;
            arrived_.notify_all();
        };
    }
    std::vector<std::size_t> waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, std::chrono::seconds(120), [&] { return count_ >= count; });
        return bytes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::size_t> bytes_;
    std::size_t count_ = 0;
};

// The software setup as a generation makes it, at 4.5 Mbit/s.
std::shared_ptr<CompressionSession> softwareSession(VideoCodecType codec, int width, int height) {
    LibavCompressionSessionCreator creator;
    auto made = creator.createSession({width, height, codec, std::nullopt});
    if (!made.session) {
        return nullptr;
    }
    EncoderSessionSettings settings;
    settings.profileLevel = codec == VideoCodecType::hevc ? ProfileLevel{CodecProfile::hevcMain, 0}
                                                          : ProfileLevel{CodecProfile::h264High, 0};
    settings.bitrate = 4'500'000;
    settings.frameRate = framesPerSecond;
    configureSession(*made.session, EncoderSessionMode::software, settings);
    applyKeyframeCadence(*made.session, OnDemandKeyframes{}, EncoderSessionMode::software,
                         framesPerSecond);
    return made.session->prepareToEncodeFrames() == compressionSuccess ? made.session : nullptr;
}

std::shared_ptr<CompressionSession> hevcSession(int width, int height) {
    return softwareSession(VideoCodecType::hevc, width, height);
}

SampleTime at(std::int64_t micros) {
    return SampleTime::make(micros, 1'000'000);
}

void setRate(CompressionSession& session, std::int64_t bitrate) {
    applyRate(session, bitrate, dataRateLimitBytes(bitrate, std::nullopt));
}

void followRun() {
    constexpr int width = 1920;
    constexpr int height = 1200;
    struct Step {
        std::int64_t bitrate;
        int fromSecond;
    };
    const Step steps[] = {{4'500'000, 0}, {12'000'000, 3}, {3'000'000, 8}};
    constexpr int seconds = 11;
    auto session = hevcSession(width, height);
    if (!session) {
        std::printf("no HEVC software session\n");
        return;
    }
    const ScrollingTextPage page(width, height);
    Outputs outputs;
    const std::size_t total = seconds * framesPerSecond;
    for (std::size_t frame = 0; frame < total; ++frame) {
        for (const auto& step : steps) {
            if (frame == static_cast<std::size_t>(step.fromSecond * framesPerSecond)) {
                setRate(*session, step.bitrate);
            }
        }
        session->encodeFrame(page.picture(static_cast<int>(frame)),
                             at(static_cast<std::int64_t>(frame) * 1'000'000 / framesPerSecond),
                             SampleTime::make(1, framesPerSecond), std::nullopt,
                             outputs.handler(frame));
    }
    const auto bytes = outputs.waitFor(total);
    session->invalidate();
    // Bits a second over pictures [from, to).
    const auto rate = [&](std::size_t from, std::size_t to) {
        double sum = 0;
        for (std::size_t index = from; index < std::min(to, bytes.size()); ++index) {
            sum += static_cast<double>(bytes[index]) * 8;
        }
        return sum * framesPerSecond / static_cast<double>(to - from);
    };
    std::printf("HEVC %d×%d, a scrolling page; kbit/s in each half second:\n ", width, height);
    for (std::size_t from = 0; from < total; from += framesPerSecond / 2) {
        std::printf(" %.0f", rate(from, from + framesPerSecond / 2) / 1000);
    }
    std::printf("\n");
    for (std::size_t step = 1; step < std::size(steps); ++step) {
        const auto change = static_cast<std::size_t>(steps[step].fromSecond * framesPerSecond);
        const auto end =
            step + 1 < std::size(steps)
                ? static_cast<std::size_t>(steps[step + 1].fromSecond * framesPerSecond)
                : total;
        // Settled: from the first half second after which every half second up to the next
        // change lies within a third of that stretch's last second.
        const double settled = rate(end - framesPerSecond, end);
        constexpr std::size_t half = framesPerSecond / 2;
        std::size_t from = end - half;
        while (from >= change + half) {
            const double before = rate(from - half, from);
            if (before > 1.5 * settled || before * 1.5 < settled) {
                break;
            }
            from -= half;
        }
        std::printf("  %.1f → %.1f Mbit/s at %d s: the second before %.2f Mbit/s, the second "
                    "ending 2 s after %.2f Mbit/s, settled at %.2f Mbit/s from %.1f s after the "
                    "change\n",
                    static_cast<double>(steps[step - 1].bitrate) / 1e6,
                    static_cast<double>(steps[step].bitrate) / 1e6, steps[step].fromSecond,
                    rate(change - framesPerSecond, change) / 1e6,
                    rate(change + framesPerSecond, change + 2 * framesPerSecond) / 1e6,
                    settled / 1e6, static_cast<double>(from - change) / framesPerSecond);
    }
}

// One picture's encoding, waited for: its bytes as the sink frames them (Annex B, the parameter
// sets in front of a keyframe) and whether it is a keyframe.
struct Encoded {
    std::vector<std::uint8_t> annexB;
    bool keyframe = false;
};

Encoded encodeOne(CompressionSession& session, const PixelBuffer& picture, std::int64_t micros,
                  bool forceKeyframe) {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Encoded> result;
    const auto status = session.encodeFrame(
        picture, at(micros), SampleTime::make(1, framesPerSecond),
        forceKeyframe ? std::optional(EncodeFrameOptions{true}) : std::nullopt,
        [&](CompressionStatus, std::shared_ptr<const SampleBuffer> sample) {
            Encoded encoded;
            if (sample && sample->dataBuffer) {
                encoded.keyframe = !(sample->attachments && !sample->attachments->empty() &&
                                     sample->attachments->front().notSync.value_or(false));
                const std::uint8_t startCode[] = {0, 0, 0, 1};
                if (encoded.keyframe && sample->formatDescription) {
                    for (const auto& set : sample->formatDescription->parameterSets) {
                        encoded.annexB.insert(encoded.annexB.end(), startCode, startCode + 4);
                        encoded.annexB.insert(encoded.annexB.end(), set.begin(), set.end());
                    }
                }
                std::vector<std::uint8_t> data(sample->dataBuffer->dataLength());
                sample->dataBuffer->copyDataBytes(0, data);
                for (std::size_t at = 0; at + 4 <= data.size();) {
                    const std::size_t length =
                        std::size_t{data[at]} << 24 | std::size_t{data[at + 1]} << 16 |
                        std::size_t{data[at + 2]} << 8 | data[at + 3];
                    if (at + 4 + length > data.size()) {
                        break;
                    }
                    encoded.annexB.insert(encoded.annexB.end(), startCode, startCode + 4);
                    encoded.annexB.insert(encoded.annexB.end(),
                                          data.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                          data.begin() +
                                              static_cast<std::ptrdiff_t>(at + 4 + length));
                    at += 4 + length;
                }
            }
            std::lock_guard lock(mutex);
            result = std::move(encoded);
            done.notify_all();
        });
    if (status != compressionSuccess) {
        return {};
    }
    std::unique_lock lock(mutex);
    done.wait_for(lock, std::chrono::seconds(60), [&] { return result.has_value(); });
    return result.value_or(Encoded{});
}

// The tablet's decoder: the luma PSNR of each picture against the page it showed.
class QualityMeter {
public:
    explicit QualityMeter(VideoCodecType codec) {
        const AVCodec* decoder = avcodec_find_decoder(codec == VideoCodecType::hevc
                                                          ? AV_CODEC_ID_HEVC
                                                          : AV_CODEC_ID_H264);
        context_ = avcodec_alloc_context3(decoder);
        avcodec_open2(context_, decoder, nullptr);
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
    }
    ~QualityMeter() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&context_);
    }
    QualityMeter(const QualityMeter&) = delete;
    QualityMeter& operator=(const QualityMeter&) = delete;

    std::optional<double> psnr(const std::vector<std::uint8_t>& annexB, const PixelBuffer& source) {
        av_new_packet(packet_, static_cast<int>(annexB.size()));
        std::copy(annexB.begin(), annexB.end(), packet_->data);
        avcodec_send_packet(context_, packet_);
        av_packet_unref(packet_);
        std::optional<double> result;
        while (avcodec_receive_frame(context_, frame_) == 0) {
            double squares = 0;
            for (int y = 0; y < source.height(); ++y) {
                const auto* got = frame_->data[0] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[0];
                const auto* bgrx = source.baseAddress() +
                                   static_cast<std::ptrdiff_t>(y) * source.bytesPerRow();
                for (int x = 0; x < source.width(); ++x, bgrx += 4) {
                    // BT.601 into limited range, as the conversion before the encoder.
                    const int want = ((66 * bgrx[2] + 129 * bgrx[1] + 25 * bgrx[0] + 128) >> 8) + 16;
                    const double difference = double(got[x]) - want;
                    squares += difference * difference;
                }
            }
            const double mean = squares / (double(source.width()) * source.height());
            result = mean == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mean);
            av_frame_unref(frame_);
        }
        return result;
    }

private:
    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
};

// What the tablet got in each second of a slow patch.
struct PatchFigures {
    std::vector<double> psnr;      // mean of the second's pictures; 0 when none came
    std::vector<double> megabits;  // bits a second received
    std::vector<double> pictures;  // pictures received
    int reopenedKeyframes = 0;     // keyframes that no overflow asked for
    int overflows = 0;
};

// The scrolling page through the sink's adaptation over a link of `linkBits(t)` bit/s, one frame
// in flight and a backlog of eight, in presentation time. Completions feed AdaptationController;
// its bit rate goes to the session as the encoder's rate update sets it, its frame rate paces
// the pictures.
PatchFigures patchRun(VideoCodecType codec, int seconds,
                      const std::function<double(double)>& linkBits) {
    constexpr int width = 1920;
    constexpr int height = 1200;
    PatchFigures figures;
    figures.psnr.assign(static_cast<std::size_t>(seconds), 0);
    figures.megabits.assign(static_cast<std::size_t>(seconds), 0);
    figures.pictures.assign(static_cast<std::size_t>(seconds), 0);
    auto session = softwareSession(codec, width, height);
    if (!session) {
        return figures;
    }
    const ScrollingTextPage page(width, height);
    QualityMeter meter(codec);
    auto adaptation = AdaptationController::fresh({12'000'000, framesPerSecond});
    std::optional<AdaptationTarget> applied;
    struct Frame {
        std::vector<std::uint8_t> bytes;
        int picture = 0;
    };
    std::deque<Frame> backlog;
    std::optional<Frame> inFlight;
    double inFlightSent = 0;
    double inFlightDone = 0;
    bool awaitingKeyframe = false;
    bool forceKeyframe = false;
    std::int64_t overflows = 0;
    double nextPicture = 0;
    std::vector<double> psnrSum(static_cast<std::size_t>(seconds), 0);
    const auto transmit = [&](Frame frame, double now) {
        inFlightSent = now;
        inFlightDone = now + static_cast<double>(frame.bytes.size() + 51) * 8 / linkBits(now);
        inFlight = std::move(frame);
    };
    // The page starts over every 28 s, a change that no rate codes well: at 1 s, so that it
    // falls before the patch and not in the seconds that measure the stream coming back.
    const int pageOffset = 27 * framesPerSecond;
    const int ticks = seconds * framesPerSecond;
    for (int tick = 0; tick < ticks; ++tick) {
        const double now = static_cast<double>(tick) / framesPerSecond;
        // The link's completions up to now.
        while (inFlight && inFlightDone <= now) {
            const double done = inFlightDone;
            const auto second = static_cast<std::size_t>(done);
            if (second < figures.psnr.size()) {
                figures.megabits[second] += static_cast<double>(inFlight->bytes.size()) * 8 / 1e6;
                if (auto quality = meter.psnr(inFlight->bytes,
                                              page.picture(inFlight->picture + pageOffset))) {
                    psnrSum[second] += *quality;
                    figures.pictures[second] += 1;
                }
            }
            adaptation.observe(backlog.size(), overflows,
                               static_cast<std::int64_t>((done - inFlightSent) * 1e6), done);
            inFlight.reset();
            if (adaptation.target() != applied) {
                applied = adaptation.target();
                setRate(*session, applied->bitrate);
            }
            if (!backlog.empty()) {
                Frame next = std::move(backlog.front());
                backlog.pop_front();
                transmit(std::move(next), done);
            }
        }
        // A picture when the frame rate wanted has one due.
        if (now + 1e-9 < nextPicture) {
            continue;
        }
        nextPicture += 1.0 / adaptation.currentFps;
        if (nextPicture < now) {
            nextPicture = now;
        }
        const bool forced = std::exchange(forceKeyframe, false);
        auto encoded = encodeOne(*session, page.picture(tick + pageOffset),
                                 static_cast<std::int64_t>(tick) * 1'000'000 / framesPerSecond,
                                 forced);
        if (encoded.annexB.empty()) {
            continue;
        }
        if (encoded.keyframe && !forced && tick > 0) {
            ++figures.reopenedKeyframes;
        }
        if (awaitingKeyframe && !encoded.keyframe) {
            continue;
        }
        awaitingKeyframe = false;
        Frame frame{std::move(encoded.annexB), tick};
        if (!inFlight) {
            transmit(std::move(frame), now);
            continue;
        }
        backlog.push_back(std::move(frame));
        if (backlog.size() > 8) {
            backlog.clear();
            awaitingKeyframe = true;
            forceKeyframe = true;
            ++overflows;
        }
    }
    session->invalidate();
    for (std::size_t second = 0; second < psnrSum.size(); ++second) {
        figures.psnr[second] =
            figures.pictures[second] > 0 ? psnrSum[second] / figures.pictures[second] : 0;
    }
    figures.overflows = static_cast<int>(overflows);
    return figures;
}

void patchFigures() {
    constexpr int seconds = 32;
    constexpr double slowFrom = 6;
    constexpr double slowTo = 20;
    const auto link = [](double t) { return t >= slowFrom && t < slowTo ? 4e6 : 200e6; };
    for (const auto codec : {VideoCodecType::hevc, VideoCodecType::h264}) {
        const auto figures = patchRun(codec, seconds, link);
        std::printf("%s, a scrolling page at 1920×1200, the link at 4 Mbit/s from 6 s to 20 s%s:\n"
                    "  luma PSNR, dB, each second:",
                    codec == VideoCodecType::hevc ? "HEVC" : "H.264 (the reference)",
                    codec == VideoCodecType::hevc ? "" : "");
        for (double psnr : figures.psnr) {
            std::printf(" %.1f", psnr);
        }
        std::printf("\n  Mbit/s received, each second:");
        for (double megabits : figures.megabits) {
            std::printf(" %.1f", megabits);
        }
        // Before: seconds 3 to 6. Back: the first second after the link cleared whose pictures
        // are within 1 dB of it.
        double before = 0;
        for (int second = 3; second < 6; ++second) {
            before += figures.psnr[static_cast<std::size_t>(second)] / 3;
        }
        int back = static_cast<int>(slowTo);
        while (back < seconds && figures.psnr[static_cast<std::size_t>(back)] < before - 1) {
            ++back;
        }
        std::printf("\n  before the patch %.1f dB; within 1 dB of it in the second that begins %d s "
                    "after the link cleared%s; %d overflows, %d keyframes that no overflow asked "
                    "for\n",
                    before, back - static_cast<int>(slowTo),
                    back == seconds ? " (never, in this run)" : "", figures.overflows,
                    figures.reopenedKeyframes);
        std::fflush(stdout);
    }
}

double residentMegabytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024;
        }
    }
    return 0;
}

// An hour of presentation time at 1920×1200, two pictures a second of the scrolling page (the
// session follows rates by presentation time), while the link asks for 10, 8, 6, 8 Mbit/s in
// turn, each for 3 s, as an adaptation that never settles does; beside the same hour at one
// rate. The keyframes (each new libx265 starts with one), the busiest minute, and the growth of
// the process's resident memory from the end of the first minute.
void hourRun() {
    constexpr int width = 1920;
    constexpr int height = 1200;
    constexpr int perSecond = 2;
    constexpr int seconds = 3600;
    const ScrollingTextPage page(width, height);
    struct Figures {
        std::vector<std::int64_t> keyframes;
        double growth = 0;
    };
    const auto run = [&](bool changing) {
        Figures figures;
        auto session = hevcSession(width, height);
        if (!session) {
            return figures;
        }
        Outputs outputs;
        const std::int64_t steps[] = {10, 8, 6, 8};
        std::int64_t wanted = 0;
        double startMegabytes = 0;
        std::vector<std::shared_ptr<const SampleBuffer>> keyframes;
        std::mutex mutex;
        for (std::size_t frame = 0; frame < seconds * perSecond; ++frame) {
            const auto micros = static_cast<std::int64_t>(frame) * 1'000'000 / perSecond;
            const auto rate = changing ? steps[(micros / 3'000'000) % 4] : 8;
            if (rate != wanted) {
                wanted = rate;
                setRate(*session, rate * 1'000'000);
            }
            session->encodeFrame(
                page.picture(static_cast<int>(frame)), at(micros), SampleTime::make(1, perSecond),
                std::nullopt,
                [&figures, &mutex, &outputs, frame,
                 micros](CompressionStatus, std::shared_ptr<const SampleBuffer> sample) {
                    if (sample && !(sample->attachments && !sample->attachments->empty() &&
                                    sample->attachments->front().notSync.value_or(false))) {
                        std::lock_guard lock(mutex);
                        figures.keyframes.push_back(micros);
                    }
                    outputs.handler(frame)(compressionSuccess, sample);
                });
            if (frame == 60 * perSecond) {
                startMegabytes = residentMegabytes();
            }
        }
        outputs.waitFor(seconds * perSecond);
        session->invalidate();
        session.reset();
        figures.growth = residentMegabytes() - startMegabytes;
        std::lock_guard lock(mutex);
        std::sort(figures.keyframes.begin(), figures.keyframes.end());
        return figures;
    };
    const auto changing = run(true);
    const auto steady = run(false);
    std::size_t busiest = 0;
    for (auto from = changing.keyframes.begin(); from != changing.keyframes.end(); ++from) {
        busiest = std::max<std::size_t>(
            busiest,
            static_cast<std::size_t>(
                std::upper_bound(from, changing.keyframes.end(), *from + 60'000'000 - 1) - from));
    }
    const auto late = std::count_if(changing.keyframes.begin(), changing.keyframes.end(),
                                    [](std::int64_t t) { return t >= 1800'000'000; });
    std::printf("HEVC %d×%d, an hour of 10, 8, 6, 8 Mbit/s in turn every 3 s: %zu keyframes "
                "(%td in the second half hour), at most %zu in a minute; resident memory +%.1f "
                "MB from the first minute to the end, the same hour at one rate +%.1f MB (%zu "
                "keyframes)\n",
                width, height, changing.keyframes.size(), late, busiest, changing.growth,
                steady.growth, steady.keyframes.size());
}

// One encode call per iteration on a running session; `kind` 0: an ordinary picture, 1: a
// keyframe, 2: a keyframe at a new rate (the encoder opened again). Presentation times leave
// five minutes between iterations, past any wait for a rise.
void encodeCall(benchmark::State& state, int kind) {
    const auto width = static_cast<int>(state.range(0));
    const auto height = static_cast<int>(state.range(1));
    auto session = hevcSession(width, height);
    if (!session) {
        state.SkipWithError("no HEVC software session");
        return;
    }
    const ScrollingTextPage page(width, height);
    Outputs outputs;
    std::size_t frame = 0;
    std::int64_t micros = 0;
    auto encode = [&](bool keyframe) {
        const auto picture = page.picture(static_cast<int>(frame));
        const auto start = Clock::now();
        session->encodeFrame(picture, at(micros), SampleTime::make(1, framesPerSecond),
                             EncodeFrameOptions{keyframe}, outputs.handler(frame));
        outputs.waitFor(++frame);
        micros += 1'000'000 / framesPerSecond;
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    // Settle the running encoder first.
    for (int index = 0; index < framesPerSecond; ++index) {
        encode(false);
    }
    bool high = false;
    for (auto _ : state) {
        if (kind == 2) {
            high = !high;
            setRate(*session, high ? 6'000'000 : 4'500'000);
            micros += 300'000'000;
        }
        state.SetIterationTime(encode(kind != 0));
        // A few ordinary pictures between keyframes, as a stream has.
        for (int index = 0; index < 5; ++index) {
            encode(false);
        }
    }
    session->invalidate();
}

void BM_HevcPicture(benchmark::State& state) {
    encodeCall(state, 0);
}
void BM_HevcKeyframe(benchmark::State& state) {
    encodeCall(state, 1);
}
void BM_HevcKeyframeAtNewRate(benchmark::State& state) {
    encodeCall(state, 2);
}

void sizes(benchmark::internal::Benchmark* benchmark) {
    benchmark->Args({1280, 800})->Args({1920, 1200})->Args({2560, 1600});
    benchmark->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_HevcPicture)->Apply(sizes);
BENCHMARK(BM_HevcKeyframe)->Apply(sizes);
BENCHMARK(BM_HevcKeyframeAtNewRate)->Apply(sizes);

} // namespace

int main(int argc, char** argv) {
    Logger::setOutputLevel(LogLevel::error);
    benchmark::Initialize(&argc, argv);
    // --patch: the slow patch alone.
    const bool patchOnly = argc > 1 && std::string_view(argv[1]) == "--patch";
    if (patchOnly) {
        patchFigures();
        return 0;
    }
    followRun();
    patchFigures();
    hourRun();
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nThe encode call of a keyframe at a new rate (the encoder opened again) beside "
                "one of the running encoder:\n");
    for (const char* size : {"1280/800", "1920/1200", "2560/1600"}) {
        const auto time = [&](const std::string& name) {
            const auto found =
                reporter.times.find(name + "/" + size + "/iterations:20/manual_time");
            return found == reporter.times.end() ? 0.0 : found->second;
        };
        const double picture = time("BM_HevcPicture");
        const double keyframe = time("BM_HevcKeyframe");
        const double reopened = time("BM_HevcKeyframeAtNewRate");
        if (keyframe > 0 && reopened > 0) {
            std::printf("  %s: %.1f ms against %.1f ms (%.2f×), +%.1f ms; an ordinary picture "
                        "%.1f ms\n",
                        size, reopened, keyframe, reopened / keyframe, reopened - keyframe,
                        picture);
        }
    }
    benchmark::Shutdown();
    return 0;
}
