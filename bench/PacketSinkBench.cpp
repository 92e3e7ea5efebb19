// The packet sink's own cost per frame: offering the packet, framing it behind the header,
// stamping the send time and handing it to a connection, plus handling the completion (meters
// and adaptation). The connection here writes nothing and completes at once, so what remains
// is the sink. The plain copy of the same bytes is measured beside it, the least a sink that
// copied its pictures would cost: this one hands the picture on as the encoder made it, so its
// cost stays below that copy's and does not grow with the picture.

#include "Orvane/pipeline/NetworkPacketSink.hpp"
#include "Platform/network/Connection.hpp"
#include "Platform/runtime/QtRuntime.hpp"
#include "bench/RatioReporter.hpp"

#include <QCoreApplication>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace orvane;
using namespace orvane::platform;

// Takes the bytes, drops them, and keeps the completion for the benchmark to run as the main
// queue would.
class NullConnection final : public Connection {
public:
    void setStateHandler(StateHandler) override {}
    void start() override {}
    void cancel() override {}
    ConnectionState state() const override { return ConnectionState::ready; }
    void receive(std::size_t, std::size_t, ReceiveCompletion) override {}
    using Connection::send;
    void send(Bytes head, ImmutableBytes body, SendCompletion completion, bool) override {
        benchmark::DoNotOptimize(head.data());
        benchmark::DoNotOptimize(body.get());
        pending = std::move(completion);
    }
    std::optional<Endpoint> remoteEndpoint() const override { return std::nullopt; }

    SendCompletion pending;
};

EncodedPacket picture(std::size_t size) {
    EncodedPacket packet;
    std::vector<std::uint8_t> bytes(size, 0x5A);
    bytes[3] = 1;
    packet.data = SharedBytes(std::move(bytes));
    packet.presentationTime = MediaTime::make(1001, 60'000);
    packet.isKeyframe = true;
    packet.width = 2560;
    packet.height = 1600;
    packet.codec = VideoCodec::hevc;
    packet.encoderGeneration = 1;
    return packet;
}

void BM_SinkFrame(benchmark::State& state) {
    QtRuntime runtime;
    auto sink = NetworkPacketSink::make(runtime);
    auto connection = std::make_shared<NullConnection>();
    sink->setForceKeyframe([] {});
    sink->setOnAdaptation([](AdaptationTarget) {});
    sink->acceptGeneration(1);
    sink->attach(connection);
    const EncodedPacket packet = picture(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        sink->send(packet);
        auto completion = std::move(connection->pending);
        completion(std::nullopt);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The one copy the sink cannot avoid, into a buffer that already exists.
void BM_Memcpy(benchmark::State& state) {
    const std::vector<std::uint8_t> source(static_cast<std::size_t>(state.range(0)), 0x5A);
    std::vector<std::uint8_t> destination(source.size() + 51);
    for (auto _ : state) {
        std::memcpy(destination.data() + 51, source.data(), source.size());
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The same copy into a fresh buffer, as each frame needs one that the connection then owns.
void BM_AllocateAndCopy(benchmark::State& state) {
    const std::vector<std::uint8_t> source(static_cast<std::size_t>(state.range(0)), 0x5A);
    for (auto _ : state) {
        std::vector<std::uint8_t> frame;
        frame.reserve(source.size() + 51);
        frame.resize(51);
        frame.insert(frame.end(), source.begin(), source.end());
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_SinkFrame)->Arg(60'000)->Arg(500'000);
BENCHMARK(BM_Memcpy)->Arg(60'000)->Arg(500'000);
BENCHMARK(BM_AllocateAndCopy)->Arg(60'000)->Arg(500'000);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv); // the real runtime lives on a Qt main thread
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    orvane::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\nthe sink's frame beside a copy of its bytes (time ratio, and the difference):\n");
    for (const char* size : {"60000", "500000"}) {
        const auto sink = reporter.times.find(std::string("BM_SinkFrame/") + size);
        const auto copy = reporter.times.find(std::string("BM_Memcpy/") + size);
        if (sink != reporter.times.end() && copy != reporter.times.end() && copy->second > 0) {
            std::printf("  %7s bytes: %.2f, %+.0f ns a frame\n", size, sink->second / copy->second,
                        sink->second - copy->second);
        }
    }
    return 0;
}
