// The choices store's work in one admission of a paired tablet whose position is written back
// (its choices read, the root loaded, the position updated and the file persisted), on a file of
// about 3.8 MB, beside one parse of the same file; prints the admission's cost in parses.
//
// The folder is in /dev/shm where there is one, so that the disk's sync does not stand in for
// the store's own work.

#include "Orvane/settings/TabletDisplayChoicesStore.hpp"
#include "Orvane/shared/TabletDisplayChoices.hpp"
#include "Platform/system/AtomicFile.hpp"
#include "bench/RatioReporter.hpp"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace orvane;
using nlohmann::json;

constexpr int tabletCount = 19'000;

std::string deviceID(int n) {
    char text[48];
    std::snprintf(text, sizeof text, "9A1C%04X-5B7E-4C2D-8F10-%012d", n % 0x10000, n);
    return text;
}

// Records as the store writes them, every field set, and a move-over snapshot.
std::string largeFile() {
    json tablets = json::object();
    for (int n = 0; n < tabletCount; ++n) {
        tablets[deviceID(n)] = {{"position",
                                 {{"anchor", "37D8832A-2D66-02CA-B9F7-8F30A301B230"},
                                  {"edge", "right"},
                                  {"offset", n}}},
                                {"resolution", {{"ladderIndex", n % 8}}},
                                {"rotation", n % 4},
                                {"textSize", {{"scale", 100 + n % 200}}}};
    }
    json root = {{"version", 1},
                 {"tablets", std::move(tablets)},
                 {"moveOver",
                  {{"done", true},
                   {"points", {1440, 900}},
                   {"backing", {2880, 1800}},
                   {"origin", {{"placement", "fresh"}}},
                   {"eligible", json::array()}}}};
    return root.dump();
}

class Folder {
public:
    Folder() {
        const fs::path base =
            fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "orvane-choices-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            std::abort();
        }
        path = pattern;
    }
    ~Folder() { fs::remove_all(path); }
    fs::path path;
};

void BM_ParseOnce(benchmark::State& state) {
    const std::string text = largeFile();
    for (auto _ : state) {
        json root = json::parse(text);
        benchmark::DoNotOptimize(root);
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_AdmissionStoreWork(benchmark::State& state) {
    Folder folder;
    const fs::path file = folder.path / "tablet-display-choices.json";
    const std::string text = largeFile();
    if (text.size() > TabletDisplayChoicesStore::maxFileBytes) {
        state.SkipWithError("the file is beyond what the store reads");
        return;
    }
    platform::writeFileAtomically(file, text);
    const TabletDisplayChoicesStore store([file] { return file; });
    const std::string tablet = deviceID(tabletCount / 2);
    std::int64_t offset = 0;
    for (auto _ : state) {
        auto stored = store.choices(tablet);
        benchmark::DoNotOptimize(stored);
        // The display came up elsewhere: its place is written back, so every admission writes.
        json root = store.loadRoot();
        const TabletPosition touching =
            AnchoredPosition{"37D8832A-2D66-02CA-B9F7-8F30A301B230", ScreenEdge::right, ++offset};
        const auto setPosition = [&touching](TabletDisplayChoices& choices) {
            choices.position = touching;
        };
        if (store.update(root, tablet, setPosition)) {
            store.persist(root);
        }
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}

BENCHMARK(BM_ParseOnce)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdmissionStoreWork)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    orvane::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::string measured = "BM_AdmissionStoreWork";
    const std::string reference = "BM_ParseOnce";
    if (reporter.times.contains(measured) && reporter.times.contains(reference)) {
        std::printf("%s / %s = %.2f parses per admission\n", measured.c_str(), reference.c_str(),
                    reporter.times[measured] / reporter.times[reference]);
    }
    benchmark::Shutdown();
    return 0;
}
