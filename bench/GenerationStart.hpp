#pragma once

// The waits of the benchmarks that drive an encoder generation on the virtual runtime, bounded
// far beyond a frame even on a loaded machine: a stalled run fails instead of hanging.

#include "Orvane/pipeline/H264Encoder.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

namespace orvane::bench {

// How long any one wait may take.
inline constexpr auto patience = std::chrono::seconds(30);

// A wait ran out of patience; the run is reported as failed.
struct Stuck : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Starts `encoder` and says whether it started. The start resolves on the pacer thread and
// resumes through the virtual main queue, which this turns until then.
inline bool startGeneration(platform::VirtualRuntime& runtime,
                            const std::shared_ptr<H264Encoder>& encoder) {
    std::optional<bool> started;
    runtime.startTask([encoder, &started](platform::CancellationToken) -> QCoro::Task<void> {
        try {
            co_await encoder->start();
            started = true;
        } catch (const EncodeError&) {
            started = false;
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!started) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw Stuck("the generation did not start");
        }
        runtime.runUntilIdle();
        std::this_thread::yield();
    }
    return *started;
}

} // namespace orvane::bench
