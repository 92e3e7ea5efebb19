#pragma once

// A plain TCP listener on the Qt event loop (a socket notifier wakes it to accept; each accepted
// socket becomes a TcpConnection). It keeps the contract of Connection.hpp. When the system has
// no descriptor or memory for a connection, accepting rests for a moment and the state is
// `waiting` with the reason, then `ready` again once a connection could be taken.
//
// The listener binds only the address it is given (127.0.0.1 for the USB readiness port, so
// nothing outside this computer can reach it), with local address reuse, so a restart right
// after a previous listener closed does not fail on sockets still in TIME_WAIT.

#include "Platform/network/Connection.hpp"
#include "Platform/runtime/Runtime.hpp"

#include <memory>
#include <string>

namespace orvane::platform {

class TcpListener final : public Listener, public std::enable_shared_from_this<TcpListener> {
public:
    // Checks the parameters only; nothing is bound before start(). `host` is a numeric IPv4 or
    // IPv6 address; `port` 0 asks for any free port. Throws NetworkError (EINVAL) when the
    // port is outside 0-65535 or the host is not an address.
    static std::shared_ptr<TcpListener> make(Runtime& runtime, std::string host, int port);
    ~TcpListener() override;

    void setStateHandler(StateHandler handler) override;
    void setNewConnectionHandler(NewConnectionHandler handler) override;
    std::optional<NetworkError> start() override;
    void cancel() override;
    ListenerState state() const override;
    std::uint16_t port() const override;

    struct Server; // the notifier and the accept loop
    struct ServerDeleter {
        void operator()(Server* server) const;
    };

private:
    TcpListener(Runtime& runtime, std::string host, std::uint16_t port);
    void setState(ListenerState next, std::optional<NetworkError> error = std::nullopt);
    void accepted(int descriptor);
    void acceptPaused(std::optional<NetworkError> error);
    void acceptFailed(NetworkError error);

    Runtime& runtime_;
    std::string host_;
    std::uint16_t port_;
    ListenerState state_ = ListenerState::setup;
    StateHandler stateHandler_;
    NewConnectionHandler newConnectionHandler_;
    std::unique_ptr<Server, ServerDeleter> server_;
};

} // namespace orvane::platform
