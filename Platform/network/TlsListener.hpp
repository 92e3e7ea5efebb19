#pragma once

#include "Platform/network/Connection.hpp"
#include "Platform/network/TlsIdentity.hpp"

#include <chrono>
#include <cstdint>
#include <memory>

namespace orvane::platform {

class Runtime;

// The TLS listener of the stream server, with the contract of Connection.hpp.
//
// It listens on every address, IPv6 and IPv4 alike (an IPv4 peer shows as ::ffff:a.b.c.d), with
// local address reuse, and hands each accepted socket over as a TlsConnection before its
// handshake: the connection's `start` runs it, once the peer's first bytes arrive (a bare
// connect costs no TLS session). All connections share one TLS context. The handshake presents
// `identity` and requires a client certificate and TLS 1.3 (older versions fail the handshake); any
// leaf is accepted (a self-signed certificate has no known issuer, and its dates are judged by
// whoever pins it), and each connection keeps its own leaf. TCP no-delay is on.
//
// When the system refuses an accept for want of descriptors or memory, accepting rests for 0.2 s
// and is tried again, and the listener reports `waiting` (with the error, logged) until an
// accept works again, then `ready`; a refused connection of its own is skipped.
//
// `start` binds at once: a bind failure (a taken port) comes back with the system's text and is
// reported as failed; an identity that cannot be used comes back as an error with the text
// "couldn't create the TLS identity". Cancelling stops accepting; connections already handed
// over are not touched.
class TlsListener final : public Listener {
public:
    struct Options {
        // A peer that has not finished its handshake by then is dropped (the connection fails).
        std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(10);
        // Accepted connections still in their handshake; past it the oldest is dropped at once,
        // so that a flood of bare connects cannot take every descriptor before anyone else
        // (the stream server) hears of them.
        std::size_t maxHandshaking = 64;
        // Lets the kernel encrypt the sends where it offers TLS for the negotiated cipher.
        bool kernelTls = true;
    };

    TlsListener(Runtime& runtime, std::uint16_t port, TlsIdentity identity);
    TlsListener(Runtime& runtime, std::uint16_t port, TlsIdentity identity, Options options);
    ~TlsListener() override;
    TlsListener(const TlsListener&) = delete;
    TlsListener& operator=(const TlsListener&) = delete;

    void setStateHandler(StateHandler handler) override;
    void setNewConnectionHandler(NewConnectionHandler handler) override;
    std::optional<NetworkError> start() override;
    void cancel() override;
    ListenerState state() const override;
    std::uint16_t port() const override;

private:
    struct MainState;
    struct Server;

    void changeState(ListenerState state, std::optional<NetworkError> error);
    void stopServer();

    Runtime& runtime_;
    std::uint16_t requestedPort_;
    TlsIdentity identity_;
    Options options_;
    std::shared_ptr<MainState> main_;
    std::shared_ptr<Server> server_;
};

} // namespace orvane::platform
