#pragma once

#include <atomic>
#include <cstdint>

namespace orvane {

// The count of encoder generations abandoned after a hang in this run. The encode controller
// makes the one budget of the process and hands it to every generation; a generation adds
// itself once when it abandons itself. Nothing resets it: a wedged hardware encoder stays
// wedged until the application restarts.
class EncoderHangBudget {
public:
    // More than this many abandoned encoders and every start is refused with restartRequired.
    static constexpr std::uint64_t tolerated = 2;

    EncoderHangBudget() = default;
    EncoderHangBudget(const EncoderHangBudget&) = delete;
    EncoderHangBudget& operator=(const EncoderHangBudget&) = delete;

    // Any thread. Returns the count including this one.
    std::uint64_t recordAbandoned() noexcept {
        return abandoned_.fetch_add(1, std::memory_order_acq_rel) + 1;
    }
    std::uint64_t abandoned() const noexcept { return abandoned_.load(std::memory_order_acquire); }
    bool requiresRestart() const noexcept { return abandoned() > tolerated; }

private:
    std::atomic<std::uint64_t> abandoned_{0};
};

} // namespace orvane
