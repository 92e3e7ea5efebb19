// Capture of a 2560×1600 display on an X server, per frame, as the product does it: the
// capture stream asks for '420v', so the grabber has the server write the display in bands into
// two small MIT-SHM segments and converts each band into the pool's NV12 surface while the
// server writes the next. Beside it, in the same run, one memcpy of the B,G,R,X frame. Starts its
// own Xvfb. Target: under 3 ms, within 2.5× the copy. Prints the ratios.
//
// Two references: one copy between two fixed buffers (both may stay warm in the cache), and a
// copy from one fixed buffer into two alternating destinations, as capture writes into the
// surface the encoder does not hold while it holds the other. For comparison, the path before
// ('BGRX': the server's copy into the surface, converted whole afterwards by the encoder's
// banded, multi-threaded conversion), and the encoder's copy of a '420v' frame into its own
// three-plane picture.
#include "Platform/capture/SurfacePool.hpp"
#include "Platform/capture/X11ScreenGrabber.hpp"
#include "Platform/video/BgrxConversion.hpp"
#include "bench/RatioReporter.hpp"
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
};

// The capture worker's pool and grabber, as a stream of the format makes them.
struct Capture {
    explicit Capture(std::uint32_t format, int bandRows = 128)
        : format(format) {
        grabber.setBandRows(bandRows);
        pool = format == PixelBuffer::format420v
                   ? std::make_shared<SurfacePool>(surfaces, width, height, format)
                   : std::make_shared<SurfacePool>(
                         surfaces, width, height, width * 4,
                         [this](std::size_t bytes) { return grabber.makeSurface(bytes); });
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

    std::uint32_t format;
    X11ScreenGrabber grabber{*connection};
    std::shared_ptr<SurfacePool> pool;
    // The encoder keeps the latest frame until the next one comes.
    std::optional<PixelBuffer> latest;
};

// The product's path: banded grab and conversion into a '420v' surface, by band rows.
void BM_Capture420v(benchmark::State& state) {
    Capture capture(PixelBuffer::format420v, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const auto* frame = capture.next();
        if (frame == nullptr) {
            state.SkipWithError("grab failed");
            break;
        }
        benchmark::DoNotOptimize(frame->baseAddress());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frameBytes));
}

// The server's copy alone, into the surface (the B,G,R,X path's grab).
void BM_GrabBgrx(benchmark::State& state) {
    Capture capture(PixelBuffer::formatBgrx);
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

// The path before: a B,G,R,X grab, then the encoder's conversion of the whole cold frame.
void BM_GrabBgrxThenConvert(benchmark::State& state) {
    Capture capture(PixelBuffer::formatBgrx);
    I420 target;
    for (auto _ : state) {
        const auto* frame = capture.next();
        if (frame == nullptr ||
            !convertBgrxToI420(*frame, {target.y.data(), width}, {target.u.data(), width / 2},
                               {target.v.data(), width / 2})) {
            state.SkipWithError("grab or conversion failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frameBytes));
}

// What the software encoders now do with a '420v' frame: split its chroma into their planes.
void BM_EncoderCopy420v(benchmark::State& state) {
    Capture capture(PixelBuffer::format420v);
    const auto* frame = capture.next();
    I420 target;
    for (auto _ : state) {
        if (frame == nullptr ||
            !copyNv12ToI420(*frame, {target.y.data(), width}, {target.u.data(), width / 2},
                            {target.v.data(), width / 2})) {
            state.SkipWithError("copy failed");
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
BENCHMARK(BM_Capture420v)
    ->Arg(16)
    ->Arg(32)
    ->Arg(64)
    ->Arg(128)
    ->Arg(256)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_GrabBgrx)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrabBgrxThenConvert)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncoderCopy420v)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyAlternating)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    orvane::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\nper %d×%d frame (target: grab + conversion under 3 ms, within 2.5× a copy):\n",
                width, height);
    for (const char* reference : {"BM_Memcpy/real_time", "BM_MemcpyAlternating/real_time"}) {
        const auto copy = reporter.times.find(reference);
        if (copy == reporter.times.end() || copy->second <= 0) {
            continue;
        }
        std::printf("  relative to %s (%.2f ms):\n", reference, copy->second);
        for (const char* name :
             {"BM_Capture420v/16/real_time", "BM_Capture420v/32/real_time",
              "BM_Capture420v/64/real_time", "BM_Capture420v/128/real_time",
              "BM_Capture420v/256/real_time", "BM_GrabBgrx/real_time",
              "BM_GrabBgrxThenConvert/real_time", "BM_EncoderCopy420v/real_time"}) {
            const auto found = reporter.times.find(name);
            if (found != reporter.times.end()) {
                std::printf("    %-38s %.2f ms  %.2f×\n", name, found->second,
                            found->second / copy->second);
            }
        }
    }
    connection.reset();
    server.reset();
    return 0;
}
