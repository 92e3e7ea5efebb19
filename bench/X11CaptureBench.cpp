// Capture of a 2560×1600 display on an X server, per frame: the MIT-SHM copy out of the server
// and the conversion to NV12 for the encoder, beside one memcpy of the same frame in the same
// run. Starts its own Xvfb. Target: under 3 ms, within 2.5× the copy. Prints the ratios.
#include "Platform/capture/X11ScreenGrabber.hpp"
#include "Platform/video/BgrxConversion.hpp"
#include "tests/support/TestXServer.hpp"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace orvane::platform;
using orvane::testing::TestXServer;

constexpr std::int32_t width = 2560;
constexpr std::int32_t height = 1600;
constexpr std::size_t frameBytes = std::size_t{width} * height * 4;

std::unique_ptr<TestXServer> server;
std::unique_ptr<X11Connection> connection;

struct Nv12 {
    std::vector<std::uint8_t> y = std::vector<std::uint8_t>(std::size_t{width} * height);
    std::vector<std::uint8_t> uv = std::vector<std::uint8_t>(std::size_t{width} * height / 2);
};

void BM_Grab(benchmark::State& state) {
    X11ScreenGrabber grabber(*connection);
    for (auto _ : state) {
        if (!grabber.grab({0, 0, width, height})) {
            state.SkipWithError("grab failed");
            break;
        }
        benchmark::DoNotOptimize(grabber.pixels());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frameBytes));
}

void BM_GrabAndConvert(benchmark::State& state) {
    X11ScreenGrabber grabber(*connection);
    Nv12 target;
    for (auto _ : state) {
        if (!grabber.grab({0, 0, width, height})) {
            state.SkipWithError("grab failed");
            break;
        }
        const auto picture = PixelBuffer::adopt(width, height, grabber.bytesPerRow(),
                                                const_cast<std::uint8_t*>(grabber.pixels()), {});
        convertBgrxToNv12(picture, {target.y.data(), width}, {target.uv.data(), width});
        benchmark::DoNotOptimize(target.y.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frameBytes));
}

// The conversion alone, of a picture already in memory.
void BM_Convert(benchmark::State& state) {
    const auto picture = PixelBuffer::allocate(width, height);
    // Real pixels: untouched pages would all read from one zero page.
    for (std::int32_t row = 0; row < height; ++row) {
        std::memset(picture.mutableBaseAddress() + std::ptrdiff_t{row} * picture.bytesPerRow(),
                    row & 0xFF, static_cast<std::size_t>(width) * 4);
    }
    Nv12 target;
    for (auto _ : state) {
        convertBgrxToNv12(picture, {target.y.data(), width}, {target.uv.data(), width});
        benchmark::DoNotOptimize(target.y.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frameBytes));
}

// The reference: one copy of the frame into memory that already exists.
void BM_Memcpy(benchmark::State& state) {
    const std::vector<std::uint8_t> source(frameBytes, 0x5A);
    std::vector<std::uint8_t> destination(frameBytes);
    for (auto _ : state) {
        std::memcpy(destination.data(), source.data(), source.size());
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frameBytes));
}

BENCHMARK(BM_Grab)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrabAndConvert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Convert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

class RatioReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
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
    const auto copy = reporter.times.find("BM_Memcpy");
    if (copy != reporter.times.end() && copy->second > 0) {
        std::printf("\nper %d×%d frame, relative to one memcpy of it:\n", width, height);
        for (const char* name : {"BM_Grab", "BM_Convert", "BM_GrabAndConvert"}) {
            const auto found = reporter.times.find(name);
            if (found != reporter.times.end()) {
                std::printf("  %-20s %.2f ms  %.2f×\n", name, found->second,
                            found->second / copy->second);
            }
        }
    }
    connection.reset();
    server.reset();
    return 0;
}
