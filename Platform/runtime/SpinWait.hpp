#pragma once

#include <chrono>
#include <sched.h>

namespace orvane::platform {

// Spins on this thread until `ready()` holds or `deadline` has passed, and says whether it
// holds. For waits of microseconds, where putting the thread to sleep and waking it would cost
// more than the wait (an idle processor's wake-up takes tens of microseconds on a virtual
// machine); `ready` must be cheap, an atomic load.
template <class Ready> bool spinUntil(std::chrono::steady_clock::time_point deadline, Ready ready) {
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    return true;
}

// The processor this thread runs on, or -1 when the system does not say. A spin-wait for a
// thread that last ran on the spinner's own processor is skipped: on a busy machine the
// scheduler keeps two threads that hand work to each other on one processor, and there the
// awaited thread can only run once the spinner stops, so every hand-over would cost the whole
// spin.
inline int currentProcessor() {
    return ::sched_getcpu();
}

// Whether a spin-wait for a thread last seen on `processor` can pay off on this one.
inline bool worthSpinningFor(int processor) {
    return processor < 0 || processor != currentProcessor();
}

} // namespace orvane::platform
