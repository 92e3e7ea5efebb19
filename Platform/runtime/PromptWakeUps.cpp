#include "Platform/runtime/PromptWakeUps.hpp"

#include <cstdint>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;

// Short enough that a woken thread soon gets its turn; the system's lower bound is 100 µs.
constexpr auto promptTurn = 200us;
// SCHED_FLAG_RESET_ON_FORK of the kernel's headers, which clash with the C library's.
constexpr std::uint64_t resetOnFork = 0x01;

// The kernel's scheduling attributes (sched_setattr(2)); the C library has no wrapper.
struct SchedulingAttributes {
    std::uint32_t size = sizeof(SchedulingAttributes);
    std::uint32_t policy = 0;
    std::uint64_t flags = 0;
    std::int32_t nice = 0;
    std::uint32_t priority = 0;
    // For the normal policy: the length of a turn, in nanoseconds (0: the default).
    std::uint64_t runtime = 0;
    std::uint64_t deadline = 0;
    std::uint64_t period = 0;
    std::uint32_t utilizationMin = 0;
    std::uint32_t utilizationMax = 0;
};

std::optional<SchedulingAttributes> readAttributes() {
    SchedulingAttributes attributes;
    if (::syscall(SYS_sched_getattr, 0, &attributes, sizeof attributes, 0) != 0) {
        return std::nullopt;
    }
    return attributes;
}

} // namespace

bool requestPromptWakeUps() {
    std::optional<SchedulingAttributes> attributes = readAttributes();
    if (!attributes || (attributes->policy != SCHED_OTHER && attributes->policy != SCHED_BATCH)) {
        return false;
    }
    attributes->size = sizeof(SchedulingAttributes);
    // Without their flags the utilization clamps stay as they are.
    attributes->flags &= resetOnFork;
    const auto wanted = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(promptTurn).count());
    attributes->runtime = wanted;
    if (::syscall(SYS_sched_setattr, 0, &*attributes, 0) != 0) {
        return false;
    }
    // Kernels before 6.12 take the request and ignore it.
    const std::optional<SchedulingAttributes> now = readAttributes();
    return now && now->runtime == wanted;
}

std::optional<std::chrono::microseconds> currentTurn() {
    const std::optional<SchedulingAttributes> attributes = readAttributes();
    if (!attributes || attributes->runtime == 0) {
        return std::nullopt;
    }
    return std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::nanoseconds(attributes->runtime));
}

} // namespace orvane::platform
