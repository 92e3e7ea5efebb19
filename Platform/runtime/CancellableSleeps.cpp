#include "Platform/runtime/CancellableSleeps.hpp"

#include "Platform/runtime/Runtime.hpp"

namespace orvane::platform {

CancellableSleeps::CancellableSleeps(Runtime& runtime, Clock clock)
    : runtime_(runtime)
    , clock_(clock) {}

QCoro::Task<void> CancellableSleeps::sleep(Duration duration) {
    // The token is taken now: a cancel after this call ends this sleep, a later source does not.
    return runtime_.sleep(duration, clock_, source_.token());
}

void CancellableSleeps::cancelAll() {
    source_.cancel();
    source_ = CancellationSource{};
}

} // namespace orvane::platform
