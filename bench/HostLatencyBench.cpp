// Host processing latency per frame, from the capture handed to the encoder to the framed
// picture handed to the connection, p50 and p95, with captures arriving at 60 frames per second;
// and the throughput of the same path, each beside bare libx264 doing the same work (B,G,R,X →
// I420 with libyuv, then libx264 ultrafast + zerolatency, High, at constant quality under the
// rate cap the path ends up at, a keyframe every 120 pictures, 4 threads), in the same run. The
// throughput runs print the bytes per picture and the keyframes of both, so that a difference in
// work shows.
//
// The latency's reference is the bare encoder fed at the same 60 frames per second: between
// pictures its threads sleep as the generation's do, and a picture then takes longer than back
// to back. The summary gives the path's p50 against it: what the host adds to encoding.
//
// The path is the one the encode controller wires: an encoder generation on libx264 (its own
// pacer thread and output thread) sending into the real packet sink, whose connection stamps
// the time it is handed each frame and completes the send on the main queue at once. The TLS
// write itself is not part of it (tls_connection_bench measures it). The media clock is a
// virtual one moved one frame interval per capture, so that pacing admits every capture.
//
// The path and the reference take turns, a block of pictures each, within one run. Repetitions
// give the spread; the summary takes their medians.
//
// Every wait is bounded: a path that stops moving (a busy machine can starve it, a fault can
// stall it) fails its run with what it waited for, and the program then ends with status 1
// instead of waiting for ever.
//
//   build/bench/bench/host_latency_bench --benchmark_repetitions=5

#include "Orvane/pipeline/H264Encoder.hpp"
#include "Orvane/pipeline/NetworkPacketSink.hpp"
#include "OrvaneTransport/FrameCodec.hpp"
#include "Platform/network/Connection.hpp"
#include "Platform/runtime/ThreadSerialQueue.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"
#include "Platform/system/Log.hpp"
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
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace orvane;
using namespace orvane::platform;
using namespace orvane::bench;
using SteadyClock = std::chrono::steady_clock;

constexpr auto frameInterval = std::chrono::microseconds(16'667);
// The mode the path runs: on a clean link the sink's adaptation lifts the generation's start rate
// to the mode's average ceiling at the first completion, and the session's rate cap follows
// (the average as the cap, the data-rate limit's bytes, a quarter of the average or an eighth of
// the peak, as its buffer). The reference runs at that cap from its first picture.
constexpr std::int64_t averageCeiling = 12'000'000;
constexpr std::int64_t peakCeiling = 20'000'000;
constexpr std::int64_t limitBits = std::min(averageCeiling / 4, peakCeiling / 8) * 8;
// The session's standard cadence: a keyframe every 2 s of 60 frames per second.
constexpr std::int64_t keyframeInterval = 120;

// The runs that failed, for the summary and the exit status.
std::vector<std::string> failures;

double millisecondsBetween(SteadyClock::time_point from, SteadyClock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Stamps the moment each frame is handed over, by the capture time in its header, and completes
// it on the main queue.
class StampingConnection final : public Connection {
public:
    explicit StampingConnection(Runtime& runtime)
        : runtime_(runtime) {}

    void setStateHandler(StateHandler) override {}
    void start() override {}
    void cancel() override {}
    ConnectionState state() const override { return ConnectionState::ready; }
    void receive(std::size_t, std::size_t, ReceiveCompletion) override {}
    std::optional<Endpoint> remoteEndpoint() const override { return std::nullopt; }

    using Connection::send;
    void send(Bytes head, ImmutableBytes, SendCompletion completion, bool) override {
        const auto handed = SteadyClock::now();
        const auto decoded = transport::FrameCodec::decode(head, 0);
        const auto* header = std::get_if<transport::VideoFrameHeader>(&decoded.message);
        {
            std::lock_guard lock(mutex_);
            if (header) {
                // A re-encode of a still screen carries the same capture time.
                handed_.emplace(header->captureWallClockMicros, handed);
                payloadBytes_ += header->payloadLength;
                keyframes_ += header->keyframe ? 1 : 0;
            }
            ++sent_;
        }
        changed_.notify_all();
        runtime_.post([completion = std::move(completion)] { completion(std::nullopt); });
    }

    std::uint64_t sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::pair<std::uint64_t, std::uint64_t> payloadBytesAndKeyframes() {
        std::lock_guard lock(mutex_);
        return {payloadBytes_, keyframes_};
    }
    // When the frame captured at `captureMicros` was handed over, once it has been.
    std::optional<SteadyClock::time_point> handedAt(std::uint64_t captureMicros) {
        std::lock_guard lock(mutex_);
        const auto found = handed_.find(captureMicros);
        return found == handed_.end() ? std::nullopt : std::optional(found->second);
    }
    // Runs the main queue meanwhile: the sink sends the next frame from a completion there.
    void waitForSent(std::uint64_t count, VirtualRuntime& runtime) {
        const auto deadline = SteadyClock::now() + patience;
        for (;;) {
            if (SteadyClock::now() > deadline) {
                throw Stuck("the frames did not all reach the connection");
            }
            runtime.runUntilIdle();
            std::unique_lock lock(mutex_);
            if (changed_.wait_for(lock, std::chrono::microseconds(100),
                                  [&] { return sent_ >= count; })) {
                return;
            }
        }
    }

private:
    Runtime& runtime_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::uint64_t, SteadyClock::time_point> handed_;
    std::uint64_t sent_ = 0;
    std::uint64_t payloadBytes_ = 0;
    std::uint64_t keyframes_ = 0;
};

// Notes when the pacer hands each frame to the session, so that the throughput runs hand over
// the next capture only once the last one is being encoded (the generation keeps only the
// latest capture), and time the frames between two hand-overs.
class CountingSession final : public CompressionSession {
public:
    explicit CountingSession(std::shared_ptr<CompressionSession> inner)
        : inner_(std::move(inner)) {}

    CompressionStatus setProperty(CompressionPropertyKey key,
                                  const CompressionPropertyValue& value) override {
        return inner_->setProperty(key, value);
    }
    CompressionStatus prepareToEncodeFrames() override { return inner_->prepareToEncodeFrames(); }
    CompressionStatus encodeFrame(const PixelBuffer& picture, SampleTime presentationTime,
                                  SampleTime duration, std::optional<EncodeFrameOptions> options,
                                  CompressionOutputHandler handler) override {
        const auto at = SteadyClock::now();
        // A capture's presentation time is its capture time unless the pacer ran late.
        const auto micros = static_cast<std::uint64_t>(presentationTime.value);
        {
            std::lock_guard lock(mutex_);
            entries_.push_back(at);
            taken_[micros] = at;
        }
        changed_.notify_all();
        struct Returned {
            ~Returned() {
                std::lock_guard lock(mutex_);
                returns_.push_back(SteadyClock::now());
            }
        } returned;
        return inner_->encodeFrame(
            picture, presentationTime, duration, options,
            [micros, handler = std::move(handler)](CompressionStatus status,
                                                   std::shared_ptr<const SampleBuffer> sample) {
                {
                    std::lock_guard lock(mutex_);
                    output_[micros] = SteadyClock::now();
                }
                handler(status, std::move(sample));
            });
    }
    void invalidate() override { inner_->invalidate(); }

    // When the `count`th frame was handed to the session, once it has been.
    static SteadyClock::time_point waitForEntered(std::size_t count) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, patience, [&] { return entries_.size() >= count; })) {
            throw Stuck("the encoder session took no next picture");
        }
        return entries_[count - 1];
    }
    static std::size_t entered() {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }
    // The calls from the `first`th to the `last`th (1-based, all returned): the mean time
    // inside a call and the mean time from one call's return to the next call.
    static std::pair<double, double> callAndBetweenMillis(std::size_t first, std::size_t last) {
        std::lock_guard lock(mutex_);
        double inside = 0;
        double between = 0;
        for (std::size_t index = first - 1; index < last; ++index) {
            inside += millisecondsBetween(entries_[index], returns_[index]);
            if (index + 1 < last) {
                between += millisecondsBetween(returns_[index], entries_[index + 1]);
            }
        }
        const auto calls = static_cast<double>(last - first + 1);
        return {inside / calls, between / (calls - 1)};
    }
    static void reset() {
        std::lock_guard lock(mutex_);
        entries_.clear();
        returns_.clear();
        taken_.clear();
        output_.clear();
    }
    // When the session took the picture presented at `micros`, and when its output handler was
    // called.
    static std::optional<std::pair<SteadyClock::time_point, SteadyClock::time_point>>
    takenAndOutput(std::uint64_t micros) {
        std::lock_guard lock(mutex_);
        const auto taken = taken_.find(micros);
        const auto output = output_.find(micros);
        if (taken == taken_.end() || output == output_.end()) {
            return std::nullopt;
        }
        return std::pair(taken->second, output->second);
    }

private:
    std::shared_ptr<CompressionSession> inner_;
    static inline std::mutex mutex_;
    static inline std::condition_variable changed_;
    static inline std::vector<SteadyClock::time_point> entries_;
    static inline std::vector<SteadyClock::time_point> returns_;
    static inline std::map<std::uint64_t, SteadyClock::time_point> taken_;
    static inline std::map<std::uint64_t, SteadyClock::time_point> output_;
};

// The generation, the sink and the connection, wired as the encode controller wires them.
struct Path {
    VirtualRuntime runtime;
    std::shared_ptr<EncoderWatchdogQueue> watchdogs =
        std::make_shared<EncoderWatchdogQueue>(runtime);
    std::shared_ptr<SerialQueue> pacer = makeThreadSerialQueue(
        "com.orvane.mac.encode.pacer", QualityOfService::userInteractive,
        [](const std::string& failure) { std::fprintf(stderr, "%s\n", failure.c_str()); });
    std::shared_ptr<NetworkPacketSink> sink = NetworkPacketSink::make(runtime);
    std::shared_ptr<StampingConnection> connection = std::make_shared<StampingConnection>(runtime);
    std::shared_ptr<H264Encoder> encoder;

    bool start(int width, int height) {
        VideoMode mode;
        mode.codec = VideoCodec::h264;
        mode.profile = 3;
        mode.level = 51;
        mode.ladderIndex = width == 2560 ? 0 : 5;
        mode.frameRate = 60;
        mode.averageBitrateCeiling = averageCeiling;
        mode.peakBitrateCeiling = peakCeiling;
        // The software setup at every size: this machine has no hardware encoder.
        auto standard = CompressionSessionFactory::standard();
        EncoderInstance instance;
        instance.generation = 1;
        instance.plannedMode = mode;
        instance.sessionFactory.makeSession = [standard](const EncoderSessionAttempt& attempt,
                                                         PixelSize size,
                                                         const EncoderSessionSettings& settings) {
            auto made =
                standard.makeSession({attempt.codec, EncoderSessionMode::software}, size, settings);
            if (auto* session = std::get_if<std::shared_ptr<CompressionSession>>(&made)) {
                return SessionSetupResult{std::make_shared<CountingSession>(std::move(*session))};
            }
            return made;
        };
        CountingSession::reset();
        instance.hangBudget = std::make_shared<EncoderHangBudget>();
        encoder = H264Encoder::make(runtime, {width, height}, sink, VideoCodec::h264,
                                    std::move(instance), watchdogs, pacer);
        const std::weak_ptr<H264Encoder> weak = encoder;
        sink->setForceKeyframe([weak] {
            if (auto generation = weak.lock()) {
                generation->requestKeyframe();
            }
        });
        sink->setOnAdaptation([weak](AdaptationTarget target) {
            if (auto generation = weak.lock()) {
                generation->adaptRate(target.bitrate, target.framesPerSecond);
            }
        });
        sink->acceptGeneration(1);
        sink->resetAdaptation(mode.averageBitrateCeiling, mode.frameRate);
        sink->attach(connection);

        return startGeneration(runtime, encoder);
    }

    // Hands the next capture to the generation; returns its capture time.
    std::uint64_t capture(const PixelBuffer& picture) {
        runtime.advance(frameInterval);
        CapturedFrame captured;
        captured.pixelBuffer = picture;
        captured.width = picture.width();
        captured.height = picture.height();
        const std::uint64_t captureMicros = runtime.mediaMicros();
        captured.captureWallClockMicros = captureMicros;
        encoder->submit(std::move(captured));
        return captureMicros;
    }

    // The virtual runtime must outlive every job of the generation on the pacer thread.
    void finish() {
        sink->acceptGeneration(std::nullopt);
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
        runtime.runUntilIdle();
    }
};

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[index];
}

std::string sizeName(int width, int height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// The bare reference runs at the rate cap and keyframe cadence the path ends up at.
constexpr BareX264::Settings bareSettings{averageCeiling, limitBits, keyframeInterval};

// The two sides take turns, a block of pictures each, so that the load of a shared machine, which
// changes from one second to the next, falls on both alike.
constexpr int blockPictures = 60;

struct LatencyFigures {
    double p50 = 0;
    double p95 = 0;
    double encodeP50 = 0;
    double encodeP95 = 0;
};
std::map<std::string, std::vector<LatencyFigures>> latencyRuns;
std::map<std::string, std::vector<double>> throughputRatios;
// The bare encoder's time per picture back to back, from the throughput runs.
std::map<std::string, std::vector<double>> backToBackMillis;

// Runs `body` on a fresh path. A wait that ran out fails the run; the path, whose threads may
// still be busy with it, is then left as it is rather than torn down.
template <class Body> void onPath(benchmark::State& state, const std::string& size, Body body) {
    if (!failures.empty()) {
        // An abandoned path may still feed the sessions' shared records.
        state.SkipWithError("not run: an earlier run got stuck");
        return;
    }
    auto path = std::make_unique<Path>();
    try {
        body(*path);
    } catch (const Stuck& stuck) {
        state.SkipWithError(stuck.what());
        failures.push_back(size + ": " + stuck.what());
        [[maybe_unused]] Path* abandoned = path.release();
    }
}

// Sleeps until `next`, running the main queue meanwhile as the host's main thread would.
void waitUntil(SteadyClock::time_point next, VirtualRuntime* runtime) {
    while (SteadyClock::now() < next) {
        if (runtime) {
            runtime->runUntilIdle();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// Each round: a second of pictures at 60 fps into the bare encoder, each timed from its
// conversion to its packet; then a second of captures at 60 fps into the path, each timed from
// its submission to its hand-over to the connection. A capture the generation skipped (it keeps
// only the latest) has no hand-over and is not counted.
void latencyBesideBare(benchmark::State& state, int width, int height) {
    onPath(state, sizeName(width, height), [&](Path& path) {
        if (!path.start(width, height)) {
            state.SkipWithError("the generation did not start");
            return;
        }
        BareX264 bare(width, height, bareSettings);
        if (!bare.opened()) {
            state.SkipWithError("libx264 did not open");
            return;
        }
        const auto pictures = movingPictures(width, height);
        std::vector<double> encodeTimes;
        std::vector<std::pair<std::uint64_t, SteadyClock::time_point>> submitted;
        std::size_t picture = 0;
        for (auto _ : state) {
            auto next = SteadyClock::now();
            for (int index = 0; index < blockPictures; ++index) {
                const auto at = SteadyClock::now();
                bare.encode(pictures[picture++ % pictureCount]);
                encodeTimes.push_back(millisecondsBetween(at, SteadyClock::now()));
                next += frameInterval;
                waitUntil(next, nullptr);
            }
            next = SteadyClock::now();
            std::uint64_t last = 0;
            for (int index = 0; index < blockPictures; ++index) {
                const auto at = SteadyClock::now();
                last = path.capture(pictures[picture++ % pictureCount]);
                submitted.emplace_back(last, at);
                next += frameInterval;
                waitUntil(next, &path.runtime);
            }
            // The last one is through before the bare encoder takes its turn.
            const auto limit = SteadyClock::now() + std::chrono::milliseconds(200);
            while (!path.connection->handedAt(last) && SteadyClock::now() < limit) {
                waitUntil(SteadyClock::now() + std::chrono::microseconds(200), &path.runtime);
            }
        }
        std::vector<double> latencies;
        // Where the time goes: the hand-over to the pacer; the session's conversion, encoding and
        // hand-over to its output thread; the packet and the sink.
        std::vector<double> toPacer, toOutput, toConnection;
        for (const auto& [captureMicros, at] : submitted) {
            const auto handed = path.connection->handedAt(captureMicros);
            if (!handed) {
                continue;
            }
            latencies.push_back(millisecondsBetween(at, *handed));
            if (const auto stages = CountingSession::takenAndOutput(captureMicros)) {
                toPacer.push_back(millisecondsBetween(at, stages->first) * 1000.0);
                toOutput.push_back(millisecondsBetween(stages->first, stages->second));
                toConnection.push_back(millisecondsBetween(stages->second, *handed) * 1000.0);
            }
        }
        path.finish();
        state.counters["to_pacer_p50_us"] = percentile(toPacer, 0.50);
        state.counters["to_pacer_p95_us"] = percentile(toPacer, 0.95);
        state.counters["session_p50_ms"] = percentile(toOutput, 0.50);
        state.counters["to_connection_p50_us"] = percentile(toConnection, 0.50);
        state.counters["to_connection_p95_us"] = percentile(toConnection, 0.95);
        const LatencyFigures figures{percentile(latencies, 0.50), percentile(latencies, 0.95),
                                     percentile(encodeTimes, 0.50), percentile(encodeTimes, 0.95)};
        state.counters["p50_ms"] = figures.p50;
        state.counters["p95_ms"] = figures.p95;
        state.counters["encode_p50_ms"] = figures.encodeP50;
        state.counters["encode_p95_ms"] = figures.encodeP95;
        state.counters["sent_share"] =
            static_cast<double>(latencies.size()) / static_cast<double>(submitted.size());
        latencyRuns[sizeName(width, height)].push_back(figures);
    });
}

// Each round: a block of pictures through the bare encoder back to back, then a block through
// the path as fast as it goes: the next capture once the last one is being encoded, so that a
// frame is handed over while the next is encoded, as in a running stream. The path's block is
// timed from the session's taking its first picture to its taking the one after the block.
void throughputBesideBare(benchmark::State& state, int width, int height) {
    onPath(state, sizeName(width, height), [&](Path& path) {
        if (!path.start(width, height)) {
            state.SkipWithError("the generation did not start");
            return;
        }
        BareX264 bare(width, height, bareSettings);
        if (!bare.opened()) {
            state.SkipWithError("libx264 did not open");
            return;
        }
        const auto pictures = movingPictures(width, height);
        std::size_t picture = 0;
        double bareMillis = 0;
        double hostMillis = 0;
        std::vector<double> callMillis;
        std::vector<double> betweenMillis;
        std::vector<double> ratios;
        for (auto _ : state) {
            const auto bareStart = SteadyClock::now();
            for (int index = 0; index < blockPictures; ++index) {
                bare.encode(pictures[picture++ % pictureCount]);
            }
            const double bareBlock = millisecondsBetween(bareStart, SteadyClock::now());

            std::size_t entered = CountingSession::entered();
            path.capture(pictures[picture++ % pictureCount]);
            const auto hostStart = CountingSession::waitForEntered(++entered);
            path.runtime.runUntilIdle();
            const std::size_t first = entered;
            SteadyClock::time_point hostEnd;
            for (int index = 0; index < blockPictures; ++index) {
                path.capture(pictures[picture++ % pictureCount]);
                hostEnd = CountingSession::waitForEntered(++entered);
                path.runtime.runUntilIdle();
            }
            const double hostBlock = millisecondsBetween(hostStart, hostEnd);
            // The block's calls (all returned once the one after them was made).
            const auto [call, between] = CountingSession::callAndBetweenMillis(first, entered - 1);
            callMillis.push_back(call);
            betweenMillis.push_back(between);
            // Everything is out before the bare encoder takes its turn.
            path.connection->waitForSent(entered, path.runtime);

            bareMillis += bareBlock;
            hostMillis += hostBlock;
            ratios.push_back(bareBlock / hostBlock);
        }
        path.finish();
        const double blocks = static_cast<double>(state.iterations()) * blockPictures;
        const double ratio = bareMillis / hostMillis;
        state.counters["bare_fps"] = blocks * 1000.0 / bareMillis;
        state.counters["host_fps"] = blocks * 1000.0 / hostMillis;
        state.counters["ratio"] = ratio;
        // Per picture: the bare encoder's time, the session's call (conversion and encoding, as the
        // bare encoder's, and the hand-over to its output thread) and the path's time from one
        // call's return to the next call.
        const auto mean = [](const std::vector<double>& values) {
            return std::accumulate(values.begin(), values.end(), 0.0) /
                   static_cast<double>(values.size());
        };
        state.counters["bare_ms"] = bareMillis / blocks;
        state.counters["session_ms"] = mean(callMillis);
        state.counters["between_us"] = mean(betweenMillis) * 1000.0;
        const auto [bytes, keyframes] = path.connection->payloadBytesAndKeyframes();
        state.counters["host_kB_per_frame"] =
            static_cast<double>(bytes) / 1000.0 / static_cast<double>(path.connection->sent());
        state.counters["host_keyframes"] = static_cast<double>(keyframes);
        bare.report(state);
        std::sort(ratios.begin(), ratios.end());
        state.counters["ratio_p10"] = ratios[ratios.size() / 10];
        state.counters["ratio_p90"] = ratios[ratios.size() * 9 / 10];
        throughputRatios[sizeName(width, height)].push_back(ratio);
        backToBackMillis[sizeName(width, height)].push_back(bareMillis / blocks);
    });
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
        const auto suffix = sizeName(width, height);
        benchmark::RegisterBenchmark(("ThroughputBesideBare/" + suffix).c_str(),
                                     throughputBesideBare, width, height)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(20);
        benchmark::RegisterBenchmark(("LatencyAt60fpsBesideBare/" + suffix).c_str(),
                                     latencyBesideBare, width, height)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(10);
    }
    benchmark::RunSpecifiedBenchmarks();

    // Medians over the repetitions (--benchmark_repetitions), with their spread.
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0.0 : values[values.size() / 2];
    };
    const auto spread = [](const std::vector<double>& values) {
        const auto [low, high] = std::minmax_element(values.begin(), values.end());
        char text[48];
        std::snprintf(text, sizeof text, "%.2f–%.2f", *low, *high);
        return std::string(text);
    };
    std::printf("\nhost path beside bare libx264, medians of the repetitions [spread] (targets at "
                "1280×800: p50 ≤ encode + 1 ms, p95 < 16.7 ms; throughput ≥ 0.95×):\n");
    for (auto [width, height] : sizes) {
        const auto suffix = sizeName(width, height);
        if (const auto found = latencyRuns.find(suffix); found != latencyRuns.end()) {
            std::vector<double> p50s, p95s, encodes, added;
            for (const auto& figures : found->second) {
                p50s.push_back(figures.p50);
                p95s.push_back(figures.p95);
                encodes.push_back(figures.encodeP50);
                added.push_back(figures.p50 - figures.encodeP50);
            }
            std::printf("%-10s latency p50 %6.2f ms [%s], encode p50 %6.2f ms [%s], added %+.2f ms "
                        "[%s]; p95 %6.2f ms [%s]\n",
                        suffix.c_str(), median(p50s), spread(p50s).c_str(), median(encodes),
                        spread(encodes).c_str(), median(added), spread(added).c_str(), median(p95s),
                        spread(p95s).c_str());
        }
        if (const auto found = throughputRatios.find(suffix); found != throughputRatios.end()) {
            const auto& bare = backToBackMillis[suffix];
            std::printf("%-10s throughput %.3f× bare [%s]; bare back to back %.2f ms [%s]\n",
                        suffix.c_str(), median(found->second), spread(found->second).c_str(),
                        median(bare), spread(bare).c_str());
        }
    }
    if (!failures.empty()) {
        std::printf("\nFAILED: a wait ran out of patience (%lld s):\n",
                    static_cast<long long>(patience.count()));
        for (const auto& failure : failures) {
            std::printf("  %s\n", failure.c_str());
        }
        // Threads of an abandoned path may still run: no teardown.
        std::fflush(stdout);
        std::_Exit(1);
    }
    benchmark::Shutdown();
    return 0;
}
