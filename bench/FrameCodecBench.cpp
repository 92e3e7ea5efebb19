// Frame codec throughput: the messages on the hot paths (a header per video frame, an input
// event per touch step) and the largest client-features message a tablet may send.

#include "OrvaneTransport/FrameCodec.hpp"
#include "OrvaneTransport/WireFormat.hpp"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <vector>

namespace {

using namespace orvane::transport;

// Times encoding and decoding of three sample messages, plus rewriting the send stamp inside an
// already encoded header. The builder functions return fixed values, so runs are comparable, and
// the registered benchmarks pass them to two shared loops. Those loops take a finished message,
// which keeps the cost of building it out of the timing. Encoding reports time alone, while
// decoding also reports bytes a second.
Message videoFrameHeader() {
    return VideoFrameHeader{CodecId::hevc, 2560,   1600,      16'683'333, 1234,
                            false,         48'213, 1'000'000, 1'004'000,  0};
}

Message inputEvent() {
    return InputEvent{8, 31000, 22000, 40000, -600, 1200, 0, 0, 1, 987'654'321};
}

// Every section, at the limits a reader accepts: 16 components of 4 profiles each.
Message fullClientFeatures() {
    DecoderCapabilities decoders{7001, 0x12345678, {}};
    DisplaySection display{2560, 1600, 2630, 1644, {}};
    for (std::uint8_t c = 0; c < WireFormat::maxDecoderComponents; ++c) {
        DecoderComponentCapability component{
            c, static_cast<std::uint8_t>(1 + c % 2), 1, 0, 60'000'000, {}};
        for (std::uint8_t p = 0; p < WireFormat::maxDecoderProfiles; ++p) {
            component.profiles.push_back({static_cast<std::uint8_t>(p + 1), 51, 0xFFFF});
            // Sits in the inner loop, so the display gets one mask per component and profile pair:
            // 16 × 4 = 64.
            display.tallPointMasks.push_back(0x7F7F);
        }
        decoders.components.push_back(component);
    }
    return ClientFeatures{0x1F, decoders, display};
}

void encode(benchmark::State& state, const Message& message) {
    for (auto _ : state) {
        // The frame is created and destroyed within the iteration, so its allocation and release
        // count towards the measured time.
        auto frame = FrameCodec::encode(message);
        benchmark::DoNotOptimize(frame.data());
    }
}

void decode(benchmark::State& state, const Message& message) {
    // Encoded once before timing starts, so the loop measures decoding alone, on the same bytes
    // throughout.
    const std::vector<std::uint8_t> frame = FrameCodec::encode(message);
    for (auto _ : state) {
        auto decoded = FrameCodec::decode(frame, 0);
        benchmark::DoNotOptimize(decoded);
    }
    // Read after the loop, when the iteration count is final: 1,000 iterations of a 50-byte frame
    // give 50,000 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

void BM_EncodeVideoFrameHeader(benchmark::State& state) {
    encode(state, videoFrameHeader());
}
void BM_DecodeVideoFrameHeader(benchmark::State& state) {
    decode(state, videoFrameHeader());
}
void BM_EncodeInputEvent(benchmark::State& state) {
    encode(state, inputEvent());
}
void BM_DecodeInputEvent(benchmark::State& state) {
    decode(state, inputEvent());
}
void BM_EncodeClientFeatures(benchmark::State& state) {
    encode(state, fullClientFeatures());
}
void BM_DecodeClientFeatures(benchmark::State& state) {
    decode(state, fullClientFeatures());
}

// The packet sink stamps every header just before sending it.
void BM_WriteSendStamp(benchmark::State& state) {
    std::vector<std::uint8_t> frame = FrameCodec::encode(videoFrameHeader());
    std::uint64_t now = 1;
    for (auto _ : state) {
        // Overwrites the same buffer with a changing value, 2 first; the clobber below makes the
        // compiler treat the stored bytes as read, so it can't drop the writes.
        FrameCodec::writeSendStamp(frame, ++now);
        benchmark::ClobberMemory();
    }
}

} // namespace

BENCHMARK(BM_EncodeVideoFrameHeader);
BENCHMARK(BM_DecodeVideoFrameHeader);
BENCHMARK(BM_EncodeInputEvent);
BENCHMARK(BM_DecodeInputEvent);
BENCHMARK(BM_EncodeClientFeatures);
BENCHMARK(BM_DecodeClientFeatures);
BENCHMARK(BM_WriteSendStamp);
