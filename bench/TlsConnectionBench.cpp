// The TLS connection on loopback: how long a send holds the main thread (the encryption and the
// socket writes run on the network thread), and the throughput of a bulk transfer.

#include "Platform/network/TlsListener.hpp"
#include "Platform/runtime/QtRuntime.hpp"
#include "tests/support/TlsTestSupport.hpp"

#include <QCoreApplication>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace orvane::platform;
using Clock = std::chrono::steady_clock;

// One listener, one tablet-like client that reads everything, one ready connection.
struct Loopback {
    Loopback() {
        static int argc = 1;
        static char name[] = "tls_connection_bench";
        static char* argv[] = {name, nullptr};
        static QCoreApplication app(argc, argv);
        runtime = std::make_unique<QtRuntime>();
        listener = std::make_unique<TlsListener>(*runtime, 0, testing::makeTestIdentity("host"));
        listener->setNewConnectionHandler([this](std::shared_ptr<Connection> accepted) {
            connection = accepted;
            connection->start();
        });
        listener->start();
        testing::TlsTestClient::Options options;
        options.identity = testing::makeTestIdentity("tablet");
        options.keepReceived = false;
        client = std::make_unique<testing::TlsTestClient>(listener->port(), options);
        testing::runUntil(
            [&] { return connection && connection->state() == ConnectionState::ready; });
    }
    ~Loopback() {
        connection.reset();
        client.reset();
        listener.reset();
        runtime.reset();
    }

    std::unique_ptr<QtRuntime> runtime;
    std::unique_ptr<TlsListener> listener;
    std::shared_ptr<Connection> connection;
    std::unique_ptr<testing::TlsTestClient> client;
};

// A 500 kB picture every 16 ms, one in flight, as the packet sink sends video. The time
// measured is the send call on the main thread; the counters give its worst case and how long
// the bytes took to reach the kernel.
void BM_PacedSendMainThreadTime(benchmark::State& state) {
    Loopback loopback;
    const std::size_t size = 500'000;
    std::vector<double> calls;
    double totalToKernel = 0;
    std::int64_t sends = 0;
    for (auto _ : state) {
        const auto slot = Clock::now();
        Bytes picture(size, 0x33);
        bool done = false;
        Clock::time_point completed;
        const auto before = Clock::now();
        loopback.connection->send(std::move(picture), [&](std::optional<NetworkError>) {
            completed = Clock::now();
            done = true;
        });
        const auto after = Clock::now();
        const double call = std::chrono::duration<double>(after - before).count();
        state.SetIterationTime(call);
        calls.push_back(call);
        testing::runUntil([&] { return done; });
        totalToKernel += std::chrono::duration<double>(completed - before).count();
        ++sends;
        testing::runUntil([&] { return Clock::now() - slot >= 16ms; });
    }
    std::sort(calls.begin(), calls.end());
    if (!calls.empty()) {
        state.counters["medianCallMicros"] = calls[calls.size() / 2] * 1e6;
        state.counters["p99CallMicros"] = calls[calls.size() * 99 / 100] * 1e6;
        state.counters["worstCallMicros"] = calls.back() * 1e6;
    }
    state.counters["meanToKernelMicros"] = sends > 0 ? totalToKernel / sends * 1e6 : 0;
}
BENCHMARK(BM_PacedSendMainThreadTime)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

// Back-to-back 1 MiB sends, four in flight, until 256 MiB have been written.
void BM_BulkThroughput(benchmark::State& state) {
    Loopback loopback;
    const std::size_t chunk = 1 << 20;
    const int total = 256;
    for (auto _ : state) {
        int handed = 0;
        int completed = 0;
        std::function<void()> sendOne = [&] {
            ++handed;
            loopback.connection->send(Bytes(chunk, 0x44), [&](std::optional<NetworkError>) {
                ++completed;
                if (handed < total) {
                    sendOne();
                }
            });
        };
        for (int i = 0; i < 4; ++i) {
            sendOne();
        }
        testing::runUntil([&] { return completed == total; }, 120s);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * total * chunk);
}
BENCHMARK(BM_BulkThroughput)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
