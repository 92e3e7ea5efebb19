// A still screen beside the same screen encoded every time, at 1280×800 and 2560×1600, in H.264
// and HEVC: how sharp it gets and what it costs. The session is the software setup as a
// generation makes it (libx264 for H.264, libx265 for HEVC, through the libavcodec session, the
// generation's settings and keyframe cadence), fed '420v' pictures as capture delivers them: a
// desktop (the encoder probe's, windows of fine text), changed once, then held still.
//
//  - The still screen hands the session the same picture every 1/60 s, as the pacer does: the
//    session sharpens it with the encoder, then repeats it by hand.
//  - The reference, in the same run: the same desktop in new memory every time, which the
//    session cannot tell from a change, so it encodes every picture (what a pacer that encodes
//    a still screen again, and nothing else, gets); its cost includes the copy. Its quality is
//    shown twice: with the generation's keyframe every two seconds, and with keyframes only on
//    request (the cadence for a tablet that asks for them), where nothing interrupts libx265's
//    slow climb at an average rate.
//
// Quality is the luma PSNR of the decoded picture against its source, 2 s after the change and
// at the end of the run, for both. Cost is CPU time (the process's: the encoder's threads and
// the session's output thread included) per second of video, that is the share of one core kept
// busy: over the first seconds after the change (first_core, the sharpening), and then once
// settled (the benchmark's time), for both. The first seconds cover the longest sharpening
// (LibavEncoderOptions); a busy machine slows them but changes the CPU time little. After the
// run it prints the figures side by side per codec and size.
//
//   build/bench/bench/still_screen_bench

#include "Orvane/pipeline/CompressionSessionFactory.hpp"
#include "Orvane/pipeline/EncoderCapabilities.hpp"
#include "Orvane/pipeline/EncoderSetups.hpp"
#include "Platform/system/Log.hpp"
#include "Platform/video/BgrxConversion.hpp"
#include "Platform/video/LibavCompressionSession.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using namespace orvane;
using namespace orvane::platform;

constexpr int framesPerSecond = 60;
// Seconds of video before the settled ones are measured: past the longest sharpening.
const int firstSeconds = static_cast<int>(
    std::chrono::ceil<std::chrono::seconds>(LibavEncoderOptions{}.longestSharpening).count() + 2);
constexpr int settledSeconds = 5;
// The picture 2 s after the change (the change is picture 1).
constexpr std::size_t twoSecondsIn = 1 + 2 * framesPerSecond;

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

// One screen fed to its own session: the still one or the one encoded every time.
class Screen {
public:
    Screen(VideoCodec codec, const PixelBuffer& before, const PixelBuffer& page, bool still,
           bool keyframesOnRequest = false)
        : session_(generationSession(codec, page.width(), page.height()))
        , before_(before)
        , page_(page)
        , still_(still) {
        if (session_ && keyframesOnRequest) {
            session_->setProperty(CompressionPropertyKey::maxKeyFrameInterval,
                                  std::int64_t{2147483647});
            session_->setProperty(CompressionPropertyKey::maxKeyFrameIntervalDuration, 0.0);
        }
    }

    bool opened() const { return session_ != nullptr; }

    // Seconds of video; the CPU time they took, and the last picture the encoder coded.
    double encodeSeconds(int seconds) {
        const double start = processCpuSeconds();
        for (int k = 0; k < seconds * framesPerSecond; ++k, ++frame_) {
            const auto& picture = frame_ == 0 ? before_ : still_ ? page_ : copyOf(page_);
            const auto called = std::chrono::steady_clock::now();
            session_->encodeFrame(
                picture, SampleTime::make(static_cast<std::int64_t>(frame_) * 16'667, 1'000'000),
                SampleTime::make(1, 60), std::nullopt, outputs_.handler(frame_));
            // A repeat takes microseconds; the encoder, milliseconds.
            if (std::chrono::steady_clock::now() - called > std::chrono::milliseconds(1)) {
                lastEncoded_ = frame_;
            }
        }
        outputs_.waitFor(frame_);
        return processCpuSeconds() - start;
    }

    std::size_t pictures() const { return frame_; }
    std::size_t lastEncoded() const { return lastEncoded_; }
    std::map<std::size_t, double> psnr(VideoCodecType codec, const std::vector<std::size_t>& at) {
        session_->invalidate();
        return lumaPsnr(outputs_.samples(), codec, page_, at);
    }

private:
    std::shared_ptr<CompressionSession> session_;
    PixelBuffer before_;
    PixelBuffer page_;
    bool still_;
    Outputs outputs_;
    std::size_t frame_ = 0;
    std::size_t lastEncoded_ = 0;
};

// One benchmark iteration is one second of settled video of the still screen; its time is the
// CPU time it took. The reference runs the same seconds after it.
void stillScreen(benchmark::State& state, VideoCodec codec) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const auto before = asCaptured(desktopPicture(7, width, height));
    const auto page = asCaptured(desktopPicture(0, width, height));
    Screen still(codec, before, page, true);
    Screen everyTime(codec, before, page, false);
    Screen onRequest(codec, before, page, false, true);
    if (!still.opened() || !everyTime.opened() || !onRequest.opened()) {
        state.SkipWithError("no software session");
        return;
    }
    state.counters["first_core"] = still.encodeSeconds(firstSeconds) / firstSeconds;
    // After the change (picture 1).
    state.counters["settled_s"] =
        static_cast<double>(std::max<std::size_t>(still.lastEncoded(), 1) - 1) / framesPerSecond;
    for (auto _ : state) {
        state.SetIterationTime(still.encodeSeconds(1));
    }
    const auto seconds = static_cast<int>(still.pictures() / framesPerSecond);
    state.counters["every_first_core"] = everyTime.encodeSeconds(firstSeconds) / firstSeconds;
    state.counters["every_core"] =
        everyTime.encodeSeconds(seconds - firstSeconds) / (seconds - firstSeconds);
    onRequest.encodeSeconds(seconds);

    const auto videoCodec = codec == VideoCodec::hevc ? VideoCodecType::hevc : VideoCodecType::h264;
    const std::vector<std::size_t> at{twoSecondsIn, still.pictures() - 1};
    const auto stillPsnr = still.psnr(videoCodec, at);
    const auto everyPsnr = everyTime.psnr(videoCodec, at);
    const auto onRequestPsnr = onRequest.psnr(videoCodec, at);
    const auto figure = [](const std::map<std::size_t, double>& psnr, std::size_t index) {
        const auto found = psnr.find(index);
        return found == psnr.end() ? 0.0 : found->second;
    };
    state.counters["dB_2s"] = figure(stillPsnr, at[0]);
    state.counters["every_dB_2s"] = figure(everyPsnr, at[0]);
    state.counters["dB_end"] = figure(stillPsnr, at[1]);
    state.counters["every_dB_end"] = figure(everyPsnr, at[1]);
    state.counters["asked_dB_2s"] = figure(onRequestPsnr, at[0]);
    state.counters["asked_dB_end"] = figure(onRequestPsnr, at[1]);
    state.counters["end_s"] = static_cast<double>(at[1]) / framesPerSecond;
}

void BM_StillScreen(benchmark::State& state) {
    stillScreen(state, VideoCodec::h264);
}

void BM_HevcStillScreen(benchmark::State& state) {
    stillScreen(state, VideoCodec::hevc);
}

void sizes(benchmark::internal::Benchmark* benchmark) {
    benchmark->Args({1280, 800})->Args({2560, 1600});
    benchmark->UseManualTime()->Iterations(settledSeconds)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_StillScreen)->Apply(sizes);
BENCHMARK(BM_HevcStillScreen)->Apply(sizes);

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
                "second (luma PSNR; CPU as a share of one core):\n",
                framesPerSecond);
    for (const char* size : {"1280/800", "2560/1600"}) {
        for (const auto& [codec, name] :
             {std::pair{"H.264", "BM_StillScreen"}, std::pair{"HEVC", "BM_HevcStillScreen"}}) {
            const auto found = reporter.byName.find(
                std::string(name) + "/" + size + "/iterations:" + std::to_string(settledSeconds) +
                "/manual_time");
            if (found == reporter.byName.end()) {
                continue;
            }
            auto& figures = found->second.counters;
            std::printf(
                "  %s %s: 2 s after the change still %.1f dB, every time %.1f dB (keyframes "
                "on request %.1f); at %.0f s still %.1f dB, every time %.1f dB (%.1f)\n",
                codec, size, figures["dB_2s"], figures["every_dB_2s"], figures["asked_dB_2s"],
                figures["end_s"], figures["dB_end"], figures["every_dB_end"],
                figures["asked_dB_end"]);
            std::printf("      the first %d s: still %.0f %% (encoder done after %.1f s), every "
                        "time %.0f %%; then: still %.2f %%, every time %.0f %% of a core\n",
                        firstSeconds, figures["first_core"] * 100, figures["settled_s"],
                        figures["every_first_core"] * 100, found->second.seconds * 100,
                        figures["every_core"] * 100);
        }
    }
    benchmark::Shutdown();
    return 0;
}
