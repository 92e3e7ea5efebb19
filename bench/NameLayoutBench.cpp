// What a tablet's name costs the main thread when the pairing question is laid out: the
// question's box built and sized for names a stranger can send, beside the same box for a plain
// name; and the shown form of a name of 65,535 bytes (what a store written before the bounds may
// still hold), beside copying it. Prints the ratios.

#include "Orvane/host/PairingApproval.hpp"
#include "Orvane/shared/DeviceName.hpp"
#include "Platform/shell/QtApplicationShell.hpp"
#include "bench/RatioReporter.hpp"

#include <QApplication>
#include <QMessageBox>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace orvane;

// One letter under 32,767 combining acute accents: 1 byte plus 32,767 × 2 bytes in UTF-8 makes
// 65,535, yet a reader sees a single character.
std::string markFlood() {
    std::string text = "A";
    for (int i = 0; i < 32'767; ++i) {
        text += "\u0301";
    }
    return text;
}

// The position is the benchmark's argument: 0 must stay the plain name, as main divides by it, and
// a new entry needs both the DenseRange and main's loop extended. The list is built once, on first
// use, so references into it stay valid.
const std::vector<std::pair<std::string, std::string>>& names() {
    static const std::vector<std::pair<std::string, std::string>> all{
        {"plain", "Mia’s Pad"},
        {"marks", markFlood()},
        {"newlines", "Tab" + std::string(200, '\n') + "let"},
        {"override", "\u202Egnp.exe"},
        {"quotes", "Mia’s Pad” is already paired. “Allow"},
        {"long", std::string(4096, 'W')},
    };
    return all;
}

void BM_ApprovalBox(benchmark::State& state) {
    const auto& [label, name] = names().at(static_cast<std::size_t>(state.range(0)));
    state.SetLabel(label);
    PairingRequest request;
    request.identity.deviceId = "tablet";
    request.identity.deviceName = name;
    for (auto _ : state) {
        const auto box = platform::makeAlertBox(pairingApprovalAlert(request));
        // The box is never shown, so sizing it here is what makes Qt work out the layout of the
        // text within the timed loop.
        box->adjustSize();
        benchmark::DoNotOptimize(box->size());
    }
}
// Both ends are included, so the runs are named BM_ApprovalBox/0 to BM_ApprovalBox/5, the keys
// main looks up.
BENCHMARK(BM_ApprovalBox)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

void BM_ShownNameOfAFlood(benchmark::State& state) {
    const std::string flood = markFlood();
    for (auto _ : state) {
        benchmark::DoNotOptimize(shownName(flood));
    }
}
BENCHMARK(BM_ShownNameOfAFlood)->Unit(benchmark::kMillisecond);

void BM_CopyOfAFlood(benchmark::State& state) {
    const std::string flood = markFlood();
    for (auto _ : state) {
        std::string copy = flood;
        benchmark::DoNotOptimize(copy);
    }
}
// Times are kept in each benchmark's own unit, so this must match the unit of BM_ShownNameOfAFlood
// or their ratio would be off by the factor between them.
BENCHMARK(BM_CopyOfAFlood)->Unit(benchmark::kMillisecond);

} // namespace

// The platform is set before QApplication reads it; the final 0 keeps a value already in the
// environment.
int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    orvane::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (int i = 1; i <= 5; ++i) {
        const std::string measured = "BM_ApprovalBox/" + std::to_string(i);
        const std::string reference = "BM_ApprovalBox/0";
        // A benchmark filter can leave either run out, and indexing the map would then insert a
        // time of zero and print a meaningless ratio.
        if (reporter.times.contains(measured) && reporter.times.contains(reference)) {
            std::printf("approval box, %s name / plain name = %.2f\n",
                        names()[static_cast<std::size_t>(i)].first.c_str(),
                        reporter.times[measured] / reporter.times[reference]);
        }
    }
    if (reporter.times.contains("BM_ShownNameOfAFlood") &&
        reporter.times.contains("BM_CopyOfAFlood")) {
        std::printf("shown name of a 65,535-byte name / a copy of it = %.1f\n",
                    reporter.times["BM_ShownNameOfAFlood"] / reporter.times["BM_CopyOfAFlood"]);
    }
    benchmark::Shutdown();
    return 0;
}
