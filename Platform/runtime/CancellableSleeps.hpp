#pragma once

#include "Platform/runtime/Cancellation.hpp"
#include "Platform/runtime/Clock.hpp"

#include <QCoroTask>

namespace orvane::platform {

class Runtime;

// Sleeps on one clock that their owner can end together. For waits whose callers hold no task
// token of their own (the read-backs of display operations and screen moves): a stop or a quit
// calls cancelAll(), and every sleep begun through this object before then ends at once with
// CancellationError. Sleeps begun afterwards wait as usual. Main thread only; the runtime must
// outlive it.
class CancellableSleeps {
public:
    CancellableSleeps(Runtime& runtime, Clock clock);
    CancellableSleeps(const CancellableSleeps&) = delete;
    CancellableSleeps& operator=(const CancellableSleeps&) = delete;

    // Runtime::sleep on this object's clock with the current token.
    QCoro::Task<void> sleep(Duration duration);
    void cancelAll();

private:
    Runtime& runtime_;
    Clock clock_;
    CancellationSource source_;
};

} // namespace orvane::platform
