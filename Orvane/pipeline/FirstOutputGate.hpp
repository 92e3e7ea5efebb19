#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <semaphore>

namespace orvane {

// Holds the pacer back after a submission until the encoder's first output has come back, so
// that a session still starting up is not buried under pictures. The output handler sets
// `carriedSample` and then releases; the semaphore orders the two.
class FirstOutputGate {
public:
    // Output thread.
    void signal(bool withSample) {
        carriedSample_.store(withSample, std::memory_order_relaxed);
        returned_.release();
    }

    // Pacer queue. True when the pacer must wait again with its next submission: the output
    // came in time but without a picture. A timeout gives false: the pacer stops waiting for
    // good.
    bool wait(std::uint64_t limitMicros) {
        if (!returned_.try_acquire_for(std::chrono::microseconds(limitMicros))) {
            return false;
        }
        return !carriedSample_.load(std::memory_order_relaxed);
    }

private:
    std::counting_semaphore<> returned_{0};
    std::atomic<bool> carriedSample_{false};
};

} // namespace orvane
