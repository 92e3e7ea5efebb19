#include "Orvane/shared/SessionEndHandoff.hpp"

#include <utility>

namespace orvane {

std::shared_ptr<SessionEndHandoff> SessionEndHandoff::make(platform::Runtime& runtime,
                                                           std::function<void()> onFinish) {
    return std::make_shared<SessionEndHandoff>(Passkey{}, runtime, std::move(onFinish));
}

SessionEndHandoff::SessionEndHandoff(Passkey, platform::Runtime& runtime,
                                     std::function<void()> onFinish)
    : runtime_(runtime)
    , onFinish_(std::move(onFinish)) {}

void SessionEndHandoff::fire() {
    runtime_.assertMainThread("SessionEndHandoff::fire");
    // Taken out before it runs, so that a trigger reached from inside the work finds it gone.
    auto work = std::exchange(onFinish_, nullptr);
    if (work) {
        work();
    }
}

void SessionEndHandoff::finishAfterGrace(Sleep sleep) {
    runtime_.startTask([self = shared_from_this(), sleep = std::move(sleep)](
                           platform::CancellationToken token) -> QCoro::Task<void> {
        try {
            auto waiting = sleep(std::chrono::duration_cast<platform::Duration>(grace), token);
            co_await waiting;
        } catch (...) {
            // A failed or cancelled sleep ends the grace as well.
        }
        self->fire();
    });
}

} // namespace orvane
