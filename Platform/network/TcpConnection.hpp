#pragma once

// A plain TCP connection on a connected socket, driven by the Qt event loop. It keeps the
// contract of Connection.hpp; what it adds:
// - A send completes once the kernel has taken all of its bytes (write() returned them); the
//   connection itself holds no more than the bytes of outstanding sends.
// - Closing is graceful. After a final message (or on cancel, once the sends handed over are
//   written) the write side is shut down with shutdown(SHUT_WR), and whatever the peer sent or
//   still sends is read and thrown away until it closes its side, for at most `lingerLimit`.
//   Closing a socket with unread bytes would make the kernel answer with a reset, and the peer
//   could lose our last message to it.
// - The end of the peer's stream alone does not fail the connection: a receive reports it as
//   complete, as half-closed TCP allows.
// - The socket may outlive the object while it closes; dropping the last reference off the
//   main thread hands the closing to the main queue.
//
// Made by TcpListener for each accepted socket; the runtime must be the real one (QtRuntime),
// since the socket is watched by the Qt event loop.

#include "Platform/network/Connection.hpp"
#include "Platform/runtime/Runtime.hpp"

#include <memory>

namespace orvane::platform {

class TcpConnection final : public Connection {
public:
    static constexpr Duration lingerLimit = std::chrono::seconds(5);

    // Takes over a connected socket descriptor (main thread). The descriptor is closed by the
    // connection.
    static std::shared_ptr<TcpConnection> adopt(Runtime& runtime, int descriptor);
    ~TcpConnection() override;

    void setStateHandler(StateHandler handler) override;
    void start() override;
    void cancel() override;
    ConnectionState state() const override;
    void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) override;
    using Connection::send;
    void send(Bytes head, ImmutableBytes body, SendCompletion completion,
              bool isFinal = false) override;
    std::optional<Endpoint> remoteEndpoint() const override;

    struct Core; // the socket and its bookkeeping; lives on while the socket closes

private:
    explicit TcpConnection(std::shared_ptr<Core> core);
    std::shared_ptr<Core> core_;
};

} // namespace orvane::platform
