#pragma once

#include "Platform/network/Connection.hpp"

#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QTimer;

namespace orvane::platform {

class Runtime;

// The network-thread half of one accepted TLS connection: it owns the socket, runs the
// handshake, writes the sends one at a time and serves the receives. Made and used on the
// network thread only (TlsNetworkThread); TlsConnection is its main-thread face and reaches it
// by posting jobs. Everything it reports to the main queue (states, send and receive
// completions) goes through the runtime's post from this one thread, so it arrives in order.
//
// Lifetime: the socket's signal connections hold the channel, so it lives until its socket is
// deleted, and as long as the main side holds it. Once the main side has let go (detach), the
// channel still closes its connection politely but posts nothing more: the runtime may be gone.
class TlsChannel : public std::enable_shared_from_this<TlsChannel> {
public:
    // Called on the main queue.
    using Report = std::function<void(ConnectionState, std::optional<NetworkError>,
                                      std::optional<PeerCertificate>)>;

    // Wraps an accepted descriptor; null when the socket cannot take it (the descriptor is
    // closed then).
    static std::shared_ptr<TlsChannel> adopt(Runtime& runtime, qintptr descriptor,
                                             QSslConfiguration configuration,
                                             std::chrono::milliseconds handshakeTimeout);

    TlsChannel(Runtime& runtime, QSslSocket* socket, QSslConfiguration configuration,
               std::chrono::milliseconds handshakeTimeout);
    TlsChannel(const TlsChannel&) = delete;
    TlsChannel& operator=(const TlsChannel&) = delete;

    // Fixed at adoption; read by the main side once the channel was handed to it.
    const std::optional<Endpoint>& endpoint() const { return endpoint_; }

    void setReport(Report report);
    void start();
    void send(Bytes bytes, Connection::SendCompletion completion, bool isFinal);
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
    enum class Phase { idle, handshaking, open, closing, closed };
    struct PendingSend {
        Bytes bytes;
        Connection::SendCompletion completion;
        bool isFinal = false;
        // Refused when it was handed over (after a cancel or a final send); it completes with
        // this error in its turn, after the sends before it.
        std::optional<NetworkError> refusal;
    };
    struct PendingReceive {
        std::size_t minimum = 0;
        std::size_t maximum = 0;
        Connection::ReceiveCompletion completion;
    };

    void connectSignals();
    void onEncrypted();
    void onSslErrors(const QList<QSslError>& errors);
    void onError(QAbstractSocket::SocketError error);
    void onDisconnected();
    void onEncryptedBytesWritten();

    void pumpSends();
    void serveReceives();
    void beginClose();
    void finishClose();
    void fail(const NetworkError& error);
    void abortSocket();
    void complete(PendingSend& send, std::optional<NetworkError> error);
    void postToMain(std::function<void()> job);
    void report(ConnectionState state, std::optional<NetworkError> error = std::nullopt,
                std::optional<PeerCertificate> certificate = std::nullopt);
    std::size_t available() const;
    Bytes take(std::size_t count);
    NetworkError socketError(QAbstractSocket::SocketError error) const;

    Runtime& runtime_;
    QPointer<QSslSocket> socket_;
    QSslConfiguration configuration_;
    std::chrono::milliseconds handshakeTimeout_;
    std::optional<Endpoint> endpoint_;
    Report report_;

    Phase phase_ = Phase::idle;
    bool closeRequested_ = false;
    bool finalQueued_ = false;
    bool writing_ = false; // the front send is in the socket's buffers
    bool remoteClosed_ = false;
    bool goneBeforeStart_ = false;
    std::optional<NetworkError> lastError_;
    std::deque<PendingSend> sends_;
    std::deque<PendingReceive> receives_;
    Bytes tail_; // what was left to read when the peer closed
    QPointer<QTimer> handshakeTimer_;
    QPointer<QTimer> closeTimer_;
    int drainDescriptor_ = -1;

    std::mutex detachMutex_; // any thread; held while posting
    bool detached_ = false;
};

} // namespace orvane::platform
