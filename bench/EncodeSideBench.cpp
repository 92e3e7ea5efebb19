// The encode side's per-frame costs beside their references, with the ratio printed at the end:
// - the Annex B conversion of a keyframe (parameter sets and four units) against allocating a
//   buffer and copying the same bytes once, which is the least any conversion must do;
// - the libavcodec session's turning of an encoder's Annex B picture into length-prefixed units
//   against the same copy;
// - marking and clearing a watched encoder call against a bare atomic store and exchange,
//   which is all the watchdog may add to the encode path.

#include "Orvane/pipeline/AnnexBFraming.hpp"
#include "Orvane/pipeline/EncoderHangWatchdog.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"
#include "Platform/video/AnnexBUnits.hpp"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace orvane;

// A sample of `size` bytes in four length-prefixed units.
std::vector<std::uint8_t> sample(std::size_t size) {
    std::vector<std::uint8_t> out;
    const std::size_t unit = size / 4 - 4;
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(unit >> 24));
        out.push_back(static_cast<std::uint8_t>(unit >> 16));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
        out.push_back(static_cast<std::uint8_t>(unit));
        out.insert(out.end(), unit, 0x5A);
    }
    return out;
}

const std::vector<SharedBytes> parameterSets{
    SharedBytes(std::vector<std::uint8_t>{0x67, 0x64, 0x00, 0x33, 0xAC, 0xD9, 0x40, 0x28}),
    SharedBytes(std::vector<std::uint8_t>{0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0})};

void BM_AnnexBFraming(benchmark::State& state) {
    const auto source = sample(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto out = annexBFraming(source, 4, parameterSets);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_AllocateAndCopy(benchmark::State& state) {
    const auto source = sample(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::vector<std::uint8_t> out;
        out.reserve(source.size() + 32);
        out.insert(out.end(), source.begin(), source.end());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// An encoder's picture of about `size` bytes: four units after four-byte start codes, their
// bytes pseudo-random with the emulation prevention an encoder writes (no 00 00 0x, x ≤ 3).
std::vector<std::uint8_t> annexBPicture(std::size_t size) {
    std::vector<std::uint8_t> out;
    std::uint32_t seed = 12345;
    for (int unit = 0; unit < 4; ++unit) {
        out.insert(out.end(), {0, 0, 0, 1, static_cast<std::uint8_t>(unit == 0 ? 0x06 : 0x65)});
        for (std::size_t i = 0; i < size / 4; ++i) {
            seed = seed * 1664525 + 1013904223;
            auto byte = static_cast<std::uint8_t>(seed >> 24);
            const auto n = out.size();
            if (byte <= 3 && out[n - 1] == 0 && out[n - 2] == 0) {
                out.push_back(3);
            }
            out.push_back(byte);
        }
        if (out.back() == 0) {
            out.push_back(0x80); // a unit ends in its stop bit
        }
    }
    return out;
}

void BM_LengthPrefixedFromAnnexB(benchmark::State& state) {
    const auto source = annexBPicture(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto out = platform::lengthPrefixedFromAnnexB(platform::VideoCodecType::h264, source);
        benchmark::DoNotOptimize(out.units.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_WatchdogMarkClear(benchmark::State& state) {
    platform::VirtualRuntime runtime;
    EncoderWatchdogQueue queue(runtime);
    auto watchdog = EncoderHangWatchdog::make(queue.queue(), {}, watchdogClock(runtime), {});
    std::uint64_t start = 3'600'000'000;
    for (auto _ : state) {
        watchdog->markCall(EncoderOperation::encode, ++start);
        benchmark::DoNotOptimize(watchdog->clearCall());
    }
}

void BM_AtomicStoreExchange(benchmark::State& state) {
    std::atomic<std::uint64_t> word{0};
    std::uint64_t start = 3'600'000'000;
    for (auto _ : state) {
        word.store((++start + 4'000'000) * 8 + 2, std::memory_order_release);
        benchmark::DoNotOptimize(word.exchange(0, std::memory_order_acq_rel));
    }
}

BENCHMARK(BM_AnnexBFraming)->Arg(60'000)->Arg(500'000);
BENCHMARK(BM_LengthPrefixedFromAnnexB)->Arg(25'000)->Arg(500'000);
BENCHMARK(BM_AllocateAndCopy)->Arg(25'000)->Arg(60'000)->Arg(500'000);
BENCHMARK(BM_WatchdogMarkClear);
BENCHMARK(BM_AtomicStoreExchange);

// Shows every run as usual and keeps its time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                nanos[run.benchmark_name()] = run.GetAdjustedRealTime() * 1e9 /
                                              benchmark::GetTimeUnitMultiplier(run.time_unit);
            }
        }
    }
    std::map<std::string, double> nanos;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::vector<std::pair<std::string, std::string>> pairs{
        {"BM_AnnexBFraming/60000", "BM_AllocateAndCopy/60000"},
        {"BM_AnnexBFraming/500000", "BM_AllocateAndCopy/500000"},
        {"BM_LengthPrefixedFromAnnexB/25000", "BM_AllocateAndCopy/25000"},
        {"BM_LengthPrefixedFromAnnexB/500000", "BM_AllocateAndCopy/500000"},
        {"BM_WatchdogMarkClear", "BM_AtomicStoreExchange"},
    };
    for (const auto& [measured, reference] : pairs) {
        if (reporter.nanos.contains(measured) && reporter.nanos.contains(reference)) {
            std::printf("%s / %s = %.2f\n", measured.c_str(), reference.c_str(),
                        reporter.nanos[measured] / reporter.nanos[reference]);
        }
    }
    benchmark::Shutdown();
    return 0;
}
