#pragma once

// The connection and listener shapes that the host's network code is written against.
//
// Three implementations stand behind them: plain TCP (the USB readiness port), TLS with a
// required client certificate (the stream server), and an in-memory twin for unit tests.
// Code that uses a connection cannot tell which one it has.
//
// Threading contract, binding for every implementation:
// - `start`, `cancel`, `receive`, `setStateHandler` and the listener's operations are called on
//   the main queue only.
// - `send` may be called from any thread. Sends are written in the order of the calls (across
//   threads: the order in which the calls entered `send`).
// - Every handler and completion is delivered on the main queue, never inline from the call
//   that caused it, and state changes arrive in the order they happened.
// - Each `send` gets exactly one completion: without error once its bytes have gone out on the
//   link, all but the little that the connection lets wait in front of it (the TLS connection:
//   a few kB in its socket, which would otherwise take megabytes), so that the time from a send
//   to its completion measures the link, not a buffer; or with an error when the connection
//   fails or is cancelled first. An implementation holds at most the bytes of the sends whose
//   completions are outstanding; it never buffers beyond what its callers handed it, so a
//   caller that keeps one send in flight goes at the link's pace.
// - A send's body is shared, not copied, and never changed by the connection. The TLS
//   connection lets it go with the completion, on the main queue: never on the thread that
//   writes the socket, where freeing a large picture would hold up the next write.
// - A connection is identified by its object: compare the shared pointers.
// - `cancel` is graceful: sends already handed over are flushed first (a final message, such as
//   a session end, is not lost to a reset), then the write side is shut down (TLS close first)
//   and whatever the peer still sends is discarded. The state then becomes `cancelled`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::platform {

using Bytes = std::vector<std::uint8_t>;
// Bytes that several holders share and none changes, such as an encoded picture: a send takes
// them without a copy.
using ImmutableBytes = std::shared_ptr<const Bytes>;

// A failure of the network stack. The description is the system's text for it, as it is shown
// in log lines and error messages.
class NetworkError : public std::runtime_error {
public:
    NetworkError(int code, const std::string& description)
        : std::runtime_error(description)
        , code_(code) {}
    // The failure of a system call: `code` with the system's text for it.
    static NetworkError fromErrno(int code);
    // errno-style code where the failure has one, else 0.
    int code() const { return code_; }
    std::string description() const { return what(); }
    bool operator==(const NetworkError& other) const {
        return code_ == other.code_ && description() == other.description();
    }

private:
    int code_;
};

enum class ConnectionState { setup, waiting, preparing, ready, failed, cancelled };

// The far end of a connection as the socket reports it.
struct Endpoint {
    enum class HostKind { ipv4, ipv6, name };
    HostKind kind = HostKind::name;
    std::string host; // textual address ("127.0.0.1", "::1") or a name
    std::uint16_t port = 0;
    // True for 127.0.0.0/8, ::1 and IPv4-mapped IPv6 loopback (::ffff:127.x.y.z).
    bool isLoopback() const;
    bool operator==(const Endpoint&) const = default;
};

// The leaf certificate a TLS peer presented in the handshake.
struct PeerCertificate {
    Bytes der;
    // The certificate's not-after moment; absent when it could not be read.
    std::optional<std::chrono::system_clock::time_point> notAfter;
    bool operator==(const PeerCertificate&) const = default;
};

class Connection {
public:
    using StateHandler = std::function<void(ConnectionState, std::optional<NetworkError>)>;
    using SendCompletion = std::function<void(std::optional<NetworkError>)>;
    // content is absent or empty when nothing arrived; isComplete is true once the peer has
    // closed its sending side (end of stream); error is set when receiving failed.
    using ReceiveCompletion = std::function<void(std::optional<Bytes> content, bool isComplete,
                                                 std::optional<NetworkError> error)>;

    virtual ~Connection() = default;

    virtual void setStateHandler(StateHandler handler) = 0;
    virtual void start() = 0;
    virtual void cancel() = 0;
    virtual ConnectionState state() const = 0;

    // Arms one receive of at least `minimum` and at most `maximum` bytes.
    virtual void receive(std::size_t minimum, std::size_t maximum,
                         ReceiveCompletion completion) = 0;

    // Hands `head` followed by `body` (none: nothing) to the connection as one send; see the
    // contract above. `isFinal` marks the last message of the connection: once it is written
    // the write side is shut down.
    virtual void send(Bytes head, ImmutableBytes body, SendCompletion completion,
                      bool isFinal = false) = 0;
    // A send of bytes the connection takes over.
    void send(Bytes bytes, SendCompletion completion, bool isFinal = false) {
        send(std::move(bytes), nullptr, std::move(completion), isFinal);
    }

    virtual std::optional<Endpoint> remoteEndpoint() const = 0;

    // The TLS peer's leaf certificate, kept with the connection from the handshake on; absent
    // for plain TCP and before the handshake.
    virtual std::optional<PeerCertificate> peerCertificate() const { return std::nullopt; }
};

enum class ListenerState { setup, waiting, ready, failed, cancelled };

class Listener {
public:
    using StateHandler = std::function<void(ListenerState, std::optional<NetworkError>)>;
    using NewConnectionHandler = std::function<void(std::shared_ptr<Connection>)>;

    virtual ~Listener() = default;

    virtual void setStateHandler(StateHandler handler) = 0;
    virtual void setNewConnectionHandler(NewConnectionHandler handler) = 0;
    // Binds and listens at once. A bind failure is reported through the state handler as
    // `failed` (on the main queue), as the platform's listeners do, and is also returned here
    // so that a caller which must not report success while nothing listens can tell at once.
    // Success is reported as `ready` through the state handler.
    virtual std::optional<NetworkError> start() = 0;
    virtual void cancel() = 0;
    virtual ListenerState state() const = 0;
    // The bound port once ready (useful when port 0 was asked for), else the requested one.
    virtual std::uint16_t port() const = 0;
};

} // namespace orvane::platform
