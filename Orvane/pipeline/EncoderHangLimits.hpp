#pragma once

#include "Orvane/pipeline/EncoderOperation.hpp"
#include "Platform/runtime/Clock.hpp"

#include <chrono>
#include <cstdint>

namespace orvane {

// How long the hang watchdog lets each kind of call run, and how often it looks. Every encoder
// generation gets its own copy; the defaults are the running system's.
struct EncoderHangLimits {
    // encode, setProperty and invalidate.
    std::uint64_t callMicros = 4'000'000;
    // create and firstFrame: a session's first work takes longer.
    std::uint64_t firstCallMicros = 5'000'000;
    // Period of the watchdog's timer.
    platform::Duration tick = std::chrono::milliseconds(250);
    // How long the encoder waits for its first encoded output after its first submission.
    std::uint64_t firstOutputWaitMicros = 500'000;

    bool operator==(const EncoderHangLimits&) const = default;

    std::uint64_t limitFor(EncoderOperation operation) const noexcept {
        return operation == EncoderOperation::create || operation == EncoderOperation::firstFrame
                   ? firstCallMicros
                   : callMicros;
    }
};

} // namespace orvane
