#include "Platform/network/TlsListener.hpp"

#include "Platform/network/AcceptPending.hpp"
#include "Platform/network/TlsChannel.hpp"
#include "Platform/network/TlsConnection.hpp"
#include "Platform/network/TlsNetworkThread.hpp"
#include "Platform/runtime/Runtime.hpp"
#include "Platform/system/Log.hpp"

#include <cerrno>
#include <deque>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__clang__)
#define ORVANE_NO_SANITIZE_VPTR __attribute__((no_sanitize("vptr")))
#else
#define ORVANE_NO_SANITIZE_VPTR
#endif

namespace orvane::platform {
namespace {

// Accepts on the listening descriptor itself and hands each accepted descriptor over before any
// TLS runs on it: the connection's start runs the handshake, so that its states show it.
//
// An accept error that is not a single connection's own (no descriptor or memory left) pauses
// accepting for a moment and is reported (`onPaused` with the error, then without once accepting
// works again); errors of a single connection are skipped. Nothing stops silently and nothing
// spins. Its watch holds it; `close` lets it go.
class Acceptor final : public std::enable_shared_from_this<Acceptor> {
public:
    Acceptor(int descriptor, std::function<void(int)> onIncoming,
             std::function<void(std::optional<NetworkError>)> onPaused)
        : descriptor_(descriptor)
        , onIncoming_(std::move(onIncoming))
        , onPaused_(std::move(onPaused)) {}
    ~Acceptor() {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
    }
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;

    void start() {
        TlsNetworkThread& thread = TlsNetworkThread::instance();
        thread.watch(descriptor_, [self = shared_from_this()] { self->acceptSome(); });
        thread.setInterest(descriptor_, true, false);
    }

    void close() {
        if (descriptor_ < 0) {
            return;
        }
        TlsNetworkThread& thread = TlsNetworkThread::instance();
        if (retry_) {
            thread.stopTimer(*retry_);
            retry_.reset();
        }
        thread.unwatch(descriptor_);
        ::close(descriptor_);
        descriptor_ = -1;
    }

private:
    void acceptSome() {
        const std::function<void(int)> take = [this](int accepted) {
            resumed();
            onIncoming_(accepted);
        };
        const AcceptStop stop = acceptPending(descriptor_, take);
        switch (stop.reason) {
        case AcceptStop::Reason::batchDone:
            return;
        case AcceptStop::Reason::drained:
            resumed();
            return;
        case AcceptStop::Reason::exhausted:
        case AcceptStop::Reason::failed:
            pause(stop.code);
            return;
        }
    }

    // Runs when no descriptor is free, and a sanitizer's check of a virtual call needs one (a
    // pipe) the first time it meets a call site; it would take the process down just then.
    ORVANE_NO_SANITIZE_VPTR void pause(int code) {
        TlsNetworkThread& thread = TlsNetworkThread::instance();
        thread.setInterest(descriptor_, false, false);
        if (!paused_) {
            paused_ = true;
            onPaused_(NetworkError::fromErrno(code));
        }
        retry_ = thread.startTimer(
            acceptRetryDelay, [weak = weak_from_this()]() ORVANE_NO_SANITIZE_VPTR {
                if (auto self = weak.lock(); self && self->descriptor_ >= 0) {
                    self->retry_.reset();
                    TlsNetworkThread::instance().setInterest(self->descriptor_, true, false);
                    self->acceptSome();
                }
            });
    }

    void resumed() {
        if (paused_) {
            paused_ = false;
            onPaused_(std::nullopt);
        }
    }

    int descriptor_;
    std::function<void(int)> onIncoming_;
    std::function<void(std::optional<NetworkError>)> onPaused_;
    bool paused_ = false;
    std::optional<TlsNetworkThread::TimerId> retry_;
};

const Logger log{"TlsListener"};

struct Bound {
    int descriptor = -1;
    std::uint16_t port = 0;
};

// Binds with the system's calls so that a failure carries its errno and text. Dual-stack where
// IPv6 exists, IPv4 alone where it does not.
Bound bindListening(std::uint16_t port) {
    int descriptor = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const bool ipv6 = descriptor >= 0;
    if (!ipv6) {
        if (errno != EAFNOSUPPORT) {
            throw NetworkError::fromErrno(errno);
        }
        descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (descriptor < 0) {
            throw NetworkError::fromErrno(errno);
        }
    }
    const int one = 1;
    const int zero = 0;
    ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int result = 0;
    if (ipv6) {
        ::setsockopt(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(port);
        result = ::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(port);
        result = ::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (result != 0 || ::listen(descriptor, SOMAXCONN) != 0) {
        const int code = errno;
        ::close(descriptor);
        throw NetworkError::fromErrno(code);
    }
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &length);
    const std::uint16_t bound = local.ss_family == AF_INET6
                                    ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    return Bound{descriptor, bound};
}

// Any leaf is accepted at the handshake: a tablet's certificate is self-signed, may name any
// purpose and may have expired; it is judged afterwards by its exact bytes (pinning), dates
// included. A missing certificate still fails the handshake, and so does a failed signature.
int acceptAnyLeaf(int, X509_STORE_CTX*) {
    return 1;
}

// The one TLS context every connection of the listener shares; absent when the bytes are not a
// certificate and its matching private key.
TlsChannel::Context makeContext(const TlsIdentity& identity, bool kernelTls) {
    TlsChannel::Context context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!context) {
        return nullptr;
    }
    const auto* certificateCursor = identity.certificateDer.data();
    X509* certificate =
        d2i_X509(nullptr, &certificateCursor, static_cast<long>(identity.certificateDer.size()));
    const auto* keyCursor = identity.privateKeyPkcs8Der.data();
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &keyCursor,
                                       static_cast<long>(identity.privateKeyPkcs8Der.size()));
    const bool usable = certificate != nullptr && key != nullptr &&
                        SSL_CTX_use_certificate(context.get(), certificate) == 1 &&
                        SSL_CTX_use_PrivateKey(context.get(), key) == 1 &&
                        SSL_CTX_check_private_key(context.get()) == 1;
    X509_free(certificate);
    EVP_PKEY_free(key);
    if (!usable) {
        return nullptr;
    }
    // Both ends are ours: TLS 1.3 only, so the tablet's certificate is sent encrypted and no CBC
    // suite is ever offered.
    SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION);
    // A client certificate is required; no authority is trusted or named to the peer.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       acceptAnyLeaf);
    // The tablet never resumes a session; tickets would only cost a write per handshake.
    SSL_CTX_set_num_tickets(context.get(), 0);
    SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);
    if (kernelTls) {
        // The kernel encrypts the sends where it offers TLS; elsewhere nothing changes.
        SSL_CTX_set_options(context.get(), SSL_OP_ENABLE_KTLS);
    }
    return context;
}

} // namespace

struct TlsListener::MainState {
    ListenerState state = ListenerState::setup;
    StateHandler stateHandler;
    NewConnectionHandler connectionHandler;
    std::uint16_t boundPort = 0;
};

// Network-thread side.
struct TlsListener::Server {
    std::weak_ptr<Acceptor> acceptor;
    // Oldest first; those done with their handshake are pruned at the next accept.
    std::deque<std::weak_ptr<TlsChannel>> handshaking;
};

TlsListener::TlsListener(Runtime& runtime, std::uint16_t port, TlsIdentity identity)
    : TlsListener(runtime, port, std::move(identity), Options{}) {}

TlsListener::TlsListener(Runtime& runtime, std::uint16_t port, TlsIdentity identity,
                         Options options)
    : runtime_(runtime)
    , requestedPort_(port)
    , identity_(std::move(identity))
    , options_(options)
    , main_(std::make_shared<MainState>())
    , server_(std::make_shared<Server>()) {}

TlsListener::~TlsListener() {
    stopServer();
}

void TlsListener::setStateHandler(StateHandler handler) {
    runtime_.assertMainThread("TlsListener::setStateHandler");
    main_->stateHandler = std::move(handler);
}

void TlsListener::setNewConnectionHandler(NewConnectionHandler handler) {
    runtime_.assertMainThread("TlsListener::setNewConnectionHandler");
    main_->connectionHandler = std::move(handler);
}

std::optional<NetworkError> TlsListener::start() {
    runtime_.assertMainThread("TlsListener::start");
    switch (main_->state) {
    case ListenerState::ready:
        return std::nullopt;
    case ListenerState::waiting:
        // Started, and resting after a refused accept.
        return std::nullopt;
    case ListenerState::setup:
        break;
    case ListenerState::failed:
    case ListenerState::cancelled:
        // A listener runs once; a new start needs a new listener.
        return NetworkError::fromErrno(EINVAL);
    }

    TlsChannel::Context context = makeContext(identity_, options_.kernelTls);
    if (!context) {
        NetworkError error(EINVAL, "couldn't create the TLS identity");
        changeState(ListenerState::failed, error);
        return error;
    }

    std::optional<NetworkError> failure;
    std::uint16_t boundPort = 0;
    const bool ran = TlsNetworkThread::instance().runAndWait([&] {
        Bound bound;
        try {
            bound = bindListening(requestedPort_);
        } catch (const NetworkError& error) {
            failure = error;
            return;
        }
        auto onIncoming = [runtime = &runtime_, weak = std::weak_ptr<MainState>(main_),
                           server = server_, context, timeout = options_.handshakeTimeout,
                           maxHandshaking = options_.maxHandshaking](int descriptor) {
            auto channel = std::make_shared<TlsChannel>(*runtime, descriptor, context, timeout);
            auto& handshaking = server->handshaking;
            std::erase_if(handshaking, [](const std::weak_ptr<TlsChannel>& each) {
                const auto held = each.lock();
                return !held || !held->isHandshaking();
            });
            while (!handshaking.empty() && handshaking.size() >= maxHandshaking) {
                if (const auto oldest = handshaking.front().lock()) {
                    oldest->abandonHandshake();
                }
                handshaking.pop_front();
            }
            handshaking.push_back(channel);
            runtime->post([runtime, weak, channel] {
                auto main = weak.lock();
                const bool accepting = main && (main->state == ListenerState::ready ||
                                                main->state == ListenerState::waiting);
                if (!accepting || !main->connectionHandler) {
                    channel->detach();
                    TlsNetworkThread::instance().post([channel] { channel->cancel(); });
                    return;
                }
                auto connection = std::make_shared<TlsConnection>(*runtime, channel);
                NewConnectionHandler handler = main->connectionHandler;
                handler(std::move(connection));
            });
        };
        // While accepting rests the listener is waiting, not ready: the USB status shows it.
        auto onPaused = [runtime = &runtime_, weak = std::weak_ptr<MainState>(main_)](
                            std::optional<NetworkError> error) {
            runtime->post([weak, error = std::move(error)] {
                auto main = weak.lock();
                if (!main || (main->state != ListenerState::ready &&
                              main->state != ListenerState::waiting)) {
                    return;
                }
                if (error) {
                    log.error("not accepting connections for now: %{public}s",
                              error->description());
                    main->state = ListenerState::waiting;
                } else {
                    log.notice("accepting connections again");
                    main->state = ListenerState::ready;
                }
                if (main->stateHandler) {
                    StateHandler handler = main->stateHandler;
                    handler(main->state, error);
                }
            });
        };
        auto acceptor = std::make_shared<Acceptor>(bound.descriptor, std::move(onIncoming),
                                                   std::move(onPaused));
        acceptor->start();
        server_->acceptor = acceptor;
        boundPort = bound.port;
    });
    if (!ran) {
        failure = NetworkError(ECANCELED, "The network thread has stopped");
    }
    if (failure) {
        changeState(ListenerState::failed, failure);
        return failure;
    }
    main_->boundPort = boundPort;
    changeState(ListenerState::ready, std::nullopt);
    return std::nullopt;
}

void TlsListener::cancel() {
    runtime_.assertMainThread("TlsListener::cancel");
    if (main_->state == ListenerState::cancelled) {
        return;
    }
    stopServer();
    changeState(ListenerState::cancelled, std::nullopt);
}

ListenerState TlsListener::state() const {
    return main_->state;
}

std::uint16_t TlsListener::port() const {
    return main_->boundPort != 0 ? main_->boundPort : requestedPort_;
}

void TlsListener::changeState(ListenerState state, std::optional<NetworkError> error) {
    main_->state = state;
    runtime_.post([weak = std::weak_ptr<MainState>(main_), state, error = std::move(error)] {
        auto main = weak.lock();
        if (main && main->stateHandler) {
            StateHandler handler = main->stateHandler;
            handler(state, error);
        }
    });
}

void TlsListener::stopServer() {
    // Waits, so that no accept runs after the listener is gone and the port is free at once.
    TlsNetworkThread::instance().runAndWait([server = server_] {
        if (const auto acceptor = server->acceptor.lock()) {
            acceptor->close();
        }
    });
}

} // namespace orvane::platform
