#pragma once

#include "Platform/network/Connection.hpp"
#include "Platform/network/TlsNetworkThread.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <openssl/ssl.h>
#include <optional>
#include <utility>

namespace orvane::platform {

class Runtime;

// The network-thread half of one accepted TLS connection: it owns the non-blocking socket and
// its OpenSSL session, runs the server handshake, encrypts each send straight from the caller's
// bytes into the socket, completes it once the link has carried it (all but a few kB that may
// wait in the socket) and serves the receives. Made and used on the network thread only
// (TlsNetworkThread); TlsConnection is its main-thread face and reaches it by posting jobs.
// Everything it reports to the main queue (states, send and receive completions) goes through
// the runtime's post from this one thread, so it arrives in order.
//
// Lifetime: once started, the socket's watch holds the channel, so it lives until the
// connection is closed, and as long as the main side holds it. Once the main side has let go
// (detach), the channel still closes its connection politely but posts nothing more: the
// runtime may be gone.
class TlsChannel : public std::enable_shared_from_this<TlsChannel> {
public:
    // Called on the main queue.
    using Report = std::function<void(ConnectionState, std::optional<NetworkError>,
                                      std::optional<PeerCertificate>)>;
    using Context = std::shared_ptr<SSL_CTX>;

    // A tablet that vanishes (out of range, battery gone) sends no reset; with the system's
    // defaults its connection would linger for up to a quarter of an hour, and what it holds
    // with it. Idle connections are probed after `keepAliveIdle` every `keepAliveInterval`,
    // `keepAliveProbes` times; data unacknowledged for `userTimeout` ends the connection.
    static constexpr std::chrono::seconds keepAliveIdle{5};
    static constexpr std::chrono::seconds keepAliveInterval{2};
    static constexpr int keepAliveProbes = 3;
    static constexpr std::chrono::milliseconds userTimeout{15'000};
    // Applies the above to a connected TCP descriptor; false when the system refused any.
    static bool watchPeer(int descriptor);

    // Takes over an accepted non-blocking descriptor; the TLS session is made from `context`
    // once the peer's first bytes arrive. The peer is watched (watchPeer).
    TlsChannel(Runtime& runtime, int descriptor, Context context,
               std::chrono::milliseconds handshakeTimeout);
    ~TlsChannel();
    TlsChannel(const TlsChannel&) = delete;
    TlsChannel& operator=(const TlsChannel&) = delete;

    // Fixed at construction; read by the main side once the channel was handed to it.
    const std::optional<Endpoint>& endpoint() const { return endpoint_; }

    void setReport(Report report);
    void start();
    void send(Bytes head, ImmutableBytes body, Connection::SendCompletion completion, bool isFinal);
    void receive(std::size_t minimum, std::size_t maximum,
                 Connection::ReceiveCompletion completion);
    // Graceful: flushes the sends handed over, closes TLS, shuts the write side down and
    // discards what the peer still sends.
    void cancel();
    // The handshake has not finished (nor failed) yet.
    bool isHandshaking() const { return phase_ == Phase::idle || phase_ == Phase::handshaking; }
    // Drops a connection still in its handshake at once, freeing its descriptor; it fails with
    // ECONNABORTED (reported once started).
    void abandonHandshake();
    // Any thread: the main side is gone. From the return on, nothing is posted to the runtime;
    // the completions still outstanding are dropped uncalled.
    void detach();

private:
    // closing: the sends are flushed and the TLS close is being written.
    enum class Phase { idle, handshaking, open, closing, closed };
    // What a send writes: `head`, then `body` from `bodyFrom` on. A short head takes the start
    // of a long body along (a copy of at most one record), so that the two go out in one record
    // and one socket write; the rest of the body is written from the caller's bytes.
    struct PendingSend {
        Bytes head;
        ImmutableBytes body;
        std::size_t bodyFrom = 0;
        Connection::SendCompletion completion;
        bool isFinal = false;
        // Refused when it was handed over (after a cancel or a final send); it completes with
        // this error in its turn, after the sends before it.
        std::optional<NetworkError> refusal;
        // Bytes already taken by the library (whole writes; a write it could not finish is
        // repeated with the same bytes).
        std::size_t written = 0;
        // A large send is written in two parts; between them the main thread is told that the
        // completion is coming. Zero: in one part.
        std::size_t tailFrom = 0;
        // The socket refused a write of this send: its completion is not coming soon.
        bool blocked = false;

        std::size_t size() const { return head.size() + (body ? body->size() - bodyFrom : 0); }
        // The bytes from `offset` on that lie in one piece of memory.
        std::pair<const std::uint8_t*, std::size_t> runFrom(std::size_t offset) const {
            if (offset < head.size() || !body) {
                return {head.data() + offset, head.size() - offset};
            }
            const std::size_t at = bodyFrom + offset - head.size();
            return {body->data() + at, body->size() - at};
        }
    };
    struct PendingReceive {
        std::size_t minimum = 0;
        std::size_t maximum = 0;
        Connection::ReceiveCompletion completion;
    };

    void advance();
    bool handshake();
    bool writeSends();
    // Holds partial segments back while a large send is written, and lets them go.
    void setCorked(bool corked);
    // More than the connection may hold waits unsent in the socket.
    bool holdsUnsent() const;
    bool writeClose();
    bool readInbound();
    void watch();
    void serveReceives();
    void finishClose();
    void fail(const NetworkError& error);
    void stopWatching();
    void closeSocket();
    NetworkError sslError(int result, int savedErrno, const char* what) const;
    void complete(PendingSend& send, std::optional<NetworkError> error);
    void postToMain(std::function<void()> job);
    // Tells the main thread that a completion is about to be posted.
    void noticeCompletion();
    void report(ConnectionState state, std::optional<NetworkError> error = std::nullopt,
                std::optional<PeerCertificate> certificate = std::nullopt);
    std::size_t available() const { return inboundEnd_ - inboundStart_; }
    Bytes take(std::size_t count);

    Runtime& runtime_;
    int descriptor_;
    Context context_;
    SSL* ssl_ = nullptr;
    std::chrono::milliseconds handshakeTimeout_;
    std::optional<Endpoint> endpoint_;
    Report report_;

    // The socket's watch holds the channel; dropping it lets the channel go.
    bool watching_ = false;
    std::optional<TlsNetworkThread::TimerId> handshakeTimer_;
    std::optional<TlsNetworkThread::TimerId> closeTimer_;

    Phase phase_ = Phase::idle;
    bool closeRequested_ = false;
    bool finalQueued_ = false;
    bool remoteClosed_ = false;
    bool goneBeforeStart_ = false;
    // What the last TLS call that could not go on waits for.
    bool wantsRead_ = false;
    bool wantsWrite_ = false;
    bool corked_ = false;
    // The socket takes only what may wait unsent in it (unsentMark).
    bool paced_ = false;
    std::optional<NetworkError> lastError_;
    std::deque<PendingSend> sends_;
    std::deque<PendingReceive> receives_;
    // Decrypted bytes not yet received, from inboundStart_ to inboundEnd_; the buffer keeps its
    // size, so that reading does not clear fresh memory each time.
    Bytes inbound_;
    std::size_t inboundStart_ = 0;
    std::size_t inboundEnd_ = 0;

    std::mutex detachMutex_; // any thread; held while posting
    bool detached_ = false;
};

} // namespace orvane::platform
