// Per-frame encode latency and throughput of an encoder generation on libx264, beside bare
// libavcodec doing the same work with the same settings (B,G,R,X → I420 with libyuv, then
// libx264 ultrafast + zerolatency, High, constant quality under a 4.5 Mbit/s cap, 4 threads), in
// the same run.
//
// The generation runs as in production: its own pacer thread, the session's output thread and
// the packet built for the sink. Pacing is taken out of the way: the media clock is a virtual
// one that moves on by exactly one frame interval per capture, so every capture is encoded at
// once. The latency runs submit one capture and wait for its packet; the throughput runs go on
// with the next capture once the last one is being encoded, so that packets leave while the
// next frame is encoded. The bare reference converts and encodes one picture and takes its
// packet. Prints, per size, the time the generation adds per frame and its throughput as a
// share of the bare throughput.
//
//   build/bench/bench/encoder_generation_bench --benchmark_min_time=2 --benchmark_repetitions=3

#include "Orvane/pipeline/H264Encoder.hpp"
#include "Platform/runtime/ThreadSerialQueue.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"
#include "Platform/system/Log.hpp"
#include "Platform/video/LibavCompressionSession.hpp"
#include "bench/BareX264.hpp"
#include "bench/MovingPictures.hpp"
#include "bench/RatioReporter.hpp"

#include <benchmark/benchmark.h>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace orvane;
using namespace orvane::platform;
using namespace orvane::bench;

// What the generation starts a planned mode at: 4.5 Mbit/s with a data-rate limit of a quarter
// of it per second. The libavcodec session runs libx264 at constant quality under a rate cap:
// the average rate (below the limit's rate) as the cap, the limit's bytes as its buffer.
constexpr std::int64_t bitrate = 4'500'000;
constexpr std::int64_t limitBits = bitrate / 4 * 8;

int ladderIndexOf(int width) {
    return width == 2560 ? 0 : 5; // 2560×1600 or 1280×800
}

class CountingSink final : public EncodedPacketSink {
public:
    void send(EncodedPacket packet) override {
        std::lock_guard lock(mutex_);
        ++count_;
        bytes_ += packet.data.size();
        arrived_.notify_all();
    }
    void waitFor(std::uint64_t count) {
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [&] { return count_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::uint64_t count_ = 0;
    std::uint64_t bytes_ = 0;
};

// Counts the frames the pacer has handed to the session: the throughput runs go on with the
// next capture once the last one is being encoded.
class EncodeCounter {
public:
    void entered() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    void waitFor(std::uint64_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return count_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t count_ = 0;
};

class CountingSession final : public CompressionSession {
public:
    CountingSession(std::shared_ptr<CompressionSession> inner,
                    std::shared_ptr<EncodeCounter> counter)
        : inner_(std::move(inner))
        , counter_(std::move(counter)) {}

    CompressionStatus setProperty(CompressionPropertyKey key,
                                  const CompressionPropertyValue& value) override {
        return inner_->setProperty(key, value);
    }
    CompressionStatus prepareToEncodeFrames() override { return inner_->prepareToEncodeFrames(); }
    CompressionStatus encodeFrame(const PixelBuffer& picture, SampleTime presentationTime,
                                  SampleTime duration, std::optional<EncodeFrameOptions> options,
                                  CompressionOutputHandler handler) override {
        counter_->entered();
        return inner_->encodeFrame(picture, presentationTime, duration, options,
                                   std::move(handler));
    }
    void invalidate() override { inner_->invalidate(); }

private:
    std::shared_ptr<CompressionSession> inner_;
    std::shared_ptr<EncodeCounter> counter_;
};

void generationEncode(benchmark::State& state, int width, int height, bool pipelined) {
    VirtualRuntime runtime;
    auto watchdogs = std::make_shared<EncoderWatchdogQueue>(runtime);
    auto sink = std::make_shared<CountingSink>();
    auto pacer = makeThreadSerialQueue(
        "com.orvane.mac.encode.pacer", QualityOfService::userInteractive,
        [](const std::string& failure) { std::fprintf(stderr, "%s\n", failure.c_str()); });

    VideoMode mode;
    mode.codec = VideoCodec::h264;
    mode.profile = 3;
    mode.level = 51;
    mode.ladderIndex = ladderIndexOf(width);
    mode.frameRate = 60;
    mode.averageBitrateCeiling = 12'000'000;
    mode.peakBitrateCeiling = 20'000'000;

    // The software setup at every size: this machine has no hardware encoder, and a planned
    // 2560×1600 mode lists none but hardware ones.
    auto standard = CompressionSessionFactory::standard();
    EncoderInstance instance;
    instance.generation = 1;
    instance.plannedMode = mode;
    auto counter = std::make_shared<EncodeCounter>();
    instance.sessionFactory.makeSession =
        [standard, counter](const EncoderSessionAttempt& attempt, PixelSize size,
                            const EncoderSessionSettings& settings) -> SessionSetupResult {
        auto made =
            standard.makeSession({attempt.codec, EncoderSessionMode::software}, size, settings);
        if (auto* session = std::get_if<std::shared_ptr<CompressionSession>>(&made)) {
            return std::make_shared<CountingSession>(std::move(*session), counter);
        }
        return made;
    };
    instance.hangBudget = std::make_shared<EncoderHangBudget>();
    auto encoder = H264Encoder::make(runtime, {width, height}, sink, VideoCodec::h264,
                                     std::move(instance), watchdogs, pacer);

    // The start resolves on the pacer thread and resumes through the virtual main queue.
    std::optional<bool> started;
    runtime.startTask([encoder, &started](CancellationToken) -> QCoro::Task<void> {
        try {
            co_await encoder->start();
            started = true;
        } catch (const EncodeError&) {
            started = false;
        }
    });
    while (!started) {
        runtime.runUntilIdle();
        std::this_thread::yield();
    }
    if (!*started) {
        state.SkipWithError("the generation did not start");
        return;
    }

    const auto pictures = movingPictures(width, height);
    std::uint64_t frame = 0;
    for (auto _ : state) {
        runtime.advance(std::chrono::microseconds(16'667));
        CapturedFrame captured;
        captured.pixelBuffer = pictures[frame % pictureCount];
        captured.width = width;
        captured.height = height;
        captured.captureWallClockMicros = runtime.mediaMicros();
        encoder->submit(std::move(captured));
        ++frame;
        if (pipelined) {
            // On with the next capture once this one is being encoded: its packet goes out
            // while the next is encoded, as in a running stream.
            counter->waitFor(frame);
        } else {
            sink->waitFor(frame);
        }
    }
    sink->waitFor(frame);
    // The virtual runtime must outlive every job of the generation on the pacer thread.
    const auto teardown = encoder->retire();
    while (!teardown.isResolved()) {
        runtime.runUntilIdle();
        std::this_thread::yield();
    }
    std::promise<void> drained;
    pacer->async([&drained] { drained.set_value(); });
    drained.get_future().wait();
}

void bareEncode(benchmark::State& state, int width, int height) {
    // The session's standard cadence, a keyframe every 2 s of 60 frames per second, as the
    // generation has it.
    BareX264 bare(width, height, {bitrate, limitBits, 120});
    if (!bare.opened()) {
        state.SkipWithError("libx264 did not open");
        return;
    }
    const auto pictures = movingPictures(width, height);
    std::size_t index = 0;
    for (auto _ : state) {
        bare.encode(pictures[index++ % pictureCount]);
    }
    bare.report(state);
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    Logger::setOutputLevel(LogLevel::error);
    const std::vector<std::pair<int, int>> sizes{{1280, 800}, {2560, 1600}};
    // Each generation run right after its reference, so that both see the same load.
    for (auto [width, height] : sizes) {
        const auto suffix = std::to_string(width) + "x" + std::to_string(height);
        benchmark::RegisterBenchmark(("BareLibavcodec/" + suffix).c_str(), bareEncode, width,
                                     height)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        for (const bool pipelined : {false, true}) {
            benchmark::RegisterBenchmark(
                ((pipelined ? "GenerationThroughput/" : "GenerationLatency/") + suffix).c_str(),
                generationEncode, width, height, pipelined)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\ngeneration beside bare libavcodec, per frame:\n");
    const auto time = [&](const std::string& name) {
        const auto found = reporter.times.find(name + "/real_time");
        return found == reporter.times.end() ? 0.0 : found->second;
    };
    for (auto [width, height] : sizes) {
        const auto suffix = std::to_string(width) + "x" + std::to_string(height);
        const double bare = time("BareLibavcodec/" + suffix);
        const double latency = time("GenerationLatency/" + suffix);
        const double throughput = time("GenerationThroughput/" + suffix);
        if (bare <= 0 || latency <= 0 || throughput <= 0) {
            continue;
        }
        std::printf("%-10s latency %7.2f ms / bare %7.2f ms: adds %+.3f ms\n", suffix.c_str(),
                    latency, bare, latency - bare);
        std::printf("%-10s throughput %7.1f fps / bare %7.1f fps = %.3f\n", suffix.c_str(),
                    1000.0 / throughput, 1000.0 / bare, bare / throughput);
    }
    benchmark::Shutdown();
    return 0;
}
