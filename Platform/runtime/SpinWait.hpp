#pragma once

#include <chrono>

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

} // namespace orvane::platform
