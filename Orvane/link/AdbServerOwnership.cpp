#include "Orvane/link/AdbServerOwnership.hpp"

#include "Platform/system/Log.hpp"

#include <mutex>

namespace orvane {

struct AdbServerOwnership::State {
    AdbRunner run;
    ServerAnswers serverAnswers;
    std::mutex lock;
    bool noted = false;
    bool started = false;
};

AdbServerOwnership::AdbServerOwnership(AdbRunner runner, ServerAnswers serverAnswers)
    : state_(std::make_shared<State>()) {
    state_->run = std::move(runner);
    state_->serverAnswers = std::move(serverAnswers);
}

AdbRunner AdbServerOwnership::runner() const {
    return [state = state_](const std::vector<std::string>& arguments) {
        {
            // A second run waits for the note, so that it cannot start the server unnoticed.
            std::lock_guard lock(state->lock);
            if (!state->noted) {
                state->noted = true;
                state->started = !state->serverAnswers();
            }
        }
        return state->run(arguments);
    };
}

bool AdbServerOwnership::startedServer() const {
    std::lock_guard lock(state_->lock);
    return state_->started;
}

void AdbServerOwnership::stopServerIfStarted() {
    {
        std::lock_guard lock(state_->lock);
        if (!state_->started) {
            return;
        }
        state_->started = false;
    }
    platform::Logger("UsbForward").notice("stopping the adb server the host started");
    try {
        (void)state_->run({"kill-server"});
    } catch (...) {
        // A run that cannot be made leaves nothing more to do at quit.
    }
}

} // namespace orvane
