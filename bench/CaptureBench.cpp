// The simulated screen's painting cost per frame, beside a plain copy of a frame of the same
// size: the simulated capture paints every changed frame, and it should cost about what the
// real capture's copy out of the X server costs (a memcpy and a little), far below encoding.
// Prints the ratio of each painting to its copy at the end.
#include "Platform/capture/SimulatedScreen.hpp"
#include "bench/RatioReporter.hpp"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using orvane::platform::paintSimulatedScene;
using orvane::platform::SimulatedScene;

std::size_t frameBytes(std::int64_t width, std::int64_t height) {
    return static_cast<std::size_t>(width * height * 4);
}

// Arguments: the display's backing width and height, and the picture's.
void BM_Paint(benchmark::State& state) {
    const auto pictureWidth = static_cast<std::int32_t>(state.range(2));
    const auto pictureHeight = static_cast<std::int32_t>(state.range(3));
    std::vector<std::uint8_t> pixels(frameBytes(pictureWidth, pictureHeight));
    SimulatedScene scene{2, state.range(0), state.range(1), 0, 0, 400, 300};
    for (auto _ : state) {
        // Every frame moves: the clock, the scrolling region and the pointer.
        ++scene.clockTenths;
        scene.scrollOffset += 4;
        *scene.pointerX = (*scene.pointerX + 3) % state.range(0);
        paintSimulatedScene(scene, pixels.data(), pictureWidth * 4, pictureWidth, pictureHeight);
        benchmark::DoNotOptimize(pixels.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(frameBytes(pictureWidth, pictureHeight)));
}

// The reference: one copy of a frame of the picture's size into memory that already exists.
void BM_Memcpy(benchmark::State& state) {
    const std::vector<std::uint8_t> source(frameBytes(state.range(0), state.range(1)), 0x5A);
    std::vector<std::uint8_t> destination(source.size());
    for (auto _ : state) {
        std::memcpy(destination.data(), source.data(), source.size());
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(source.size()));
}

BENCHMARK(BM_Paint)
    ->Args({1280, 800, 1280, 800})
    ->Args({2560, 1600, 2560, 1600})
    ->Args({2560, 1600, 1280, 800});
BENCHMARK(BM_Memcpy)->Args({1280, 800})->Args({2560, 1600});

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    orvane::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const struct {
        const char* paint;
        const char* copy;
    } pairs[] = {
        {"BM_Paint/1280/800/1280/800", "BM_Memcpy/1280/800"},
        {"BM_Paint/2560/1600/2560/1600", "BM_Memcpy/2560/1600"},
        {"BM_Paint/2560/1600/1280/800", "BM_Memcpy/1280/800"},
    };
    std::printf("\npainting a frame / copying a frame of the picture's size:\n");
    for (const auto& pair : pairs) {
        const auto paint = reporter.times.find(pair.paint);
        const auto copy = reporter.times.find(pair.copy);
        if (paint != reporter.times.end() && copy != reporter.times.end() && copy->second > 0) {
            std::printf("  %-32s %.2f\n", pair.paint, paint->second / copy->second);
        }
    }
    return 0;
}
