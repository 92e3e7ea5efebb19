#include "Platform/network/TlsChannel.hpp"

#include "Platform/network/TlsNetworkThread.hpp"
#include "Platform/runtime/Runtime.hpp"

#include <QHostAddress>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;

// How long a graceful close may take to flush and close before the socket is dropped hard.
constexpr auto closeDeadline = 5s;
// How long the inbound side of a closed connection is read and discarded, waiting for the
// peer's own close, before the descriptor is closed.
constexpr auto drainDeadline = 5s;
// The decrypted bytes the socket reads ahead of the receives; beyond it the kernel's window
// holds the peer back.
constexpr qint64 readAhead = 1 << 20;

// Reads and discards what the peer still sends after our side was shut down, so that the
// descriptor is closed only once the peer has closed too (or after a deadline): closing with
// unread bytes would answer with a reset, and a reset can destroy the last message the peer has
// not read yet.
class DrainCloser final : public QObject {
public:
    DrainCloser(QObject* parent, int descriptor)
        : QObject(parent)
        , descriptor_(descriptor)
        , notifier_(new QSocketNotifier(descriptor, QSocketNotifier::Read, this)) {
        connect(notifier_, &QSocketNotifier::activated, this, [this] { drain(); });
        QTimer::singleShot(drainDeadline, this, [this] { finish(); });
        drain();
    }
    ~DrainCloser() override {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
    }

private:
    void drain() {
        char buffer[16384];
        for (;;) {
            const ssize_t count = ::recv(descriptor_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (count > 0) {
                continue;
            }
            if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                return;
            }
            finish();
            return;
        }
    }
    void finish() {
        notifier_->setEnabled(false);
        if (descriptor_ >= 0) {
            ::close(descriptor_);
            descriptor_ = -1;
        }
        deleteLater();
    }

    int descriptor_;
    QSocketNotifier* notifier_;
};

std::optional<std::chrono::system_clock::time_point> notAfterOf(const QByteArray& der) {
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.constData());
    X509* certificate = d2i_X509(nullptr, &cursor, der.size());
    if (certificate == nullptr) {
        return std::nullopt;
    }
    std::optional<std::chrono::system_clock::time_point> result;
    std::tm parts{};
    if (const ASN1_TIME* notAfter = X509_get0_notAfter(certificate);
        notAfter != nullptr && ASN1_TIME_to_tm(notAfter, &parts) == 1) {
        result = std::chrono::system_clock::from_time_t(timegm(&parts));
    }
    X509_free(certificate);
    return result;
}

// What the handshake refuses: only a peer without a certificate. Every other error is about the
// leaf's chain, uses or dates (a tablet's certificate is self-signed, may name any purpose and may
// have expired); the certificate is judged later by its exact bytes (pinning), dates included. A
// failed signature of the handshake itself or any protocol error never comes here: it fails the
// handshake on its own.
bool refusesPeer(const QSslError& error) {
    return error.error() == QSslError::NoPeerCertificate;
}

} // namespace

std::shared_ptr<TlsChannel> TlsChannel::adopt(Runtime& runtime, qintptr descriptor,
                                              QSslConfiguration configuration,
                                              std::chrono::milliseconds handshakeTimeout) {
    auto* socket = new QSslSocket(TlsNetworkThread::instance().root());
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        ::close(static_cast<int>(descriptor));
        return nullptr;
    }
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket->setReadBufferSize(readAhead);
    auto channel =
        std::make_shared<TlsChannel>(runtime, socket, std::move(configuration), handshakeTimeout);
    channel->connectSignals();
    return channel;
}

TlsChannel::TlsChannel(Runtime& runtime, QSslSocket* socket, QSslConfiguration configuration,
                       std::chrono::milliseconds handshakeTimeout)
    : runtime_(runtime)
    , socket_(socket)
    , configuration_(std::move(configuration))
    , handshakeTimeout_(handshakeTimeout) {
    const QHostAddress address = socket->peerAddress();
    if (!address.isNull()) {
        Endpoint endpoint;
        endpoint.kind = address.protocol() == QAbstractSocket::IPv4Protocol
                            ? Endpoint::HostKind::ipv4
                            : Endpoint::HostKind::ipv6;
        endpoint.host = address.toString().toStdString();
        endpoint.port = socket->peerPort();
        endpoint_ = endpoint;
    }
}

void TlsChannel::connectSignals() {
    // The connections hold the channel: it lives as long as its socket.
    auto self = shared_from_this();
    QSslSocket* socket = socket_;
    QObject::connect(socket, &QSslSocket::encrypted, socket, [self] { self->onEncrypted(); });
    QObject::connect(socket, &QSslSocket::sslErrors, socket,
                     [self](const QList<QSslError>& errors) { self->onSslErrors(errors); });
    QObject::connect(socket, &QAbstractSocket::errorOccurred, socket,
                     [self](QAbstractSocket::SocketError error) { self->onError(error); });
    QObject::connect(socket, &QAbstractSocket::disconnected, socket,
                     [self] { self->onDisconnected(); });
    QObject::connect(socket, &QSslSocket::encryptedBytesWritten, socket,
                     [self] { self->onEncryptedBytesWritten(); });
    QObject::connect(socket, &QIODevice::readyRead, socket, [self] {
        if (self->phase_ == Phase::open) {
            self->serveReceives();
        }
    });
}

void TlsChannel::setReport(Report report) {
    report_ = std::move(report);
}

void TlsChannel::report(ConnectionState state, std::optional<NetworkError> error,
                        std::optional<PeerCertificate> certificate) {
    if (report_) {
        postToMain([report = report_, state, error = std::move(error),
                    certificate = std::move(certificate)]() mutable {
            report(state, std::move(error), std::move(certificate));
        });
    }
}

void TlsChannel::postToMain(std::function<void()> job) {
    std::lock_guard lock(detachMutex_);
    if (!detached_) {
        runtime_.post(std::move(job));
    }
}

void TlsChannel::detach() {
    std::lock_guard lock(detachMutex_);
    detached_ = true;
}

void TlsChannel::start() {
    if (phase_ != Phase::idle || closeRequested_) {
        return;
    }
    report(ConnectionState::setup);
    report(ConnectionState::preparing);
    if (goneBeforeStart_ || !socket_ || socket_->state() != QAbstractSocket::ConnectedState) {
        phase_ = Phase::handshaking;
        fail(lastError_.value_or(NetworkError(0, "The remote host closed the connection")));
        return;
    }
    phase_ = Phase::handshaking;
    socket_->setSslConfiguration(configuration_);
    handshakeTimer_ = new QTimer(socket_);
    handshakeTimer_->setSingleShot(true);
    QObject::connect(handshakeTimer_, &QTimer::timeout, handshakeTimer_, [weak = weak_from_this()] {
        if (auto self = weak.lock(); self && self->phase_ == Phase::handshaking) {
            self->fail(NetworkError::fromErrno(ETIMEDOUT));
        }
    });
    handshakeTimer_->start(handshakeTimeout_);
    socket_->startServerEncryption();
}

void TlsChannel::abandonHandshake() {
    auto self = shared_from_this();
    const NetworkError error = NetworkError::fromErrno(ECONNABORTED);
    if (phase_ == Phase::idle) {
        // Reported by start, once the main side has a handler for it.
        lastError_ = error;
        goneBeforeStart_ = true;
        abortSocket();
    } else if (phase_ == Phase::handshaking) {
        fail(error);
    }
}

void TlsChannel::onSslErrors(const QList<QSslError>& errors) {
    if (socket_ && !socket_->peerCertificate().isNull() &&
        std::none_of(errors.begin(), errors.end(), refusesPeer)) {
        socket_->ignoreSslErrors();
    }
}

void TlsChannel::onEncrypted() {
    auto self = shared_from_this();
    if (phase_ != Phase::handshaking) {
        return;
    }
    if (handshakeTimer_) {
        handshakeTimer_->stop();
    }
    const QSslCertificate leaf = socket_->peerCertificate();
    if (leaf.isNull()) {
        // Required at the handshake; kept as a last guard.
        fail(NetworkError(0, "The peer did not present any certificate"));
        return;
    }
    const QByteArray der = leaf.toDer();
    PeerCertificate certificate;
    certificate.der.assign(der.begin(), der.end());
    certificate.notAfter = notAfterOf(der);
    phase_ = Phase::open;
    report(ConnectionState::ready, std::nullopt, std::move(certificate));
    serveReceives();
    pumpSends();
}

void TlsChannel::send(Bytes bytes, Connection::SendCompletion completion, bool isFinal) {
    PendingSend pending{std::move(bytes), std::move(completion), isFinal, std::nullopt};
    if (phase_ == Phase::closed || phase_ == Phase::closing || closeRequested_ || finalQueued_) {
        pending.refusal = phase_ == Phase::closed && lastError_
                              ? *lastError_
                              : NetworkError::fromErrno(ECANCELED);
        if (sends_.empty()) {
            complete(pending, pending.refusal);
        } else {
            sends_.push_back(std::move(pending));
        }
        return;
    }
    finalQueued_ = isFinal;
    sends_.push_back(std::move(pending));
    pumpSends();
}

void TlsChannel::pumpSends() {
    if (phase_ != Phase::open || writing_) {
        return;
    }
    while (!sends_.empty()) {
        PendingSend& front = sends_.front();
        if (front.refusal) {
            complete(front, front.refusal);
            sends_.pop_front();
            continue;
        }
        if (!front.bytes.empty()) {
            socket_->write(reinterpret_cast<const char*>(front.bytes.data()),
                           static_cast<qint64>(front.bytes.size()));
            writing_ = true;
            return;
        }
        const bool isFinal = front.isFinal;
        complete(front, std::nullopt);
        sends_.pop_front();
        if (isFinal) {
            closeRequested_ = true;
        }
    }
    if (closeRequested_) {
        beginClose();
    }
}

void TlsChannel::onEncryptedBytesWritten() {
    auto self = shared_from_this();
    if (!writing_ || !socket_) {
        return;
    }
    // Done once neither the plain text nor its encrypted form waits in the socket's buffers: all
    // of it is in the kernel.
    if (socket_->bytesToWrite() != 0 || socket_->encryptedBytesToWrite() != 0) {
        return;
    }
    writing_ = false;
    PendingSend& front = sends_.front();
    const bool isFinal = front.isFinal;
    complete(front, std::nullopt);
    sends_.pop_front();
    if (isFinal) {
        closeRequested_ = true;
    }
    pumpSends();
}

void TlsChannel::complete(PendingSend& send, std::optional<NetworkError> error) {
    if (send.completion) {
        postToMain([completion = std::move(send.completion), error = std::move(error)] {
            completion(error);
        });
    }
    send.bytes = {};
}

void TlsChannel::receive(std::size_t minimum, std::size_t maximum,
                         Connection::ReceiveCompletion completion) {
    if (closeRequested_ || phase_ == Phase::closing) {
        postToMain([completion = std::move(completion)] {
            completion(std::nullopt, false, NetworkError::fromErrno(ECANCELED));
        });
        return;
    }
    receives_.push_back(PendingReceive{minimum, maximum, std::move(completion)});
    if (phase_ == Phase::open || phase_ == Phase::closed) {
        serveReceives();
    }
}

std::size_t TlsChannel::available() const {
    if (!tail_.empty() || !socket_ || phase_ == Phase::closed) {
        return tail_.size();
    }
    return static_cast<std::size_t>(std::max<qint64>(socket_->bytesAvailable(), 0));
}

Bytes TlsChannel::take(std::size_t count) {
    Bytes bytes;
    if (!tail_.empty() || phase_ == Phase::closed) {
        count = std::min(count, tail_.size());
        bytes.assign(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(count));
        tail_.erase(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(count));
        return bytes;
    }
    bytes.resize(count);
    const qint64 read =
        socket_->read(reinterpret_cast<char*>(bytes.data()), static_cast<qint64>(count));
    bytes.resize(static_cast<std::size_t>(std::max<qint64>(read, 0)));
    return bytes;
}

void TlsChannel::serveReceives() {
    while (!receives_.empty()) {
        PendingReceive& front = receives_.front();
        const std::size_t ready = available();
        const std::size_t needed = std::max<std::size_t>(front.minimum, 1);
        std::optional<Bytes> content;
        bool isComplete = false;
        std::optional<NetworkError> error;
        if (ready >= needed || (remoteClosed_ && ready > 0)) {
            content = take(std::min(ready, std::max<std::size_t>(front.maximum, 1)));
            isComplete = remoteClosed_ && available() == 0;
        } else if (remoteClosed_) {
            isComplete = true;
        } else if (phase_ == Phase::closed) {
            error = lastError_.value_or(NetworkError::fromErrno(ECANCELED));
        } else {
            return;
        }
        postToMain([completion = std::move(front.completion), content = std::move(content),
                    isComplete,
                    error = std::move(error)] { completion(content, isComplete, error); });
        receives_.pop_front();
    }
}

void TlsChannel::cancel() {
    auto self = shared_from_this();
    if (phase_ == Phase::closed || phase_ == Phase::closing || closeRequested_) {
        return;
    }
    closeRequested_ = true;
    // Inbound is discarded from here on.
    for (PendingReceive& pending : receives_) {
        postToMain([completion = std::move(pending.completion)] {
            completion(std::nullopt, false, NetworkError::fromErrno(ECANCELED));
        });
    }
    receives_.clear();
    if (phase_ == Phase::idle || (phase_ == Phase::handshaking && sends_.empty())) {
        // Nothing was said on this connection yet: nothing to flush or close politely.
        phase_ = Phase::closed;
        abortSocket();
        report(ConnectionState::cancelled);
        return;
    }
    if (socket_) {
        closeTimer_ = new QTimer(socket_);
        closeTimer_->setSingleShot(true);
        QObject::connect(closeTimer_, &QTimer::timeout, closeTimer_, [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->fail(NetworkError::fromErrno(ETIMEDOUT));
            }
        });
        closeTimer_->start(closeDeadline);
    }
    pumpSends();
}

void TlsChannel::beginClose() {
    if (phase_ != Phase::open) {
        return;
    }
    phase_ = Phase::closing;
    // A second descriptor keeps the connection open once the socket has closed its own, so that
    // the write side can be shut down after the TLS close and the inbound side drained.
    drainDescriptor_ = ::dup(static_cast<int>(socket_->socketDescriptor()));
    // Flushes what is buffered, sends the TLS close and closes the socket's descriptor; the
    // socket reports disconnected once that is done.
    socket_->disconnectFromHost();
}

void TlsChannel::finishClose() {
    phase_ = Phase::closed;
    if (closeTimer_) {
        closeTimer_->stop();
    }
    if (drainDescriptor_ >= 0) {
        ::shutdown(drainDescriptor_, SHUT_WR);
        new DrainCloser(TlsNetworkThread::instance().root(), drainDescriptor_);
        drainDescriptor_ = -1;
    }
    for (PendingSend& pending : sends_) {
        complete(pending, pending.refusal.value_or(NetworkError::fromErrno(ECANCELED)));
    }
    sends_.clear();
    report(ConnectionState::cancelled);
    if (socket_) {
        socket_->deleteLater();
        socket_ = nullptr;
    }
}

void TlsChannel::onError(QAbstractSocket::SocketError error) {
    auto self = shared_from_this();
    if (phase_ == Phase::closed) {
        return;
    }
    lastError_ = socketError(error);
    if (phase_ == Phase::idle) {
        goneBeforeStart_ = true;
        return;
    }
    if (phase_ == Phase::closing) {
        // The peer went away while we closed: nothing more can be delivered.
        fail(*lastError_);
        return;
    }
    if (error == QAbstractSocket::RemoteHostClosedError) {
        // The socket reports disconnected next, once the last bytes were decrypted.
        return;
    }
    fail(*lastError_);
}

void TlsChannel::onDisconnected() {
    auto self = shared_from_this();
    switch (phase_) {
    case Phase::closed:
        return;
    case Phase::idle:
        goneBeforeStart_ = true;
        return;
    case Phase::closing:
        finishClose();
        return;
    case Phase::handshaking:
    case Phase::open: {
        remoteClosed_ = true;
        if (socket_ && phase_ == Phase::open) {
            const QByteArray rest = socket_->readAll();
            tail_.insert(tail_.end(), rest.begin(), rest.end());
        }
        fail(lastError_.value_or(NetworkError(0, "The remote host closed the connection")));
        return;
    }
    }
}

void TlsChannel::fail(const NetworkError& error) {
    auto self = shared_from_this();
    if (phase_ == Phase::closed) {
        return;
    }
    phase_ = Phase::closed;
    lastError_ = error;
    if (handshakeTimer_) {
        handshakeTimer_->stop();
    }
    if (closeTimer_) {
        closeTimer_->stop();
    }
    if (drainDescriptor_ >= 0) {
        ::close(drainDescriptor_);
        drainDescriptor_ = -1;
    }
    writing_ = false;
    for (PendingSend& pending : sends_) {
        complete(pending, pending.refusal.value_or(error));
    }
    sends_.clear();
    serveReceives();
    abortSocket();
    if (closeRequested_) {
        report(ConnectionState::cancelled);
    } else {
        report(ConnectionState::failed, error);
    }
}

void TlsChannel::abortSocket() {
    if (socket_) {
        QSslSocket* socket = socket_;
        socket_ = nullptr;
        socket->abort();
        socket->deleteLater();
    }
}

NetworkError TlsChannel::socketError(QAbstractSocket::SocketError error) const {
    const std::string text = socket_ ? socket_->errorString().toStdString() : std::string{};
    int code = 0;
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        code = ECONNREFUSED;
        break;
    case QAbstractSocket::SocketTimeoutError:
        code = ETIMEDOUT;
        break;
    default:
        break;
    }
    return NetworkError(code, text.empty() ? std::string("Unknown error") : text);
}

} // namespace orvane::platform
