// Capture of a 2560×1600 display on an X server, per frame, as the product does it: the
// capture stream asks for '420v', so the grabber has the server write the display in bands into
// two small MIT-SHM segments and converts each band into the pool's NV12 surface while the
// server writes the next. Beside it, in the same run, one memcpy of the B,G,R,X frame. Starts its
// own Xorg with the dummy video driver, the server the host runs on. Target: under 3 ms, within
// 2.5× the copy. Prints the ratios.
//
// Two references: one copy between two fixed buffers (both may stay warm in the cache), and a
// copy from one fixed buffer into two alternating destinations, as capture writes into the
// surface the encoder does not hold while it holds the other. For comparison, the path before
// ('BGRX': the server's copy into the surface, converted whole afterwards by the encoder's
// banded, multi-threaded conversion), and the encoder's copy of a '420v' frame into its own
// three-plane picture.
//
// Each variant takes turns with both copies, a block of frames each, the order turning from one
// round to the next, so that the load of a shared machine, which changes from one second to the
// next, falls on all of them alike. Its ratios are the medians over the rounds.
#include "Platform/capture/SurfacePool.hpp"
#include "Platform/capture/X11ScreenGrabber.hpp"
#include "Platform/video/BgrxConversion.hpp"
#include "tests/support/TestXServer.hpp"

#include <algorithm>
#include <array>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <xcb/randr.h>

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

// The two copies the variants are measured against.
struct Copies {
    std::vector<std::uint8_t> source = std::vector<std::uint8_t>(frameBytes, 0x5A);
    std::vector<std::uint8_t> destination = std::vector<std::uint8_t>(frameBytes, 0);
    std::array<std::vector<std::uint8_t>, 2> alternating{destination, destination};
    std::size_t next = 0;

    bool copy() {
        std::memcpy(destination.data(), source.data(), source.size());
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
        return true;
    }
    bool copyAlternating() {
        auto& target = alternating[next++ % alternating.size()];
        std::memcpy(target.data(), source.data(), source.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
        return true;
    }
};

// Frames per block: some tens of milliseconds of each side.
constexpr int blockFrames = 8;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// Milliseconds per frame of `frames` calls of `step`; negative when a call failed.
double timeBlock(const std::function<bool()>& step) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < blockFrames; ++i) {
        if (!step()) {
            return -1;
        }
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
               .count() /
           blockFrames;
}

// What a run prints at its end, per variant: its time per frame and both copies' in its run.
struct Figures {
    double variant = 0;
    double copy = 0;
    double copyAlternating = 0;
    double ratio = 0;
    double ratioAlternating = 0;
};
std::vector<std::pair<std::string, Figures>> results;

// Runs `step` in blocks, taking turns with both copies; each iteration is one round.
void interleaved(benchmark::State& state, const std::string& name,
                 const std::function<bool()>& step) {
    Copies copies;
    const std::function<bool()> copy = [&] { return copies.copy(); };
    const std::function<bool()> copyAlternating = [&] { return copies.copyAlternating(); };
    // One block of each first, untimed: the first touch of every page is not the frame's work.
    timeBlock(step);
    timeBlock(copy);
    timeBlock(copyAlternating);
    std::vector<double> variantTimes, copyTimes, alternatingTimes, ratios, alternatingRatios;
    std::int64_t round = 0;
    for (auto _ : state) {
        std::array<std::pair<const std::function<bool()>*, std::vector<double>*>, 3> sides{
            {{&step, &variantTimes}, {&copy, &copyTimes}, {&copyAlternating, &alternatingTimes}}};
        std::rotate(sides.begin(), sides.begin() + round++ % 3, sides.end());
        for (auto& [side, times] : sides) {
            const double time = timeBlock(*side);
            if (time < 0) {
                state.SkipWithError("grab or conversion failed");
                return;
            }
            times->push_back(time);
        }
        state.SetIterationTime(variantTimes.back() * blockFrames / 1000.0);
        ratios.push_back(variantTimes.back() / copyTimes.back());
        alternatingRatios.push_back(variantTimes.back() / alternatingTimes.back());
    }
    const Figures figures{median(variantTimes), median(copyTimes), median(alternatingTimes),
                          median(ratios), median(alternatingRatios)};
    state.counters["ms"] = figures.variant;
    state.counters["copy_ms"] = figures.copy;
    state.counters["ratio"] = figures.ratio;
    state.counters["ratio_alternating"] = figures.ratioAlternating;
    state.SetItemsProcessed(state.iterations() * blockFrames);
    results.emplace_back(name, figures);
}

// The product's path: banded grab and conversion into a '420v' surface, by band rows.
void BM_Capture420v(benchmark::State& state) {
    Capture capture(PixelBuffer::format420v, static_cast<int>(state.range(0)));
    interleaved(state, "Capture420v/" + std::to_string(state.range(0)), [&] {
        const auto* frame = capture.next();
        if (frame != nullptr) {
            benchmark::DoNotOptimize(frame->baseAddress());
            benchmark::ClobberMemory();
        }
        return frame != nullptr;
    });
}

// The server's copy alone, into the surface (the B,G,R,X path's grab).
void BM_GrabBgrx(benchmark::State& state) {
    Capture capture(PixelBuffer::formatBgrx);
    interleaved(state, "GrabBgrx", [&] {
        const auto* frame = capture.next();
        if (frame != nullptr) {
            benchmark::DoNotOptimize(frame->baseAddress());
        }
        return frame != nullptr;
    });
}

// The path before: a B,G,R,X grab, then the encoder's conversion of the whole cold frame.
void BM_GrabBgrxThenConvert(benchmark::State& state) {
    Capture capture(PixelBuffer::formatBgrx);
    I420 target;
    interleaved(state, "GrabBgrxThenConvert", [&] {
        const auto* frame = capture.next();
        const bool done = frame != nullptr && convertBgrxToI420(*frame, {target.y.data(), width},
                                                                {target.u.data(), width / 2},
                                                                {target.v.data(), width / 2});
        benchmark::ClobberMemory();
        return done;
    });
}

// What the software encoders now do with a '420v' frame: split its chroma into their planes.
void BM_EncoderCopy420v(benchmark::State& state) {
    Capture capture(PixelBuffer::format420v);
    const auto* frame = capture.next();
    I420 target;
    interleaved(state, "EncoderCopy420v", [&] {
        const bool done = frame != nullptr && copyNv12ToI420(*frame, {target.y.data(), width},
                                                             {target.u.data(), width / 2},
                                                             {target.v.data(), width / 2});
        benchmark::ClobberMemory();
        return done;
    });
}

// Wall time: the server's copy runs in the server, not on this thread.
BENCHMARK(BM_Capture420v)
    ->Arg(16)
    ->Arg(32)
    ->Arg(64)
    ->Arg(128)
    ->Arg(256)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(40);
BENCHMARK(BM_GrabBgrx)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);
BENCHMARK(BM_GrabBgrxThenConvert)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);
BENCHMARK(BM_EncoderCopy420v)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    orvane::testing::TestXServerOptions options;
    options.virtualWidth = width;
    options.virtualHeight = height;
    options.videoRamKilobytes = static_cast<int>(frameBytes / 1024 * 2);
    server = TestXServer::start(TestXServer::Kind::xorgDummy, options);
    if (!server) {
        std::fprintf(stderr, "no X server: %s\n", TestXServer::lastFailure().c_str());
        return 1;
    }
    connection = X11Connection::open(server->displayName());
    if (!connection) {
        std::fprintf(stderr, "cannot open %s\n", server->displayName().c_str());
        return 1;
    }
    // The dummy driver starts at its largest standard mode; the screen grows as the host
    // grows it for a display.
    auto* c = connection->get();
    xcb_randr_set_screen_size(c, connection->root(), width, height, width * 254 / 960,
                              height * 254 / 960);
    XcbReply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, connection->root()), nullptr));
    if (!geometry || geometry->width < width || geometry->height < height) {
        std::fprintf(stderr, "the server's screen did not grow to %d×%d\n", width, height);
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nper %d×%d frame on Xorg (dummy), medians of the rounds (target: grab + "
                "conversion under 3 ms, within 2.5× a copy):\n",
                width, height);
    std::printf("  %-24s %9s %9s %7s %14s %7s\n", "", "ms", "copy ms", "ratio", "alt. copy ms",
                "ratio");
    for (const auto& [name, figures] : results) {
        std::printf("  %-24s %9.2f %9.2f %6.2f× %14.2f %6.2f×\n", name.c_str(), figures.variant,
                    figures.copy, figures.ratio, figures.copyAlternating, figures.ratioAlternating);
    }
    connection.reset();
    server.reset();
    return 0;
}
