/*
 * Plays a listener without a socket: tests push connections in through `accept`, and state changes
 * and connections reach the handlers as jobs on the runtime's queue. `state_` changes at once
 * while its report is still waiting, so `state()` can be ahead of what the handler has heard.
 * `start` has to come before `accept`, which turns connections away unless the state is `ready`.
 */
#include "Platform/network/MemoryListener.hpp"

#include <utility>

namespace orvane::platform {

std::shared_ptr<MemoryListener> MemoryListener::make(Runtime& runtime, std::uint16_t port) {
    return std::make_shared<MemoryListener>(Passkey{}, runtime, port);
}

MemoryListener::MemoryListener(Passkey, Runtime& runtime, std::uint16_t port)
    : runtime_(runtime)
    , requestedPort_(port)
    , port_(port) {}

void MemoryListener::setStateHandler(StateHandler handler) {
    stateHandler_ = std::move(handler);
}

void MemoryListener::setNewConnectionHandler(NewConnectionHandler handler) {
    newConnectionHandler_ = std::move(handler);
}

std::optional<NetworkError> MemoryListener::start() {
    started_ = true;
    if (nextStartError_) {
        // The exchange empties the stored error, so one failNextStart accounts for one failed
        // start.
        auto error = std::exchange(nextStartError_, std::nullopt);
        setState(ListenerState::failed, error);
        return error;
    }
    // Asked for port 0, the listener reports 49152; asked for 9000, it keeps 9000.
    port_ = requestedPort_ != 0 ? requestedPort_ : ephemeralPort;
    setState(ListenerState::ready);
    return std::nullopt;
}

void MemoryListener::cancel() {
    setState(ListenerState::cancelled);
}

ListenerState MemoryListener::state() const {
    return state_;
}

std::uint16_t MemoryListener::port() const {
    return port_;
}

void MemoryListener::failNextStart(NetworkError error) {
    nextStartError_ = std::move(error);
}

bool MemoryListener::accept(std::shared_ptr<Connection> connection) {
    if (state_ != ListenerState::ready) {
        return false;
    }
    // The job holds the listener, so a test may drop its own reference before the queue runs.
    runtime_.post([self = shared_from_this(), connection = std::move(connection)] {
        // A listener cancelled meanwhile hands out nothing more.
        if (self->state_ == ListenerState::ready && self->newConnectionHandler_) {
            // A copy is called, so the handler may replace itself while it runs.
            auto handler = self->newConnectionHandler_;
            handler(connection);
        }
    });
    return true;
}

void MemoryListener::setState(ListenerState state, std::optional<NetworkError> error) {
    if (state_ == ListenerState::failed || state_ == ListenerState::cancelled) {
        return;
    }
    state_ = state;
    runtime_.post([self = shared_from_this(), state, error = std::move(error)] {
        // Looked up when the job runs: a handler set after the change but before the queue runs
        // still hears of it.
        auto handler = self->stateHandler_;
        if (handler) {
            handler(state, error);
        }
        if (state == ListenerState::cancelled) {
            // As the platform does: a cancelled listener lets go of its handlers, which frees
            // handlers that hold their listener.
            self->stateHandler_ = nullptr;
            self->newConnectionHandler_ = nullptr;
        }
    });
}

} // namespace orvane::platform
