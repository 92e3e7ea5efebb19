// What a still screen costs beside a changing one, at 1280×800 and 2560×1600: the CPU time the
// encode path spends on one second of video at 60 frames a second, that is the share of one
// core it keeps busy. The session is the software setup as a generation makes it (libx264 for
// H.264, libx265 for HEVC, through the libavcodec session, the generation's settings), fed
// '420v' pictures as capture delivers them: the still screen hands it the same picture every
// frame, as the pacer's repeats do; the changing screen a new picture every frame. Beside
// them, bare libx264 given the still picture every frame: what each repeat cost when it was
// encoded in full.
//
// CPU time is the process's (the encoder's threads and the session's output thread included),
// taken around each second of video after the outputs have all come back; a busy machine slows
// the seconds but changes the CPU time little. The first three seconds are not measured (their
// share of a core is shown as first_s_core): they hold the one-off costs of a new screen, its
// sharpening and, for a still screen, the one periodic keyframe that is encoded. After the run
// it prints, per codec and size, each share of a core and the still screen's ratio to the
// changing one.
//
//   build/bench/bench/still_screen_bench --benchmark_repetitions=3

#include "Orvane/pipeline/CompressionSessionFactory.hpp"
#include "Orvane/pipeline/EncoderSetups.hpp"
#include "Platform/system/Log.hpp"
#include "Platform/video/BgrxConversion.hpp"
#include "bench/BareX264.hpp"
#include "bench/MovingPictures.hpp"
#include "bench/RatioReporter.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace orvane;
using namespace orvane::platform;

constexpr int framesPerSecond = 60;
// Seconds of video before the measured ones.
constexpr int firstSeconds = 3;

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Capture's pictures: the probe's moving pictures in '420v'.
PixelBuffer asCaptured(const PixelBuffer& picture) {
    auto captured =
        PixelBuffer::allocate(picture.width(), picture.height(), PixelBuffer::format420v);
    convertBgrxToNv12(picture,
                      {captured.mutableBaseAddressOfPlane(0), captured.bytesPerRowOfPlane(0)},
                      {captured.mutableBaseAddressOfPlane(1), captured.bytesPerRowOfPlane(1)});
    return captured;
}

class Outputs {
public:
    CompressionOutputHandler handler() {
        return [this](CompressionStatus, std::shared_ptr<const SampleBuffer> sample) {
            std::lock_guard lock(mutex_);
            ++count_;
            bytes_ += sample && sample->dataBuffer ? sample->dataBuffer->dataLength() : 0;
            arrived_.notify_all();
        };
    }
    void waitFor(std::uint64_t count) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, std::chrono::seconds(60), [&] { return count_ >= count; });
    }
    std::uint64_t bytes() {
        std::lock_guard lock(mutex_);
        return bytes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::uint64_t count_ = 0;
    std::uint64_t bytes_ = 0;
};

// One benchmark iteration is one second of video; its time is the CPU time it took.
void encodeSeconds(benchmark::State& state, VideoCodec codec, bool still) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    std::vector<PixelBuffer> pictures;
    for (const auto& picture : bench::movingPictures(width, height)) {
        pictures.push_back(asCaptured(picture));
    }
    const EncoderSessionAttempt attempt{codec, EncoderSessionMode::software};
    const EncoderSessionSettings settings{legacyProfileLevel(codec), 4'500'000, framesPerSecond,
                                          std::nullopt};
    auto made =
        CompressionSessionFactory::standard().makeSession(attempt, {width, height}, settings);
    auto* created = std::get_if<std::shared_ptr<CompressionSession>>(&made);
    if (!created || !*created) {
        state.SkipWithError("no software session");
        return;
    }
    auto session = *created;
    Outputs outputs;
    std::uint64_t frame = 0;
    const auto encodeSecond = [&] {
        for (int k = 0; k < framesPerSecond; ++k, ++frame) {
            const auto& picture = still ? pictures[0] : pictures[frame % pictures.size()];
            session->encodeFrame(
                picture, SampleTime::make(static_cast<std::int64_t>(frame) * 16'667, 1'000'000),
                SampleTime::make(1, 60), std::nullopt, outputs.handler());
        }
        outputs.waitFor(frame);
    };
    // The first pictures are not the steady cost: the first keyframe, the still screen's
    // sharpening, and its first periodic keyframe (at 2 s), which is encoded once; the later
    // ones are that keyframe again. Their share of a core is kept as a counter.
    const double start = processCpuSeconds();
    for (int second = 0; second < firstSeconds; ++second) {
        encodeSecond();
    }
    state.counters["first_s_core"] = (processCpuSeconds() - start) / firstSeconds;
    const std::uint64_t warmBytes = outputs.bytes();
    const std::uint64_t warmFrames = frame;
    for (auto _ : state) {
        const double before = processCpuSeconds();
        encodeSecond();
        state.SetIterationTime(processCpuSeconds() - before);
    }
    state.counters["kB_per_frame"] =
        static_cast<double>(outputs.bytes() - warmBytes) / 1000.0 /
        static_cast<double>(std::max<std::uint64_t>(frame - warmFrames, 1));
    session->invalidate();
}

void BM_StillScreen(benchmark::State& state) {
    encodeSeconds(state, VideoCodec::h264, true);
}

void BM_ChangingScreen(benchmark::State& state) {
    encodeSeconds(state, VideoCodec::h264, false);
}

void BM_HevcStillScreen(benchmark::State& state) {
    encodeSeconds(state, VideoCodec::hevc, true);
}

void BM_HevcChangingScreen(benchmark::State& state) {
    encodeSeconds(state, VideoCodec::hevc, false);
}

// The reference: libx264 with the session's settings, given the still picture every frame.
void BM_BareX264StillPicture(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const auto picture = bench::movingPictures(width, height)[0];
    bench::BareX264 bare(width, height, {4'500'000, 9'000'000, 0});
    if (!bare.opened()) {
        state.SkipWithError("libx264 did not open");
        return;
    }
    for (int k = 0; k < framesPerSecond; ++k) {
        bare.encode(picture);
    }
    for (auto _ : state) {
        const double before = processCpuSeconds();
        for (int k = 0; k < framesPerSecond; ++k) {
            bare.encode(picture);
        }
        state.SetIterationTime(processCpuSeconds() - before);
    }
}

void sizes(benchmark::internal::Benchmark* benchmark) {
    benchmark->Args({1280, 800})->Args({2560, 1600});
    benchmark->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_StillScreen)->Apply(sizes);
BENCHMARK(BM_ChangingScreen)->Apply(sizes);
BENCHMARK(BM_BareX264StillPicture)->Apply(sizes);
BENCHMARK(BM_HevcStillScreen)->Apply(sizes);
BENCHMARK(BM_HevcChangingScreen)->Apply(sizes);

} // namespace

int main(int argc, char** argv) {
    Logger::setOutputLevel(LogLevel::error);
    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nCPU per second of video at %d frames a second (share of one core):\n",
                framesPerSecond);
    for (const char* size : {"1280/800", "2560/1600"}) {
        const auto time = [&](const std::string& name) {
            const auto found = reporter.times.find(name + "/" + size + "/iterations:5/manual_time");
            return found == reporter.times.end() ? 0.0 : found->second / 1000.0;
        };
        const double still = time("BM_StillScreen");
        const double changing = time("BM_ChangingScreen");
        const double bare = time("BM_BareX264StillPicture");
        if (still > 0 && changing > 0) {
            std::printf("  H.264 %s: still %.2f %%, changing %.1f %%, still/changing %.4f; bare "
                        "libx264 on the still picture %.1f %%\n",
                        size, still * 100, changing * 100, still / changing, bare * 100);
        }
        const double hevcStill = time("BM_HevcStillScreen");
        const double hevcChanging = time("BM_HevcChangingScreen");
        if (hevcStill > 0 && hevcChanging > 0) {
            std::printf("  HEVC %s: still %.2f %%, changing %.1f %%, still/changing %.4f\n", size,
                        hevcStill * 100, hevcChanging * 100, hevcStill / hevcChanging);
        }
    }
    benchmark::Shutdown();
    return 0;
}
