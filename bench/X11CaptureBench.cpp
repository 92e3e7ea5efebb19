// Capture of a 2560×1600 display on an X server, per frame, as the product does it: the
// server's MIT-SHM copy into a surface of the capture pool (the surface the frame is delivered
// in) and the encoder's conversion of that surface, beside one memcpy of the same frame in the
// same run. Starts its own Xvfb. Target: under 3 ms, within 2.5× the copy. Prints the ratios.
//
// Two references: one copy between two fixed buffers (both may stay warm in the cache), and a
// copy from one fixed buffer into two alternating destinations, as the grab writes into the
// surface the encoder does not hold while it holds the other.
#include "Platform/capture/SurfacePool.hpp"
#include "Platform/capture/X11ScreenGrabber.hpp"
#include "Platform/video/BgrxConversion.hpp"
#include "tests/support/TestXServer.hpp"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace orvane::platform;
using orvane::testing::TestXServer;

constexpr std::int32_t width = 2560;
constexpr std::int32_t height = 1600;
constexpr std::size_t frameBytes = std::size_t{width} * height * 4;
constexpr GrabRect screen{0, 0, width, height};
// The capture stream's queue depth.
constexpr int surfaces = 8;

std::unique_ptr<TestXServer> server;
std::unique_ptr<X11Connection> connection;

// The software encoders' picture; the VAAPI ones take NV12 into the same amount of memory.
struct I420 {
    std::vector<std::uint8_t> y = std::vector<std::uint8_t>(std::size_t{width} * height);
    std::vector<std::uint8_t> u = std::vector<std::uint8_t>(std::size_t{width} * height / 4);
    std::vector<std::uint8_t> v = std::vector<std::uint8_t>(std::size_t{width} * height / 4);

    bool convert(const PixelBuffer& picture) {
        return convertBgrxToI420(picture, {y.data(), width}, {u.data(), width / 2},
                                 {v.data(), width / 2});
    }
};

// The capture worker's pool and grabber: surfaces the server writes into.
struct Capture {
    X11ScreenGrabber grabber{*connection};
    std::shared_ptr<SurfacePool> pool = std::make_shared<SurfacePool>(
        surfaces, width, height, width * 4,
        [this](std::size_t bytes) { return grabber.makeSurface(bytes); });
    // The encoder keeps the latest frame until the next one comes.
    std::optional<PixelBuffer> latest;

    Capture() {
        // Each surface once, so that the first touch of its pages is not timed.
        std::vector<PixelBuffer> all;
        while (auto surface = pool->acquire()) {
            grabber.grabInto(screen, *surface);
            all.push_back(std::move(*surface));
        }
    }

    const PixelBuffer* next() {
        auto surface = pool->acquire();
        if (!surface || !grabber.grabInto(screen, *surface)) {
            return nullptr;
        }
        latest = std::move(surface);
        return &*latest;
    }
};

void BM_Grab(benchmark::State& state) {
    Capture capture;
    for (auto _ : state) {
        const auto* frame = capture.next();
        if (frame == nullptr) {
            state.SkipWithError("grab failed");
            break;
        }
        benchmark::DoNotOptimize(frame->baseAddress());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frameBytes));
}

// The conversion alone, of a grabbed surface converted again and again.
void BM_Convert(benchmark::State& state) {
    Capture capture;
    const auto* frame = capture.next();
    I420 target;
    for (auto _ : state) {
        if (frame == nullptr || !target.convert(*frame)) {
            state.SkipWithError("conversion failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frameBytes));
}

void BM_GrabAndConvert(benchmark::State& state) {
    Capture capture;
    I420 target;
    for (auto _ : state) {
        const auto* frame = capture.next();
        if (frame == nullptr || !target.convert(*frame)) {
            state.SkipWithError("grab or conversion failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frameBytes));
}

void BM_Memcpy(benchmark::State& state) {
    const std::vector<std::uint8_t> source(frameBytes, 0x5A);
    std::vector<std::uint8_t> destination(frameBytes, 0);
    for (auto _ : state) {
        std::memcpy(destination.data(), source.data(), source.size());
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frameBytes));
}

void BM_MemcpyAlternating(benchmark::State& state) {
    const std::vector<std::uint8_t> source(frameBytes, 0x5A);
    std::vector<std::vector<std::uint8_t>> destinations(2,
                                                        std::vector<std::uint8_t>(frameBytes, 0));
    std::size_t next = 0;
    for (auto _ : state) {
        auto& destination = destinations[next++ % destinations.size()];
        std::memcpy(destination.data(), source.data(), source.size());
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frameBytes));
}

// Wall time: the server's copy runs in the server, not on this thread.
BENCHMARK(BM_Grab)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Convert)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrabAndConvert)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyAlternating)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                times[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    orvane::testing::TestXServerOptions options;
    options.width = width;
    options.height = height;
    server = TestXServer::start(TestXServer::Kind::xvfb, options);
    if (!server) {
        std::fprintf(stderr, "no X server: %s\n", TestXServer::lastFailure().c_str());
        return 1;
    }
    connection = X11Connection::open(server->displayName());
    if (!connection) {
        std::fprintf(stderr, "cannot open %s\n", server->displayName().c_str());
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\nper %d×%d frame (target: grab + conversion under 3 ms, within 2.5× a copy):\n",
                width, height);
    for (const char* reference : {"BM_Memcpy", "BM_MemcpyAlternating"}) {
        const auto copy = reporter.times.find(reference);
        if (copy == reporter.times.end() || copy->second <= 0) {
            continue;
        }
        std::printf("  relative to %s (%.2f ms):\n", reference, copy->second);
        for (const char* name : {"BM_Grab", "BM_Convert", "BM_GrabAndConvert"}) {
            const auto found = reporter.times.find(name);
            if (found != reporter.times.end()) {
                std::printf("    %-20s %.2f ms  %.2f×\n", name, found->second,
                            found->second / copy->second);
            }
        }
    }
    connection.reset();
    server.reset();
    return 0;
}
