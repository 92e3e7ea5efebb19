#pragma once

#include "Platform/network/Connection.hpp"

#include <memory>

namespace orvane::platform {

class Runtime;
class TlsChannel;

// A TLS connection accepted by TlsListener, with the contract of Connection.hpp.
//
// The socket lives on the TLS network thread (TlsNetworkThread); this object is its face on the
// main queue. `start` runs the server handshake, which requires a client certificate; the
// states go setup, preparing (while the handshake runs), ready (once it is done: the peer's
// leaf certificate is readable from then on), and end in failed (with the system's text) or
// cancelled; once `cancel` was called only `cancelled` follows. The handler is let go after the
// final state, so a handler that holds its connection makes no cycle. A handshake that does not
// finish within the listener's handshake timeout fails the connection.
//
// A send is encrypted from its own bytes (its body from the caller's shared bytes, never
// copied) straight into the socket, and completes once its last record has been written to the
// kernel and all but a few kB of what waits in the socket has gone out on the link; the sends
// are written one after another, and nothing of them is buffered beyond the record the socket
// could not yet take. A final
// send ends the connection like `cancel` once its bytes are written: TLS close, write side shut
// down, inbound discarded, state cancelled. A connection dropped without `cancel` closes the
// same way, silently: from its destruction on nothing of it reaches the main queue, and the
// completions of sends still outstanding are dropped uncalled.
class TlsConnection final : public Connection {
public:
    // Made by TlsListener for each accepted socket; `channel` is its network-thread half.
    TlsConnection(Runtime& runtime, std::shared_ptr<TlsChannel> channel);
    ~TlsConnection() override;
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    void setStateHandler(StateHandler handler) override;
    void start() override;
    void cancel() override;
    ConnectionState state() const override;
    void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) override;
    using Connection::send;
    void send(Bytes head, ImmutableBytes body, SendCompletion completion,
              bool isFinal = false) override;
    std::optional<Endpoint> remoteEndpoint() const override;
    std::optional<PeerCertificate> peerCertificate() const override;

private:
    struct MainState;

    Runtime& runtime_;
    std::shared_ptr<TlsChannel> channel_;
    std::shared_ptr<MainState> main_;
    std::optional<Endpoint> endpoint_;
};

} // namespace orvane::platform
