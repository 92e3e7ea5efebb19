#pragma once

#include "Platform/runtime/Runtime.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace orvane {

// Decides when a connection that was just told the session ended may be closed: at the first
// of the message's send completion and a short grace after it was handed over, so that a slow
// or dead link never holds the host up. The work runs once, however often the handoff fires.
//
// Main thread only. The send completion and the grace task each hold the handoff until they
// have fired.
class SessionEndHandoff : public std::enable_shared_from_this<SessionEndHandoff> {
    struct Passkey {};

public:
    // An asynchronous sleep for a duration that ends early, failing, when the token is
    // cancelled (as the runtime does to every task when it shuts down); it may fail otherwise.
    using Sleep = std::function<QCoro::Task<void>(platform::Duration, platform::CancellationToken)>;

    static constexpr std::chrono::milliseconds grace{300};

    static std::shared_ptr<SessionEndHandoff> make(platform::Runtime& runtime,
                                                   std::function<void()> onFinish);
    SessionEndHandoff(Passkey, platform::Runtime& runtime, std::function<void()> onFinish);

    // Runs the work when it has not run yet; later calls do nothing.
    void fire();
    // Starts a main-thread task that sleeps through `sleep` for the grace, then fires, also when
    // the sleep fails. Nothing keeps the task, and only the runtime's shutdown cancels it.
    void finishAfterGrace(Sleep sleep);

    bool hasFinished() const { return !onFinish_; }

private:
    platform::Runtime& runtime_;
    std::function<void()> onFinish_;
};

} // namespace orvane
