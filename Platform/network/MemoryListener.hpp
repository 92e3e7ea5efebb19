#pragma once

#include "Platform/network/Connection.hpp"
#include "Platform/runtime/Runtime.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace orvane::platform {

// The in-memory twin of a listener: it hands the connections a test makes to its
// new-connection handler, through the main queue, while it is ready. Main thread only.
class MemoryListener final : public Listener, public std::enable_shared_from_this<MemoryListener> {
    struct Passkey {};

public:
    // The port a listener asked for port 0 reports once ready.
    static constexpr std::uint16_t ephemeralPort = 49152;

    static std::shared_ptr<MemoryListener> make(Runtime& runtime, std::uint16_t port = 9000);
    MemoryListener(Passkey, Runtime& runtime, std::uint16_t port);

    void setStateHandler(StateHandler handler) override;
    void setNewConnectionHandler(NewConnectionHandler handler) override;
    // Ready at once (reported through the state handler), unless failNextStart was called.
    std::optional<NetworkError> start() override;
    void cancel() override;
    ListenerState state() const override;
    std::uint16_t port() const override;

    // ---- The test's side ----------------------------------------------------------------------
    // The next start fails with `error` (returned and reported as `failed`).
    void failNextStart(NetworkError error);
    // Hands `connection` to the new-connection handler (posted); false when the listener is not
    // ready, and then nothing is delivered.
    bool accept(std::shared_ptr<Connection> connection);
    // Reports a state change, such as a failure after start; `failed` and `cancelled` are final.
    void setState(ListenerState state, std::optional<NetworkError> error = std::nullopt);
    bool isStarted() const { return started_; }

private:
    Runtime& runtime_;
    std::uint16_t requestedPort_;
    std::uint16_t port_;
    ListenerState state_ = ListenerState::setup;
    bool started_ = false;
    std::optional<NetworkError> nextStartError_;
    StateHandler stateHandler_;
    NewConnectionHandler newConnectionHandler_;
};

} // namespace orvane::platform
