#include "Platform/network/TlsListener.hpp"

#include "Platform/network/TlsChannel.hpp"
#include "Platform/network/TlsConnection.hpp"
#include "Platform/network/TlsNetworkThread.hpp"
#include "Platform/runtime/Runtime.hpp"

#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTcpServer>
#include <cerrno>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvane::platform {
namespace {

// Hands each accepted descriptor over before any TLS runs on it: the connection's start runs the
// handshake, so that its states show it.
class AcceptingServer final : public QTcpServer {
public:
    explicit AcceptingServer(QObject* parent)
        : QTcpServer(parent) {}
    std::function<void(qintptr)> onIncoming;

protected:
    void incomingConnection(qintptr descriptor) override { onIncoming(descriptor); }
};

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

// The identity as the TLS stack takes it; absent when the bytes are not a certificate and its
// matching private key.
std::optional<QSslConfiguration> makeConfiguration(const TlsIdentity& identity) {
    const auto* certificateCursor = identity.certificateDer.data();
    X509* certificate =
        d2i_X509(nullptr, &certificateCursor, static_cast<long>(identity.certificateDer.size()));
    const auto* keyCursor = identity.privateKeyPkcs8Der.data();
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &keyCursor,
                                       static_cast<long>(identity.privateKeyPkcs8Der.size()));
    const bool matches =
        certificate != nullptr && key != nullptr && X509_check_private_key(certificate, key) == 1;
    X509_free(certificate);
    if (!matches) {
        EVP_PKEY_free(key);
        return std::nullopt;
    }
    const QSslCertificate localCertificate(
        QByteArray(reinterpret_cast<const char*>(identity.certificateDer.data()),
                   static_cast<qsizetype>(identity.certificateDer.size())),
        QSsl::Der);
    // The key goes to Qt as the library's own handle, which it then owns; its bytes are never
    // copied into another form.
    const QSslKey privateKey(reinterpret_cast<Qt::HANDLE>(key), QSsl::PrivateKey);
    if (localCertificate.isNull() || privateKey.isNull()) {
        return std::nullopt;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(localCertificate);
    configuration.setPrivateKey(privateKey);
    // A client certificate is required; no authority is trusted or named to the peer, since the
    // tablet's certificate is self-signed and is pinned after the handshake.
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    configuration.setCaCertificates({});
    // Both ends are ours: TLS 1.3 only, so the tablet's certificate is sent encrypted and no CBC
    // suite is ever offered.
    configuration.setProtocol(QSsl::TlsV1_3OrLater);
    return configuration;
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
    QPointer<AcceptingServer> server;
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
    case ListenerState::setup:
    case ListenerState::waiting:
        break;
    case ListenerState::failed:
    case ListenerState::cancelled:
        // A listener runs once; a new start needs a new listener.
        return NetworkError::fromErrno(EINVAL);
    }

    std::optional<QSslConfiguration> configuration = makeConfiguration(identity_);
    if (!configuration) {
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
        auto* server = new AcceptingServer(TlsNetworkThread::instance().root());
        if (!server->setSocketDescriptor(bound.descriptor)) {
            failure = NetworkError(0, server->errorString().toStdString());
            ::close(bound.descriptor);
            delete server;
            return;
        }
        server->onIncoming = [runtime = &runtime_, weak = std::weak_ptr<MainState>(main_),
                              configuration = *configuration,
                              timeout = options_.handshakeTimeout](qintptr descriptor) {
            auto channel = TlsChannel::adopt(*runtime, descriptor, configuration, timeout);
            if (!channel) {
                return;
            }
            runtime->post([runtime, weak, channel] {
                auto main = weak.lock();
                if (!main || main->state != ListenerState::ready || !main->connectionHandler) {
                    channel->detach();
                    TlsNetworkThread::instance().post([channel] { channel->cancel(); });
                    return;
                }
                auto connection = std::make_shared<TlsConnection>(*runtime, channel);
                NewConnectionHandler handler = main->connectionHandler;
                handler(std::move(connection));
            });
        };
        server_->server = server;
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
    return main_->state == ListenerState::ready ? main_->boundPort : requestedPort_;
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
        if (server->server) {
            server->server->close();
            delete server->server.data();
        }
    });
}

} // namespace orvane::platform
