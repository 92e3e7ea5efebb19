#include "Platform/network/TlsChannel.hpp"

#include "Platform/network/TlsNetworkThread.hpp"
#include "Platform/runtime/Runtime.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/ioctl.h>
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
// The decrypted bytes read ahead of the receives; beyond it the kernel's window holds the peer
// back.
constexpr std::size_t readAhead = 1 << 20;
// One read's worth: a few TLS records.
constexpr std::size_t readChunk = 64 * 1024;

// A send this large, with nothing behind it, is what its caller waits for: its last
// `completionNotice` bytes are written after the main thread has been told that the completion
// is coming, so that the main thread is awake when it comes (waking it takes tens of
// microseconds where waking an idle processor is slow, about as long as writing these bytes
// takes). The split falls on a record boundary, so the records are the same as in one write.
constexpr std::size_t noticeFrom = 256 * 1024;
constexpr std::size_t completionNotice = 64 * 1024;
constexpr std::size_t recordPayload = 16 * 1024;
// How long the main thread stays awake for the completion at most.
constexpr auto completionWithin = 200us;
// A send longer than this is written with the socket corked: the library writes each record on
// its own, and with no delay each would leave as a segment of its own, a short one at every
// record's end; corked, the records leave in full segments (on loopback, a quarter as many), and
// the rest goes when the last record of the last send waiting is written. Sends of one record
// are one write.
constexpr std::size_t corkFrom = recordPayload;

// What a send may leave in its socket, not yet gone out on the link, when it completes. Left to
// itself the socket takes megabytes (its buffer grows with the link's speed), and a send would
// complete long before the link has carried it: a slow link would show only once that buffer is
// full, seconds late. So a send completes once less than this waits unsent, and its completion
// times the link: a sender with one send in flight goes at the link's pace. Small beside a
// picture (tens of kB), but the next send's first record still finds the link busy.
constexpr int unsentMark = 8 * 1024;
// The socket takes writes while less than twice the mark waits, and reports itself writable
// once less than the mark does.
constexpr int unsentLowWater = 2 * unsentMark;

const char* const remoteClosedText = "The remote host closed the connection";

// Reads and discards what the peer still sends after our side was shut down, so that the
// descriptor is closed only once the peer has closed too (or after a deadline): closing with
// unread bytes would answer with a reset, and a reset can destroy the last message the peer has
// not read yet. Its watch holds it.
class DrainCloser final : public std::enable_shared_from_this<DrainCloser> {
public:
    explicit DrainCloser(int descriptor)
        : descriptor_(descriptor) {}
    ~DrainCloser() {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
    }
    DrainCloser(const DrainCloser&) = delete;
    DrainCloser& operator=(const DrainCloser&) = delete;

    static void start(int descriptor) {
        auto closer = std::make_shared<DrainCloser>(descriptor);
        TlsNetworkThread& thread = TlsNetworkThread::instance();
        thread.watch(descriptor, [closer] { closer->drain(); });
        thread.setInterest(descriptor, true, false);
        closer->deadline_ =
            thread.startTimer(drainDeadline, [weak = std::weak_ptr<DrainCloser>(closer)] {
                if (auto held = weak.lock()) {
                    held->finish();
                }
            });
        closer->drain();
    }

private:
    void drain() {
        char buffer[16384];
        while (descriptor_ >= 0) {
            const ssize_t count = ::recv(descriptor_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (count > 0) {
                continue;
            }
            if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                return;
            }
            finish();
        }
    }
    void finish() {
        if (descriptor_ < 0) {
            return;
        }
        TlsNetworkThread& thread = TlsNetworkThread::instance();
        thread.stopTimer(deadline_);
        thread.unwatch(descriptor_);
        ::close(descriptor_);
        descriptor_ = -1;
    }

    int descriptor_;
    TlsNetworkThread::TimerId deadline_ = 0;
};

std::optional<std::chrono::system_clock::time_point> notAfterOf(X509* certificate) {
    std::tm parts{};
    if (const ASN1_TIME* notAfter = X509_get0_notAfter(certificate);
        notAfter != nullptr && ASN1_TIME_to_tm(notAfter, &parts) == 1) {
        return std::chrono::system_clock::from_time_t(timegm(&parts));
    }
    return std::nullopt;
}

std::optional<Endpoint> peerOf(int descriptor) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return std::nullopt;
    }
    char text[INET6_ADDRSTRLEN] = {};
    Endpoint endpoint;
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        endpoint.kind = Endpoint::HostKind::ipv4;
        endpoint.host = text;
        endpoint.port = ntohs(v4->sin_port);
        return endpoint;
    }
    if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        endpoint.kind = Endpoint::HostKind::ipv6;
        endpoint.host = text;
        if (v6->sin6_scope_id != 0) {
            char name[IF_NAMESIZE] = {};
            endpoint.host += '%';
            endpoint.host += ::if_indextoname(v6->sin6_scope_id, name) != nullptr
                                 ? std::string(name)
                                 : std::to_string(v6->sin6_scope_id);
        }
        endpoint.port = ntohs(v6->sin6_port);
        return endpoint;
    }
    return std::nullopt;
}

} // namespace

TlsChannel::TlsChannel(Runtime& runtime, int descriptor, Context context,
                       std::chrono::milliseconds handshakeTimeout)
    : runtime_(runtime)
    , descriptor_(descriptor)
    , context_(std::move(context))
    , handshakeTimeout_(handshakeTimeout)
    , endpoint_(peerOf(descriptor)) {
    const int one = 1;
    ::setsockopt(descriptor_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Writable only while less than the mark waits unsent (unsentLowWater). A socket that
    // refuses it would report itself writable all along: its sends complete once in the socket.
    paced_ = ::setsockopt(descriptor_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsentLowWater,
                          sizeof unsentLowWater) == 0;
    watchPeer(descriptor_);
}

bool TlsChannel::holdsUnsent() const {
    int unsent = 0;
    return paced_ && ::ioctl(descriptor_, SIOCOUTQNSD, &unsent) == 0 && unsent >= unsentMark;
}

bool TlsChannel::watchPeer(int descriptor) {
    const int on = 1;
    const int idle = static_cast<int>(keepAliveIdle.count());
    const int interval = static_cast<int>(keepAliveInterval.count());
    const int probes = keepAliveProbes;
    const auto timeout = static_cast<unsigned int>(userTimeout.count());
    bool applied = ::setsockopt(descriptor, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
    applied =
        ::setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 && applied;
    applied =
        ::setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
        applied;
    applied =
        ::setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0 && applied;
    applied =
        ::setsockopt(descriptor, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout) == 0 &&
        applied;
    return applied;
}

TlsChannel::~TlsChannel() {
    // Open only when the network thread has stopped with the channel still open, or it never
    // started.
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
    SSL_free(ssl_);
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

void TlsChannel::noticeCompletion() {
    std::lock_guard lock(detachMutex_);
    if (!detached_) {
        runtime_.expectPost(completionWithin);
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
    phase_ = Phase::handshaking;
    if (goneBeforeStart_ || descriptor_ < 0) {
        fail(lastError_.value_or(NetworkError(0, remoteClosedText)));
        return;
    }
    // The watch holds the channel: it lives until its socket is closed.
    TlsNetworkThread& thread = TlsNetworkThread::instance();
    thread.watch(descriptor_, [self = shared_from_this()] { self->advance(); });
    watching_ = true;
    handshakeTimer_ = thread.startTimer(handshakeTimeout_, [weak = weak_from_this()] {
        if (auto channel = weak.lock(); channel && channel->phase_ == Phase::handshaking) {
            channel->handshakeTimer_.reset();
            channel->fail(NetworkError::fromErrno(ETIMEDOUT));
        }
    });
    advance();
}

void TlsChannel::abandonHandshake() {
    auto self = shared_from_this();
    const NetworkError error = NetworkError::fromErrno(ECONNABORTED);
    if (phase_ == Phase::idle) {
        // Reported by start, once the main side has a handler for it.
        lastError_ = error;
        goneBeforeStart_ = true;
        closeSocket();
    } else if (phase_ == Phase::handshaking) {
        fail(error);
    }
}

// One pass over everything the socket may let go on: the handshake, the sends, the TLS close,
// the inbound side; then the watchers are set for what is left waiting.
void TlsChannel::advance() {
    auto self = shared_from_this();
    wantsRead_ = false;
    wantsWrite_ = false;
    if (phase_ == Phase::handshaking && !handshake()) {
        return;
    }
    if (phase_ == Phase::open && !writeSends()) {
        return;
    }
    if (phase_ == Phase::closing && !writeClose()) {
        return;
    }
    if ((phase_ == Phase::open || phase_ == Phase::closing) && !readInbound()) {
        return;
    }
    serveReceives();
    watch();
}

bool TlsChannel::handshake() {
    if (ssl_ == nullptr) {
        // A bare connect costs no TLS session: it is made once the client has said something.
        char probe = 0;
        const ssize_t peeked = ::recv(descriptor_, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            wantsRead_ = true;
            return true;
        }
        if (peeked <= 0) {
            fail(peeked == 0 ? NetworkError(0, remoteClosedText) : NetworkError::fromErrno(errno));
            return false;
        }
        ssl_ = SSL_new(context_.get());
        if (ssl_ == nullptr || SSL_set_fd(ssl_, descriptor_) != 1) {
            fail(NetworkError(ENOMEM, "couldn't create the TLS session"));
            return false;
        }
        SSL_set_accept_state(ssl_);
    }
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    const int savedErrno = errno;
    if (result != 1) {
        switch (SSL_get_error(ssl_, result)) {
        case SSL_ERROR_WANT_READ:
            wantsRead_ = true;
            return true;
        case SSL_ERROR_WANT_WRITE:
            wantsWrite_ = true;
            return true;
        default:
            fail(sslError(result, savedErrno, "handshake"));
            return false;
        }
    }
    if (handshakeTimer_) {
        TlsNetworkThread::instance().stopTimer(*handshakeTimer_);
        handshakeTimer_.reset();
    }
    X509* leaf = SSL_get0_peer_certificate(ssl_);
    if (leaf == nullptr) {
        // Required at the handshake; kept as a last guard.
        fail(NetworkError(0, "The peer did not present any certificate"));
        return false;
    }
    PeerCertificate certificate;
    unsigned char* der = nullptr;
    const int length = i2d_X509(leaf, &der);
    if (length > 0) {
        certificate.der.assign(der, der + length);
    }
    OPENSSL_free(der);
    certificate.notAfter = notAfterOf(leaf);
    phase_ = Phase::open;
    report(ConnectionState::ready, std::nullopt, std::move(certificate));
    return true;
}

void TlsChannel::send(Bytes head, ImmutableBytes body, Connection::SendCompletion completion,
                      bool isFinal) {
    PendingSend pending{std::move(head),       std::move(body), 0,
                        std::move(completion), isFinal,         std::nullopt};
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
    if (!pending.head.empty() && pending.body && pending.head.size() < recordPayload) {
        const std::size_t taken =
            std::min(pending.body->size(), recordPayload - pending.head.size());
        pending.head.insert(pending.head.end(), pending.body->begin(),
                            pending.body->begin() + static_cast<std::ptrdiff_t>(taken));
        pending.bodyFrom = taken;
    }
    sends_.push_back(std::move(pending));
    if (phase_ == Phase::open) {
        advance();
    }
}

// Encrypts each send from its own bytes straight into the socket; a send is complete once the
// library has written its last record to the kernel and the link has carried all but the unsent
// mark of what waits in the socket. A write the socket cannot take whole is retried with the
// same bytes when it can take more.
bool TlsChannel::writeSends() {
    while (!sends_.empty()) {
        PendingSend& front = sends_.front();
        if (front.refusal) {
            complete(front, front.refusal);
            sends_.pop_front();
            continue;
        }
        const std::size_t size = front.size();
        if (front.written == 0 && size >= noticeFrom && front.completion) {
            front.tailFrom = (size - completionNotice) / recordPayload * recordPayload;
        }
        if (size > corkFrom) {
            setCorked(true);
        }
        while (front.written < size) {
            const auto [run, runLength] = front.runFrom(front.written);
            const std::size_t part =
                std::min(runLength, front.written < front.tailFrom ? front.tailFrom - front.written
                                                                   : size - front.written);
            ERR_clear_error();
            std::size_t written = 0;
            const int result = SSL_write_ex(ssl_, run, part, &written);
            const int savedErrno = errno;
            if (result != 1) {
                front.blocked = true;
                switch (SSL_get_error(ssl_, result)) {
                case SSL_ERROR_WANT_WRITE:
                    // What the socket holds goes out while it waits for the link: a window
                    // narrower than a full segment would hold it back until the cork times out.
                    setCorked(false);
                    wantsWrite_ = true;
                    TlsNetworkThread::instance().expectJobSoon(false);
                    return true;
                case SSL_ERROR_WANT_READ:
                    setCorked(false);
                    wantsRead_ = true;
                    TlsNetworkThread::instance().expectJobSoon(false);
                    return true;
                default:
                    fail(sslError(result, savedErrno, "write"));
                    return false;
                }
            }
            front.written += part;
            // Only when no send follows, also none still waiting among the thread's jobs: the
            // main thread is not waiting for this completion then.
            if (front.written == front.tailFrom && !front.blocked && sends_.size() == 1 &&
                !TlsNetworkThread::instance().hasJobsWaiting()) {
                noticeCompletion();
            }
        }
        if (!closeRequested_ && !front.isFinal && holdsUnsent()) {
            // In the socket, not yet on the link: the socket says when it can take more, which
            // is when enough of it has gone. What is held back for a fuller segment goes now.
            setCorked(false);
            wantsWrite_ = true;
            TlsNetworkThread::instance().expectJobSoon(false);
            return true;
        }
        const bool isFinal = front.isFinal;
        complete(front, std::nullopt);
        TlsNetworkThread::instance().expectJobSoon(true);
        sends_.pop_front();
        if (isFinal) {
            closeRequested_ = true;
        }
    }
    // Every send is in the socket: what is left of the last segment goes now, not when the
    // system gives up holding it (200 ms). Between sends, a send's last segment was filled with
    // the next one's first bytes.
    setCorked(false);
    if (closeRequested_) {
        phase_ = Phase::closing;
    }
    return true;
}

void TlsChannel::setCorked(bool corked) {
    if (corked == corked_) {
        return;
    }
    const int value = corked ? 1 : 0;
    // Without it the records still arrive, in more segments.
    ::setsockopt(descriptor_, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
    corked_ = corked;
}

bool TlsChannel::writeClose() {
    ERR_clear_error();
    const int result = SSL_shutdown(ssl_);
    const int savedErrno = errno;
    if (result >= 0) {
        finishClose();
        return false;
    }
    switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_WRITE:
        wantsWrite_ = true;
        return true;
    case SSL_ERROR_WANT_READ:
        wantsRead_ = true;
        return true;
    default:
        fail(sslError(result, savedErrno, "close"));
        return false;
    }
}

bool TlsChannel::readInbound() {
    for (;;) {
        // After a cancel inbound is read only to be discarded.
        const bool discarding = closeRequested_;
        if (!discarding && available() >= readAhead) {
            return true;
        }
        if (discarding || inboundStart_ == inboundEnd_) {
            inboundStart_ = 0;
            inboundEnd_ = 0;
        }
        if (inbound_.size() < inboundEnd_ + readChunk) {
            inbound_.resize(inboundEnd_ + readChunk);
        }
        ERR_clear_error();
        std::size_t count = 0;
        const int result = SSL_read_ex(ssl_, inbound_.data() + inboundEnd_, readChunk, &count);
        const int savedErrno = errno;
        inboundEnd_ += count;
        if (result == 1) {
            continue;
        }
        const int error = SSL_get_error(ssl_, result);
        if (error == SSL_ERROR_WANT_READ) {
            wantsRead_ = true;
            return true;
        }
        if (error == SSL_ERROR_WANT_WRITE) {
            wantsWrite_ = true;
            return true;
        }
        const unsigned long reason = ERR_peek_error();
        const bool endOfStream = error == SSL_ERROR_ZERO_RETURN ||
                                 (error == SSL_ERROR_SYSCALL && reason == 0 && savedErrno == 0) ||
                                 (error == SSL_ERROR_SSL &&
                                  ERR_GET_REASON(reason) == SSL_R_UNEXPECTED_EOF_WHILE_READING);
        if (endOfStream) {
            remoteClosed_ = true;
            fail(NetworkError(0, remoteClosedText));
        } else {
            fail(sslError(result, savedErrno, "read"));
        }
        return false;
    }
}

void TlsChannel::watch() {
    if (!watching_) {
        return;
    }
    const bool reading = phase_ == Phase::handshaking
                             ? wantsRead_
                             : (phase_ == Phase::open || phase_ == Phase::closing) &&
                                   (closeRequested_ || available() < readAhead);
    const bool writing =
        (phase_ == Phase::handshaking || phase_ == Phase::open || phase_ == Phase::closing) &&
        wantsWrite_;
    TlsNetworkThread::instance().setInterest(descriptor_, reading, writing);
}

void TlsChannel::complete(PendingSend& send, std::optional<NetworkError> error) {
    if (send.completion) {
        // The body goes with the completion: whoever frees it then, it is not this thread,
        // whose next write must not wait for a large buffer to be unmapped.
        postToMain([completion = std::move(send.completion), error = std::move(error),
                    body = std::move(send.body)] { completion(error); });
    }
    send.head = {};
    send.body.reset();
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
    if (phase_ == Phase::open) {
        // Reading may have rested at the read-ahead limit.
        advance();
    } else if (phase_ == Phase::closed) {
        serveReceives();
    }
}

Bytes TlsChannel::take(std::size_t count) {
    count = std::min(count, available());
    const auto first = inbound_.begin() + static_cast<std::ptrdiff_t>(inboundStart_);
    Bytes bytes(first, first + static_cast<std::ptrdiff_t>(count));
    inboundStart_ += count;
    if (inboundStart_ == inboundEnd_) {
        inboundStart_ = 0;
        inboundEnd_ = 0;
    } else if (inboundStart_ >= readAhead) {
        // The live bytes move to the front, so the buffer stays within twice the read-ahead.
        std::copy(inbound_.begin() + static_cast<std::ptrdiff_t>(inboundStart_),
                  inbound_.begin() + static_cast<std::ptrdiff_t>(inboundEnd_), inbound_.begin());
        inboundEnd_ -= inboundStart_;
        inboundStart_ = 0;
    }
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
    inbound_ = {};
    inboundStart_ = 0;
    inboundEnd_ = 0;
    if (phase_ == Phase::idle || (phase_ == Phase::handshaking && sends_.empty())) {
        // Nothing was said on this connection yet: nothing to flush or close politely.
        phase_ = Phase::closed;
        closeSocket();
        for (PendingSend& pending : sends_) {
            complete(pending, NetworkError::fromErrno(ECANCELED));
        }
        sends_.clear();
        report(ConnectionState::cancelled);
        return;
    }
    closeTimer_ = TlsNetworkThread::instance().startTimer(closeDeadline, [weak = weak_from_this()] {
        if (auto channel = weak.lock()) {
            channel->closeTimer_.reset();
            channel->fail(NetworkError::fromErrno(ETIMEDOUT));
        }
    });
    if (phase_ == Phase::open) {
        advance();
    }
}

void TlsChannel::finishClose() {
    phase_ = Phase::closed;
    stopWatching();
    const int descriptor = std::exchange(descriptor_, -1);
    ::shutdown(descriptor, SHUT_WR);
    DrainCloser::start(descriptor);
    for (PendingSend& pending : sends_) {
        complete(pending, pending.refusal.value_or(NetworkError::fromErrno(ECANCELED)));
    }
    sends_.clear();
    report(ConnectionState::cancelled);
}

void TlsChannel::fail(const NetworkError& error) {
    auto self = shared_from_this();
    if (phase_ == Phase::closed) {
        return;
    }
    phase_ = Phase::closed;
    lastError_ = error;
    closeSocket();
    for (PendingSend& pending : sends_) {
        complete(pending, pending.refusal.value_or(error));
    }
    sends_.clear();
    serveReceives();
    if (closeRequested_) {
        report(ConnectionState::cancelled);
    } else {
        report(ConnectionState::failed, error);
    }
}

// Letting the watch go lets the channel go once nothing else holds it.
void TlsChannel::stopWatching() {
    TlsNetworkThread& thread = TlsNetworkThread::instance();
    if (watching_) {
        thread.unwatch(descriptor_);
        watching_ = false;
    }
    for (auto* timer : {&handshakeTimer_, &closeTimer_}) {
        if (*timer) {
            thread.stopTimer(**timer);
            timer->reset();
        }
    }
}

// Stops watching and closes the descriptor (unless it was handed on).
void TlsChannel::closeSocket() {
    stopWatching();
    if (descriptor_ >= 0) {
        ::close(descriptor_);
        descriptor_ = -1;
    }
}

NetworkError TlsChannel::sslError(int result, int savedErrno, const char* what) const {
    if (const unsigned long code = ERR_peek_last_error(); code != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        return NetworkError(0, std::string("TLS ") + what + " failed: " + text);
    }
    if (SSL_get_error(ssl_, result) == SSL_ERROR_SYSCALL && savedErrno != 0) {
        return NetworkError::fromErrno(savedErrno);
    }
    return NetworkError(0, remoteClosedText);
}

} // namespace orvane::platform
