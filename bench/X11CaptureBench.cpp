// Capture of a 2560×1600 display on an X server, per frame, as the product does it: the
// server's MIT-SHM copy into a surface of the capture pool (the surface the frame is delivered
// in) and the encoder's conversion of that surface, beside one memcpy of the same frame in the
// same run. Starts its own Xvfb. Target: under 3 ms, within 2.5× the copy. Prints the ratios.
//
// Two references: one copy between two fixed buffers (both may stay warm in the cache), and a
// copy from one fixed buffer into two alternating destinations, as the grab writes into the
// surface the encoder does not hold while it holds the other.
#include "Platform/capture/SurfacePool.hpp"
#include "Platform/capture/X11ScreenGrabber.hpp"
#include "Platform/video/BgrxConversion.hpp"
#include "tests/support/TestXServer.hpp"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <libyuv/convert_from_argb.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <vector>
#include <xcb/shm.h>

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

    // The encoder's conversion, or libyuv's own on this thread alone (the reference for it).
    bool convert(const PixelBuffer& picture, bool bare) {
        if (bare) {
            return libyuv::ARGBToI420(picture.baseAddress(), picture.bytesPerRow(), y.data(), width,
                                      u.data(), width / 2, v.data(), width / 2, width, height) == 0;
        }
        return convertBgrxToI420(picture, {y.data(), width}, {u.data(), width / 2},
                                 {v.data(), width / 2});
    }
};

// The capture worker's pool and grabber: surfaces the server writes into.
struct Capture {
    X11ScreenGrabber grabber{*connection};
    std::shared_ptr<SurfacePool> pool = std::make_shared<SurfacePool>(
        surfaces, width, height, width * 4,
        [this](std::size_t bytes) { return grabber.makeSurface(bytes); });
    // The encoder keeps the latest frame until the next one comes.
    std::optional<PixelBuffer> latest;

    Capture() {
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
};

void BM_Grab(benchmark::State& state) {
    Capture capture;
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

// The conversion alone, of a grabbed surface converted again and again.
void BM_Convert(benchmark::State& state, bool bare) {
    Capture capture;
    const auto* frame = capture.next();
    I420 target;
    for (auto _ : state) {
        if (frame == nullptr || !target.convert(*frame, bare)) {
            state.SkipWithError("conversion failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frameBytes));
}

void BM_GrabAndConvert(benchmark::State& state, bool bare) {
    Capture capture;
    I420 target;
    for (auto _ : state) {
        const auto* frame = capture.next();
        if (frame == nullptr || !target.convert(*frame, bare)) {
            state.SkipWithError("grab or conversion failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frameBytes));
}

// Not the product's path: a capture that converts each band as soon as the server has written
// it, while the server writes the next one, as a capture delivering 4:2:0 pictures could. It
// shows what moving the conversion from the encoder into capture would gain.
void BM_BandedGrabAndConvert(benchmark::State& state) {
    auto* c = connection->get();
    const int id = ::shmget(IPC_PRIVATE, frameBytes, IPC_CREAT | 0600);
    auto* pixels = static_cast<std::uint8_t*>(::shmat(id, nullptr, 0));
    const auto segment = xcb_generate_id(c);
    XcbReply<xcb_generic_error_t> error(xcb_request_check(
        c, xcb_shm_attach_checked(c, segment, static_cast<std::uint32_t>(id), 0)));
    ::shmctl(id, IPC_RMID, nullptr);
    if (error) {
        state.SkipWithError("no MIT-SHM segment");
        ::shmdt(pixels);
        return;
    }
    const auto bands = static_cast<int>(state.range(0));
    const int rows = height / bands / 2 * 2;
    std::vector<xcb_shm_get_image_cookie_t> cookies(static_cast<std::size_t>(bands));
    I420 target;
    for (auto _ : state) {
        for (int band = 0; band < bands; ++band) {
            const int first = band * rows;
            const int count = band == bands - 1 ? height - first : rows;
            cookies[static_cast<std::size_t>(band)] = xcb_shm_get_image(
                c, connection->root(), 0, static_cast<std::int16_t>(first), width,
                static_cast<std::uint16_t>(count), ~0U, XCB_IMAGE_FORMAT_Z_PIXMAP, segment,
                static_cast<std::uint32_t>(std::size_t(first) * width * 4));
        }
        xcb_flush(c);
        for (int band = 0; band < bands; ++band) {
            XcbReply<xcb_shm_get_image_reply_t> reply(
                xcb_shm_get_image_reply(c, cookies[static_cast<std::size_t>(band)], nullptr));
            const int first = band * rows;
            const int count = band == bands - 1 ? height - first : rows;
            const auto picture = PixelBuffer::adopt(width, count, width * 4,
                                                    pixels + std::size_t(first) * width * 4, {});
            if (!reply || !convertBgrxToI420(
                              picture, {target.y.data() + std::size_t(first) * width, width},
                              {target.u.data() + std::size_t(first / 2) * width / 2, width / 2},
                              {target.v.data() + std::size_t(first / 2) * width / 2, width / 2})) {
                state.SkipWithError("grab or conversion failed");
                break;
            }
        }
        benchmark::ClobberMemory();
    }
    xcb_shm_detach(c, segment);
    xcb_flush(c);
    ::shmdt(pixels);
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
BENCHMARK(BM_Grab)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Convert, product, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Convert, libyuv, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_GrabAndConvert, product, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_GrabAndConvert, libyuv, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BandedGrabAndConvert)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyAlternating)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    std::printf("\nper %d×%d frame (target: grab + conversion under 3 ms, within 2.5× a copy):\n",
                width, height);
    for (const char* reference : {"BM_Memcpy/real_time", "BM_MemcpyAlternating/real_time"}) {
        const auto copy = reporter.times.find(reference);
        if (copy == reporter.times.end() || copy->second <= 0) {
            continue;
        }
        std::printf("  relative to %s (%.2f ms):\n", reference, copy->second);
        for (const char* name :
             {"BM_Grab/real_time", "BM_Convert/product/real_time", "BM_Convert/libyuv/real_time",
              "BM_GrabAndConvert/product/real_time", "BM_GrabAndConvert/libyuv/real_time",
              "BM_BandedGrabAndConvert/8/real_time", "BM_BandedGrabAndConvert/16/real_time"}) {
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
