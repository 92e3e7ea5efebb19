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
// packet.
//
// Both sides first encode a warm-up of pictures untimed (thread start, the encoder's first
// pictures, the caches), then take turns, a block of pictures each, the first side changing
// every round, so that the load of a shared machine, which changes from one second to the next,
// falls on both alike. Prints, per size, the time the generation adds per frame and its
// throughput as a share of the bare throughput, as medians over the rounds.
//
//   build/bench/bench/encoder_generation_bench --benchmark_repetitions=3

#include "Orvane/pipeline/H264Encoder.hpp"
#include "Platform/runtime/ThreadSerialQueue.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"
#include "Platform/system/Log.hpp"
#include "Platform/video/LibavCompressionSession.hpp"
#include "bench/BareX264.hpp"
#include "bench/GenerationStart.hpp"
#include "bench/MovingPictures.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace orvane;
using namespace orvane::platform;
using namespace orvane::bench;
using SteadyClock = std::chrono::steady_clock;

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
        if (!arrived_.wait_for(lock, patience, [&] { return count_ >= count; })) {
            throw Stuck("the generation's packets did not arrive");
        }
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
        if (!changed_.wait_for(lock, patience, [&] { return count_ >= count; })) {
            throw Stuck("the session took no next picture");
        }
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

// The generation as in production, fed by hand.
struct Generation {
    VirtualRuntime runtime;
    std::shared_ptr<EncoderWatchdogQueue> watchdogs =
        std::make_shared<EncoderWatchdogQueue>(runtime);
    std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
    std::shared_ptr<SerialQueue> pacer = makeThreadSerialQueue(
        "com.orvane.mac.encode.pacer", QualityOfService::userInteractive,
        [](const std::string& failure) { std::fprintf(stderr, "%s\n", failure.c_str()); });
    std::shared_ptr<EncodeCounter> counter = std::make_shared<EncodeCounter>();
    std::shared_ptr<H264Encoder> encoder;
    std::uint64_t submitted = 0;

    bool start(int width, int height) {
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
        instance.sessionFactory.makeSession =
            [standard,
             counter = counter](const EncoderSessionAttempt& attempt, PixelSize size,
                                const EncoderSessionSettings& settings) -> SessionSetupResult {
            auto made =
                standard.makeSession({attempt.codec, EncoderSessionMode::software}, size, settings);
            if (auto* session = std::get_if<std::shared_ptr<CompressionSession>>(&made)) {
                return std::make_shared<CountingSession>(std::move(*session), counter);
            }
            return made;
        };
        instance.hangBudget = std::make_shared<EncoderHangBudget>();
        encoder = H264Encoder::make(runtime, {width, height}, sink, VideoCodec::h264,
                                    std::move(instance), watchdogs, pacer);
        return startGeneration(runtime, encoder);
    }

    // One capture: latency waits for its packet, pipelined only until it is being encoded.
    void encode(const PixelBuffer& picture, bool pipelined) {
        runtime.advance(std::chrono::microseconds(16'667));
        CapturedFrame captured;
        captured.pixelBuffer = picture;
        captured.width = picture.width();
        captured.height = picture.height();
        captured.captureWallClockMicros = runtime.mediaMicros();
        encoder->submit(std::move(captured));
        ++submitted;
        if (pipelined) {
            // On with the next capture once this one is being encoded: its packet goes out
            // while the next is encoded, as in a running stream.
            counter->waitFor(submitted);
        } else {
            sink->waitFor(submitted);
        }
    }

    // The virtual runtime must outlive every job of the generation on the pacer thread.
    void finish() {
        sink->waitFor(submitted);
        const auto teardown = encoder->retire();
        const auto deadline = SteadyClock::now() + patience;
        while (!teardown.isResolved()) {
            if (SteadyClock::now() > deadline) {
                throw Stuck("the generation did not retire");
            }
            runtime.runUntilIdle();
            std::this_thread::yield();
        }
        auto drained = std::make_shared<std::promise<void>>();
        auto done = drained->get_future();
        pacer->async([drained] { drained->set_value(); });
        if (done.wait_until(deadline) != std::future_status::ready) {
            throw Stuck("the pacer did not drain");
        }
    }
};

constexpr int warmUpPictures = 30;
constexpr int blockPictures = 30;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

struct Figures {
    double generationMillis = 0;
    double bareMillis = 0;
    double ratio = 0; // bare time over the generation's: the throughput share
};
std::map<std::string, Figures> results;

// Each iteration is one round: a block through the bare encoder and a block through the
// generation, in turn.
void generationBesideBare(benchmark::State& state, int width, int height, bool pipelined) {
    auto generation = std::make_unique<Generation>();
    const std::string name = std::string(pipelined ? "throughput/" : "latency/") +
                             std::to_string(width) + "x" + std::to_string(height);
    try {
        if (!generation->start(width, height)) {
            state.SkipWithError("the generation did not start");
            return;
        }
        // The session's standard cadence, a keyframe every 2 s of 60 frames per second, as the
        // generation has it.
        BareX264 bare(width, height, {bitrate, limitBits, 120});
        if (!bare.opened()) {
            state.SkipWithError("libx264 did not open");
            generation->finish();
            return;
        }
        const auto pictures = movingPictures(width, height);
        std::size_t picture = 0;
        const auto bareBlock = [&](int count) {
            const auto start = SteadyClock::now();
            for (int i = 0; i < count; ++i) {
                bare.encode(pictures[picture++ % pictureCount]);
            }
            return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count() /
                   count;
        };
        const auto generationBlock = [&](int count) {
            const auto start = SteadyClock::now();
            for (int i = 0; i < count; ++i) {
                generation->encode(pictures[picture++ % pictureCount], pipelined);
            }
            generation->sink->waitFor(generation->submitted);
            return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count() /
                   count;
        };
        bareBlock(warmUpPictures);
        generationBlock(warmUpPictures);
        std::vector<double> generationTimes, bareTimes, ratios;
        bool bareFirst = true;
        for (auto _ : state) {
            double bareTime = 0;
            double generationTime = 0;
            if (bareFirst) {
                bareTime = bareBlock(blockPictures);
                generationTime = generationBlock(blockPictures);
            } else {
                generationTime = generationBlock(blockPictures);
                bareTime = bareBlock(blockPictures);
            }
            bareFirst = !bareFirst;
            bareTimes.push_back(bareTime);
            generationTimes.push_back(generationTime);
            ratios.push_back(bareTime / generationTime);
            state.SetIterationTime(generationTime * blockPictures / 1000.0);
        }
        generation->finish();
        const Figures figures{median(generationTimes), median(bareTimes), median(ratios)};
        state.counters["generation_ms"] = figures.generationMillis;
        state.counters["bare_ms"] = figures.bareMillis;
        state.counters["ratio"] = figures.ratio;
        bare.report(state);
        results[name] = figures;
    } catch (const Stuck& stuck) {
        state.SkipWithError(stuck.what());
        std::printf("FAILED %s: %s\n", name.c_str(), stuck.what());
        std::fflush(stdout);
        // The generation's threads may still be busy with it: no teardown.
        std::_Exit(1);
    }
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    Logger::setOutputLevel(LogLevel::error);
    const std::vector<std::pair<int, int>> sizes{{1280, 800}, {2560, 1600}};
    for (auto [width, height] : sizes) {
        const auto suffix = std::to_string(width) + "x" + std::to_string(height);
        for (const bool pipelined : {false, true}) {
            benchmark::RegisterBenchmark(
                ((pipelined ? "GenerationThroughputBesideBare/" : "GenerationLatencyBesideBare/") +
                 suffix)
                    .c_str(),
                generationBesideBare, width, height, pipelined)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(12);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\ngeneration beside bare libavcodec, per frame, medians of the rounds:\n");
    for (auto [width, height] : sizes) {
        const auto suffix = std::to_string(width) + "x" + std::to_string(height);
        if (const auto found = results.find("latency/" + suffix); found != results.end()) {
            const auto& f = found->second;
            std::printf("%-10s latency %7.2f ms / bare %7.2f ms: adds %+.3f ms\n", suffix.c_str(),
                        f.generationMillis, f.bareMillis, f.generationMillis - f.bareMillis);
        }
        if (const auto found = results.find("throughput/" + suffix); found != results.end()) {
            const auto& f = found->second;
            std::printf("%-10s throughput %7.1f fps / bare %7.1f fps = %.3f\n", suffix.c_str(),
                        1000.0 / f.generationMillis, 1000.0 / f.bareMillis, f.ratio);
        }
    }
    benchmark::Shutdown();
    return 0;
}
