#pragma once

// Reading what a capture stream delivers in the X server tests: a display captured into the
// latest picture, waited for, and a pixel's colour in either picture format.

#include "Platform/capture/CaptureStream.hpp"
#include "Platform/runtime/ThreadSerialQueue.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace orvane::testing {

// Keeps the latest picture a stream delivered.
class LatestPicture final : public platform::CaptureStreamOutput {
public:
    void didOutputSample(const platform::CaptureSample& sample,
                         platform::CaptureOutputType) override {
        std::lock_guard lock(mutex_);
        latest_ = sample.imageBuffer;
        changed_.notify_all();
    }
    // Waits for a picture that satisfies `test`.
    template <class Test> bool waitFor(Test test) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return latest_ && test(*latest_); });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<platform::PixelBuffer> latest_;
};

// Captures the display `id` whole at width×height, without the cursor, into `output` on a
// capture queue of its own; returns the stream once the runtime has started it.
inline std::shared_ptr<platform::CaptureStream>
captureDisplay(platform::VirtualRuntime& runtime, platform::CaptureSystem& capture,
               platform::DisplayID id, std::int64_t width, std::int64_t height,
               const std::shared_ptr<LatestPicture>& output) {
    platform::StreamConfiguration configuration{width, height, {1, 120}};
    configuration.queueDepth = 8;
    configuration.showsCursor = false;
    auto stream = capture.makeStream({{id, width, height}, {}}, configuration, {});
    stream->addStreamOutput(
        output, platform::CaptureOutputType::screen,
        platform::makeThreadSerialQueue("com.orvane.mac.capture",
                                        platform::QualityOfService::userInteractive, {}));
    stream->startCapture();
    runtime.runUntilIdle();
    return stream;
}

// A channel back from video range, where the round trip through 4:2:0 leaves it a little off
// full black or white.
inline std::uint32_t channel(double value) {
    const long rounded = std::lround(value);
    if (rounded <= 12) {
        return 0;
    }
    if (rounded >= 243) {
        return 255;
    }
    return static_cast<std::uint32_t>(rounded);
}

// The pixel's colour as 0xRRGGBB; a '420v' one turned back into R,G,B with the matrix it was
// made with.
inline std::uint32_t rgbAt(const platform::PixelBuffer& buffer, std::int32_t x, std::int32_t y) {
    if (!buffer.isPlanar()) {
        const auto* p =
            buffer.baseAddress() + static_cast<std::ptrdiff_t>(y) * buffer.bytesPerRow() + x * 4;
        return static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 |
               p[0];
    }
    const double luma =
        1.164 * (buffer.baseAddressOfPlane(
                     0)[static_cast<std::ptrdiff_t>(y) * buffer.bytesPerRowOfPlane(0) + x] -
                 16);
    const auto* uv = buffer.baseAddressOfPlane(1) +
                     static_cast<std::ptrdiff_t>(y / 2) * buffer.bytesPerRowOfPlane(1) + x / 2 * 2;
    const double u = uv[0] - 128;
    const double v = uv[1] - 128;
    return channel(luma + 1.596 * v) << 16 | channel(luma - 0.391 * u - 0.813 * v) << 8 |
           channel(luma + 2.018 * u);
}

} // namespace orvane::testing
