// A still screen beside the same screen encoded every time, at 1920×1200 and 2560×1600, in H.264
// and HEVC: how sharp it gets and what it costs. The session is the software setup as a
// generation makes it (libx264 for H.264, libx265 for HEVC, through the libavcodec session, the
// generation's settings; keyframes on request, and every two seconds), fed '420v' pictures as
// capture delivers them: a desktop (the encoder probe's, windows of fine text), changed once, then
// held still; then a text cursor (8×16 pixels) blinking on it every 0.53 s.
//
//  - The still screen hands the session the same picture every 1/60 s, as the pacer does (a
//    blink hands it the other of two pictures): the session sharpens it with the encoder, then
//    repeats it by hand.
//  - The reference, in the same run: the same pictures in new memory every time, which the
//    session cannot tell from a change, so it encodes every picture (what a pacer that encodes
//    a still screen again, and nothing else, gets); its cost includes the copy.
//
// Quality is the luma PSNR of the decoded picture against its source, 1 s and 4 s after the
// change and at the end of the blinking, for both. Cost is CPU time (the process's: the
// encoder's threads and the session's output thread included) per second of video, that is the
// share of one core kept busy: over the first 4 s after the change (first_core), then while
// the page stays still with its keyframes (the benchmark's time), then while the cursor blinks
// (blink_core), for keyframes on request and every two seconds alike. After the run it prints
// the figures side by side per codec and size.
//
// Then a dense page (BM_DensePage, BM_HevcDensePage; see densePage below) at 1920×1200 and
// 12 Mbit/s: for a tablet that asks for keyframes and for one on the two-second cadence, beside
// the same page encoded every time on the cadence.
//
//   build/bench/bench/still_screen_bench

#include "Orvane/pipeline/CompressionSessionFactory.hpp"
#include "Orvane/pipeline/EncoderCapabilities.hpp"
#include "Orvane/pipeline/EncoderSetups.hpp"
#include "Platform/system/Log.hpp"
#include "Platform/video/BgrxConversion.hpp"
#include "Platform/video/LibavCompressionSession.hpp"
#include "tests/support/DensePage.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using namespace orvane;
using namespace orvane::platform;

constexpr int framesPerSecond = 60;
// Seconds of video after the change before the settled ones are measured.
constexpr int firstSeconds = 4;
constexpr int settledSeconds = 6;
constexpr int blinkSeconds = 6;
// A blink every 0.53 s: 32 pictures.
constexpr int blinkPictures = 32;

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Capture's pictures: B,G,R,X in '420v'.
PixelBuffer asCaptured(const PixelBuffer& picture) {
    auto captured =
        PixelBuffer::allocate(picture.width(), picture.height(), PixelBuffer::format420v);
    convertBgrxToNv12(picture,
                      {captured.mutableBaseAddressOfPlane(0), captured.bytesPerRowOfPlane(0)},
                      {captured.mutableBaseAddressOfPlane(1), captured.bytesPerRowOfPlane(1)});
    return captured;
}

// The same pixels in new memory.
PixelBuffer copyOf(const PixelBuffer& picture) {
    auto copy = PixelBuffer::allocate(picture.width(), picture.height(), PixelBuffer::format420v);
    for (int plane = 0; plane < 2; ++plane) {
        std::copy_n(picture.baseAddressOfPlane(plane),
                    static_cast<std::size_t>(picture.bytesPerRowOfPlane(plane)) *
                        static_cast<std::size_t>(picture.heightOfPlane(plane)),
                    copy.mutableBaseAddressOfPlane(plane));
    }
    return copy;
}

// Keeps every sample, in order of the pictures.
class Outputs {
public:
    CompressionOutputHandler handler(std::size_t index) {
        return [this, index](CompressionStatus, std::shared_ptr<const SampleBuffer> sample) {
            std::lock_guard lock(mutex_);
            if (samples_.size() <= index) {
                samples_.resize(index + 1);
            }
            samples_[index] = std::move(sample);
            ++count_;
            arrived_.notify_all();
        };
    }
    void waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, std::chrono::seconds(120), [&] { return count_ >= count; });
    }
    std::vector<std::shared_ptr<const SampleBuffer>> samples() {
        std::lock_guard lock(mutex_);
        return samples_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::size_t count_ = 0;
    std::vector<std::shared_ptr<const SampleBuffer>> samples_;
};

bool isKeyframe(const SampleBuffer& sample) {
    return !(sample.attachments && !sample.attachments->empty() &&
             sample.attachments->front().notSync.value_or(false));
}

// Decodes the samples in order; the luma PSNR against `source` of the pictures asked for.
std::map<std::size_t, double>
lumaPsnr(const std::vector<std::shared_ptr<const SampleBuffer>>& samples, VideoCodecType codec,
         const PixelBuffer& source, const std::vector<std::size_t>& at) {
    std::map<std::size_t, double> psnr;
    const AVCodec* decoder =
        avcodec_find_decoder(codec == VideoCodecType::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(decoder);
    if (avcodec_open2(context, decoder, nullptr) < 0) {
        avcodec_free_context(&context);
        return psnr;
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::size_t decoded = 0;
    const auto measure = [&] {
        while (avcodec_receive_frame(context, frame) == 0) {
            if (std::find(at.begin(), at.end(), decoded) != at.end()) {
                double squares = 0;
                const int width = source.width();
                const int height = source.height();
                for (int y = 0; y < height; ++y) {
                    const auto* got =
                        frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0];
                    const auto* want =
                        source.baseAddressOfPlane(0) +
                        static_cast<std::ptrdiff_t>(y) * source.bytesPerRowOfPlane(0);
                    for (int x = 0; x < width; ++x) {
                        const double difference = double(got[x]) - double(want[x]);
                        squares += difference * difference;
                    }
                }
                const double mean = squares / (double(width) * double(height));
                psnr[decoded] = mean == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mean);
            }
            ++decoded;
            av_frame_unref(frame);
        }
    };
    for (const auto& sample : samples) {
        if (!sample || !sample->dataBuffer) {
            continue;
        }
        std::vector<std::uint8_t> stream;
        const std::uint8_t startCode[] = {0, 0, 0, 1};
        if (isKeyframe(*sample) && sample->formatDescription) {
            for (const auto& set : sample->formatDescription->parameterSets) {
                stream.insert(stream.end(), startCode, startCode + 4);
                stream.insert(stream.end(), set.begin(), set.end());
            }
        }
        std::vector<std::uint8_t> data(sample->dataBuffer->dataLength());
        sample->dataBuffer->copyDataBytes(0, data);
        for (std::size_t at = 0; at + 4 <= data.size();) {
            const std::size_t length = std::size_t{data[at]} << 24 |
                                       std::size_t{data[at + 1]} << 16 |
                                       std::size_t{data[at + 2]} << 8 | data[at + 3];
            if (at + 4 + length > data.size()) {
                break;
            }
            stream.insert(stream.end(), startCode, startCode + 4);
            stream.insert(stream.end(), data.begin() + static_cast<std::ptrdiff_t>(at + 4),
                          data.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
            at += 4 + length;
        }
        av_new_packet(packet, static_cast<int>(stream.size()));
        std::copy(stream.begin(), stream.end(), packet->data);
        avcodec_send_packet(context, packet);
        av_packet_unref(packet);
        measure();
    }
    avcodec_send_packet(context, nullptr);
    measure();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return psnr;
}

std::shared_ptr<CompressionSession> generationSession(VideoCodec codec, int width, int height) {
    const EncoderSessionAttempt attempt{codec, EncoderSessionMode::software};
    const EncoderSessionSettings settings{legacyProfileLevel(codec), 4'500'000, framesPerSecond,
                                          std::nullopt};
    auto made =
        CompressionSessionFactory::standard().makeSession(attempt, {width, height}, settings);
    auto* created = std::get_if<std::shared_ptr<CompressionSession>>(&made);
    return created ? *created : nullptr;
}

// A desktop with a text cursor drawn into its '420v' luma at (x, y), 8×16 pixels.
PixelBuffer withCursor(const PixelBuffer& page, int x, int y) {
    auto cursor = copyOf(page);
    for (int row = y; row < y + 16; ++row) {
        std::fill_n(cursor.mutableBaseAddressOfPlane(0) +
                        static_cast<std::ptrdiff_t>(row) * cursor.bytesPerRowOfPlane(0) + x,
                    8, std::uint8_t{16});
    }
    return cursor;
}

// One screen fed to its own session, the still one or the one encoded every time. Picture 0
// is the desktop before the change, then the page; from `blinkFrom` on the cursor blinks.
class Screen {
public:
    Screen(VideoCodec codec, const PixelBuffer& before, const PixelBuffer& page,
           const PixelBuffer& cursor, bool still, bool keyframesOnRequest)
        : session_(generationSession(codec, page.width(), page.height()))
        , before_(before)
        , page_(page)
        , cursor_(cursor)
        , still_(still) {
        if (session_ && keyframesOnRequest) {
            session_->setProperty(CompressionPropertyKey::maxKeyFrameInterval,
                                  std::int64_t{2147483647});
            session_->setProperty(CompressionPropertyKey::maxKeyFrameIntervalDuration, 0.0);
        }
    }

    bool opened() const { return session_ != nullptr; }

    // The picture shown at `frame`.
    const PixelBuffer& source(std::size_t frame) const {
        if (frame == 0) {
            return before_;
        }
        if (blinkFrom_ && frame >= *blinkFrom_ && (frame - *blinkFrom_) / blinkPictures % 2 == 0) {
            return cursor_;
        }
        return page_;
    }
    void startBlinking() { blinkFrom_ = frame_; }

    // Seconds of video; the CPU time they took.
    double encodeSeconds(int seconds) {
        const double start = processCpuSeconds();
        for (int k = 0; k < seconds * framesPerSecond; ++k, ++frame_) {
            const auto& shown = source(frame_);
            const auto picture = still_ ? shown : copyOf(shown);
            session_->encodeFrame(
                picture, SampleTime::make(static_cast<std::int64_t>(frame_) * 16'667, 1'000'000),
                SampleTime::make(1, 60), std::nullopt, outputs_.handler(frame_));
        }
        outputs_.waitFor(frame_);
        return processCpuSeconds() - start;
    }

    std::size_t pictures() const { return frame_; }
    // The luma PSNR of the pictures asked for, each against what it showed.
    std::map<std::size_t, double> psnr(VideoCodecType codec, const std::vector<std::size_t>& at) {
        session_->invalidate();
        std::map<std::size_t, double> figures;
        for (const auto index : at) {
            const auto one = lumaPsnr(outputs_.samples(), codec, source(index), {index});
            if (const auto found = one.find(index); found != one.end()) {
                figures[index] = found->second;
            }
        }
        return figures;
    }

private:
    std::shared_ptr<CompressionSession> session_;
    PixelBuffer before_;
    PixelBuffer page_;
    PixelBuffer cursor_;
    bool still_;
    Outputs outputs_;
    std::size_t frame_ = 0;
    std::optional<std::size_t> blinkFrom_;
};

// One benchmark iteration is one second of settled video of the still screen; its time is the
// CPU time it took. The reference runs the same seconds after it.
void stillScreen(benchmark::State& state, VideoCodec codec) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const auto before = asCaptured(desktopPicture(7, width, height));
    const auto page = asCaptured(desktopPicture(0, width, height));
    const auto cursor = withCursor(page, width / 3, height / 3);
    // Keyframes on request (a tablet that asks for them, as the reference tablet does), and
    // every two seconds (one that does not).
    Screen still(codec, before, page, cursor, true, true);
    Screen everyTime(codec, before, page, cursor, false, true);
    Screen stillCadence(codec, before, page, cursor, true, false);
    Screen everyCadence(codec, before, page, cursor, false, false);
    if (!still.opened() || !everyTime.opened() || !stillCadence.opened() ||
        !everyCadence.opened()) {
        state.SkipWithError("no software session");
        return;
    }
    const auto run = [&](Screen& screen, std::map<std::string, double>& figures, bool blink) {
        figures["first"] = screen.encodeSeconds(firstSeconds) / firstSeconds;
        figures["settled"] = screen.encodeSeconds(settledSeconds) / settledSeconds;
        if (blink) {
            screen.startBlinking();
            figures["blink"] = screen.encodeSeconds(blinkSeconds) / blinkSeconds;
        }
    };
    std::map<std::string, double> stillCost;
    std::map<std::string, double> everyCost;
    std::map<std::string, double> stillCadenceCost;
    std::map<std::string, double> everyCadenceCost;
    for (auto _ : state) {
        run(still, stillCost, true);
        state.SetIterationTime(stillCost["settled"]);
    }
    run(everyTime, everyCost, true);
    run(stillCadence, stillCadenceCost, true);
    run(everyCadence, everyCadenceCost, true);

    const auto videoCodec = codec == VideoCodec::hevc ? VideoCodecType::hevc : VideoCodecType::h264;
    // 1 s and 4 s after the change (picture 1); the last picture of the settled seconds, just
    // before a keyframe falls due; the last of the blinking.
    const std::size_t settledEnd = 1 + (firstSeconds + settledSeconds) * framesPerSecond - 2;
    const std::vector<std::size_t> at{1 + framesPerSecond, 1 + firstSeconds * framesPerSecond,
                                      settledEnd, still.pictures() - 1};
    const auto stillPsnr = still.psnr(videoCodec, at);
    const auto everyPsnr = everyTime.psnr(videoCodec, at);
    const auto figure = [](const std::map<std::size_t, double>& psnr, std::size_t index) {
        const auto found = psnr.find(index);
        return found == psnr.end() ? 0.0 : found->second;
    };
    const char* names[] = {"1s", "4s", "settled", "blink"};
    for (std::size_t index = 0; index < at.size(); ++index) {
        state.counters[std::string("dB_") + names[index]] = figure(stillPsnr, at[index]);
        state.counters[std::string("every_dB_") + names[index]] = figure(everyPsnr, at[index]);
    }
    // With the cadence: just after the keyframe at 8 s (picture 481 shows it), and just before
    // the one at 10 s.
    const std::vector<std::size_t> cadenceAt{1 + 8 * framesPerSecond, 10 * framesPerSecond - 1};
    const auto stillCadencePsnr = stillCadence.psnr(videoCodec, cadenceAt);
    const auto everyCadencePsnr = everyCadence.psnr(videoCodec, cadenceAt);
    state.counters["kf_dB_key"] = figure(stillCadencePsnr, cadenceAt[0]);
    state.counters["kf_dB_before"] = figure(stillCadencePsnr, cadenceAt[1]);
    state.counters["kf_every_dB_key"] = figure(everyCadencePsnr, cadenceAt[0]);
    state.counters["kf_every_dB_before"] = figure(everyCadencePsnr, cadenceAt[1]);
    for (const auto& [prefix, costs] :
         {std::pair{"", &stillCost}, std::pair{"every_", &everyCost},
          std::pair{"kf_", &stillCadenceCost}, std::pair{"kf_every_", &everyCadenceCost}}) {
        for (const auto& [name, value] : *costs) {
            state.counters[prefix + name + "_core"] = value;
        }
    }
}

// A dense page (strokes of one and two pixels in 7×12 cells over the whole screen, a dozen
// coloured blocks, a gradient band) drawn once and held still for 12 s, at 12 Mbit/s: for a
// tablet that asks for keyframes, and for one on the two-second cadence, the still page beside
// the same page encoded every time on the cadence. Quality 4 s after the page is drawn, at the
// keyframe 8 s in and in the picture before it, and before the keyframe at 10 s; the encoder's
// pictures (what is neither a repeat nor a keyframe sent again) and the share of a core over the
// first 4 s and over the 8 s after.
class DenseRun {
public:
    DenseRun(VideoCodec codec, const PixelBuffer& before, const PixelBuffer& page, bool still,
             bool keyframesOnRequest)
        : session_(generationSession(codec, page.width(), page.height()))
        , before_(before)
        , page_(page)
        , still_(still) {
        if (!session_) {
            return;
        }
        session_->setProperty(CompressionPropertyKey::averageBitRate, std::int64_t{12'000'000});
        session_->setProperty(CompressionPropertyKey::dataRateLimits,
                              DataRateLimit{3'000'000, 1.0});
        if (keyframesOnRequest) {
            session_->setProperty(CompressionPropertyKey::maxKeyFrameInterval,
                                  std::int64_t{2147483647});
            session_->setProperty(CompressionPropertyKey::maxKeyFrameIntervalDuration, 0.0);
        }
    }
    bool opened() const { return session_ != nullptr; }

    // Encodes more seconds of the run; the share of a core they took.
    double encode(int seconds) {
        const double start = processCpuSeconds();
        const auto end = frame_ + static_cast<std::size_t>(seconds * framesPerSecond);
        for (; frame_ < end; ++frame_) {
            const auto& shown = frame_ == 0 ? before_ : page_;
            const auto picture = still_ ? shown : copyOf(shown);
            session_->encodeFrame(
                picture, SampleTime::make(static_cast<std::int64_t>(frame_) * 16'667, 1'000'000),
                SampleTime::make(1, 60), std::nullopt, outputs_.handler(frame_));
        }
        outputs_.waitFor(end);
        return (processCpuSeconds() - start) / seconds;
    }
    void finish() { session_->invalidate(); }
    // The encoder's pictures: neither repeats nor a keyframe sent again. A repeat is a few dozen
    // bytes, an HEVC one a few more a row of coding tree units.
    int encoded() {
        const auto repeatBytes = 64 + static_cast<std::size_t>(page_.width()) *
                                          static_cast<std::size_t>(page_.height()) / 16384;
        int count = 0;
        std::vector<std::uint8_t> lastKeyframe;
        for (const auto& sample : outputs_.samples()) {
            if (!sample || !sample->dataBuffer) {
                continue;
            }
            std::vector<std::uint8_t> data(sample->dataBuffer->dataLength());
            sample->dataBuffer->copyDataBytes(0, data);
            if (isKeyframe(*sample)) {
                if (data == lastKeyframe) {
                    continue;
                }
                lastKeyframe = data;
            } else if (data.size() <= repeatBytes) {
                continue;
            }
            ++count;
        }
        return count;
    }
    std::map<std::size_t, double> psnr(VideoCodecType codec, const std::vector<std::size_t>& at) {
        return lumaPsnr(outputs_.samples(), codec, page_, at);
    }

private:
    std::shared_ptr<CompressionSession> session_;
    PixelBuffer before_;
    PixelBuffer page_;
    bool still_;
    Outputs outputs_;
    std::size_t frame_ = 0;
};

void densePage(benchmark::State& state, VideoCodec codec) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const auto before = asCaptured(desktopPicture(7, width, height));
    const auto page = asCaptured(orvane::test::densePage(width, height));
    constexpr int seconds = 12;
    DenseRun asking(codec, before, page, true, true);
    DenseRun cadence(codec, before, page, true, false);
    DenseRun everyTime(codec, before, page, false, false);
    if (!asking.opened() || !cadence.opened() || !everyTime.opened()) {
        state.SkipWithError("no software session");
        return;
    }
    // The share of a core over the first 4 s after the page is drawn, and over the 8 s after.
    const auto run = [&](DenseRun& dense, const std::string& prefix) {
        state.counters[prefix + "first_core"] = dense.encode(firstSeconds);
        const double settled = dense.encode(seconds - firstSeconds);
        state.counters[prefix + "core"] = settled;
        dense.finish();
        return settled;
    };
    for (auto _ : state) {
        state.SetIterationTime(run(cadence, "kf_"));
    }
    run(asking, "ask_");
    run(everyTime, "every_");
    const auto videoCodec = codec == VideoCodec::hevc ? VideoCodecType::hevc : VideoCodecType::h264;
    // 4 s after the page (picture 1), the picture before the keyframe at 8 s and that keyframe,
    // the picture before the keyframe at 10 s.
    const std::vector<std::size_t> at{1 + 4 * framesPerSecond, 8 * framesPerSecond - 1,
                                      8 * framesPerSecond, 10 * framesPerSecond - 1};
    const char* names[] = {"4s", "before8s", "key8s", "before10s"};
    for (const auto& [prefix, run] : {std::pair{"ask_", &asking}, std::pair{"kf_", &cadence},
                                      std::pair{"every_", &everyTime}}) {
        const auto psnr = run->psnr(videoCodec, at);
        for (std::size_t index = 0; index < at.size(); ++index) {
            const auto found = psnr.find(at[index]);
            state.counters[std::string(prefix) + "dB_" + names[index]] =
                found == psnr.end() ? 0.0 : found->second;
        }
        state.counters[std::string(prefix) + "encoded"] = run->encoded();
    }
    state.counters["pictures"] = seconds * framesPerSecond;
}

void BM_DensePage(benchmark::State& state) {
    densePage(state, VideoCodec::h264);
}

void BM_HevcDensePage(benchmark::State& state) {
    densePage(state, VideoCodec::hevc);
}

void BM_StillScreen(benchmark::State& state) {
    stillScreen(state, VideoCodec::h264);
}

void BM_HevcStillScreen(benchmark::State& state) {
    stillScreen(state, VideoCodec::hevc);
}

void sizes(benchmark::internal::Benchmark* benchmark) {
    benchmark->Args({1920, 1200})->Args({2560, 1600});
    benchmark->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_StillScreen)->Apply(sizes);
BENCHMARK(BM_HevcStillScreen)->Apply(sizes);

void denseSizes(benchmark::internal::Benchmark* benchmark) {
    benchmark->Args({1920, 1200});
    benchmark->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_DensePage)->Apply(denseSizes);
BENCHMARK(BM_HevcDensePage)->Apply(denseSizes);

// Keeps each benchmark's time per iteration (seconds) and its counters by name.
class FigureReporter final : public benchmark::ConsoleReporter {
public:
    struct Figures {
        double seconds = 0;
        std::map<std::string, double> counters;
    };
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) {
                continue;
            }
            Figures& figures = byName[run.run_name.str()];
            figures.seconds = run.GetAdjustedRealTime() / 1000.0;
            for (const auto& [name, counter] : run.counters) {
                figures.counters[name] = counter.value;
            }
        }
    }
    std::map<std::string, Figures> byName;
};

} // namespace

int main(int argc, char** argv) {
    Logger::setOutputLevel(LogLevel::error);
    benchmark::Initialize(&argc, argv);
    FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nA still desktop beside the same desktop encoded every time, %d pictures a "
                "second, keyframes on request (luma PSNR; CPU as a share of one core):\n",
                framesPerSecond);
    for (const char* size : {"1920/1200", "2560/1600"}) {
        for (const auto& [codec, name] :
             {std::pair{"H.264", "BM_StillScreen"}, std::pair{"HEVC", "BM_HevcStillScreen"}}) {
            const auto found =
                reporter.byName.find(std::string(name) + "/" + size + "/iterations:1/manual_time");
            if (found == reporter.byName.end()) {
                continue;
            }
            auto& f = found->second.counters;
            std::printf("  %s %s, after the change: 1 s still %.1f dB, every time %.1f dB; 4 s "
                        "still %.1f dB, every time %.1f dB (%+.1f dB); the first %d s still %.0f "
                        "%%, every time %.0f %% of a core (ratio %.2f)\n",
                        codec, size, f["dB_1s"], f["every_dB_1s"], f["dB_4s"], f["every_dB_4s"],
                        f["dB_4s"] - f["every_dB_4s"], firstSeconds, f["first_core"] * 100,
                        f["every_first_core"] * 100, f["first_core"] / f["every_first_core"]);
            std::printf("      settled: still %.1f dB, every time %.1f dB (%+.1f dB); still %.1f "
                        "%%, every time %.0f %% of a core (ratio %.3f)\n",
                        f["dB_settled"], f["every_dB_settled"],
                        f["dB_settled"] - f["every_dB_settled"], f["settled_core"] * 100,
                        f["every_settled_core"] * 100, f["settled_core"] / f["every_settled_core"]);
            std::printf("      a cursor blinking every 0.53 s: still %.1f dB, every time %.1f dB "
                        "(%+.1f dB); still %.1f %%, every time %.0f %% of a core (ratio %.3f)\n",
                        f["dB_blink"], f["every_dB_blink"], f["dB_blink"] - f["every_dB_blink"],
                        f["blink_core"] * 100, f["every_blink_core"] * 100,
                        f["blink_core"] / f["every_blink_core"]);
            std::printf("      a keyframe every 2 s: at the keyframe still %.1f dB, every time "
                        "%.1f dB; before the next still %.1f dB, every time %.1f dB; the first "
                        "%d s still %.0f %%, every time %.0f %%; then still %.1f %%, every time "
                        "%.0f %% of a core (ratio %.3f)\n",
                        f["kf_dB_key"], f["kf_every_dB_key"], f["kf_dB_before"],
                        f["kf_every_dB_before"], firstSeconds, f["kf_first_core"] * 100,
                        f["kf_every_first_core"] * 100, f["kf_settled_core"] * 100,
                        f["kf_every_settled_core"] * 100,
                        f["kf_settled_core"] / f["kf_every_settled_core"]);
            std::printf("      a keyframe every 2 s and the cursor blinking: still %.1f %%, every "
                        "time %.0f %% of a core (ratio %.3f)\n",
                        f["kf_blink_core"] * 100, f["kf_every_blink_core"] * 100,
                        f["kf_blink_core"] / f["kf_every_blink_core"]);
        }
    }
    std::printf("\nA dense page drawn once and held still, 12 Mbit/s (luma PSNR; CPU as a share of "
                "one core over 12 s):\n");
    for (const auto& [codec, name] :
         {std::pair{"H.264", "BM_DensePage"}, std::pair{"HEVC", "BM_HevcDensePage"}}) {
        const auto found =
            reporter.byName.find(std::string(name) + "/1920/1200/iterations:1/manual_time");
        if (found == reporter.byName.end()) {
            continue;
        }
        auto& f = found->second.counters;
        for (const auto& [prefix, what] :
             {std::pair{"ask_", "keyframes on request, still"},
              std::pair{"kf_", "a keyframe every 2 s, still"},
              std::pair{"every_", "a keyframe every 2 s, every picture encoded"}}) {
            const std::string p = prefix;
            std::printf("  %s 1920×1200, %s: 4 s %.1f dB; before the keyframe at 8 s %.1f dB, in "
                        "it %.1f dB; before the one at 10 s %.1f dB; %.0f of %.0f pictures more "
                        "than a repeat; the first 4 s %.1f %%, the 8 s after %.1f %% of a core "
                        "(ratio to every picture encoded %.3f)\n",
                        codec, what, f[p + "dB_4s"], f[p + "dB_before8s"], f[p + "dB_key8s"],
                        f[p + "dB_before10s"], f[p + "encoded"], f["pictures"],
                        f[p + "first_core"] * 100, f[p + "core"] * 100,
                        f[p + "core"] / f["every_core"]);
        }
    }
    benchmark::Shutdown();
    return 0;
}
