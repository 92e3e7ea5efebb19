#include "Platform/network/TcpListener.hpp"

#include "Platform/network/TcpConnection.hpp"

#include <QTcpServer>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvane::platform {

struct TcpListener::Server : QTcpServer {
    std::function<void(int)> onAccepted;

protected:
    // Takes the raw descriptor instead of a QTcpSocket: the connection drives the socket
    // itself, so that it can half-close it.
    void incomingConnection(qintptr descriptor) override {
        if (onAccepted) {
            onAccepted(static_cast<int>(descriptor));
        } else {
            ::close(static_cast<int>(descriptor));
        }
    }
};

// The listener may be dropped from inside one of the server's own signals; Qt wants the
// server deleted later then. Closing at once frees the port now.
void TcpListener::ServerDeleter::operator()(Server* server) const {
    server->close();
    QObject::disconnect(server, nullptr, nullptr, nullptr);
    server->onAccepted = nullptr;
    server->deleteLater();
}

std::shared_ptr<TcpListener> TcpListener::make(Runtime& runtime, std::string host, int port) {
    if (port < 0 || port > 65535) {
        throw NetworkError(EINVAL, "TCP port " + std::to_string(port) +
                                       " is outside the valid range 0-65535");
    }
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) != 1 &&
        ::inet_pton(AF_INET6, host.c_str(), &v6) != 1) {
        throw NetworkError(EINVAL, "\"" + host + "\" is not an IP address");
    }
    return std::shared_ptr<TcpListener>(
        new TcpListener(runtime, std::move(host), static_cast<std::uint16_t>(port)));
}

TcpListener::TcpListener(Runtime& runtime, std::string host, std::uint16_t port)
    : runtime_(runtime)
    , host_(std::move(host))
    , port_(port) {}

TcpListener::~TcpListener() = default;

void TcpListener::setStateHandler(StateHandler handler) {
    runtime_.assertMainThread("TcpListener::setStateHandler");
    stateHandler_ = std::move(handler);
}

void TcpListener::setNewConnectionHandler(NewConnectionHandler handler) {
    runtime_.assertMainThread("TcpListener::setNewConnectionHandler");
    newConnectionHandler_ = std::move(handler);
}

void TcpListener::setState(ListenerState next, std::optional<NetworkError> error) {
    state_ = next;
    // The listener stays alive until its change has been reported.
    runtime_.post([self = shared_from_this(), next, error] {
        if (auto handler = self->stateHandler_) {
            handler(next, error);
        }
        // Nothing follows `cancelled`; letting the handlers go frees what they hold.
        if (next == ListenerState::cancelled) {
            self->stateHandler_ = nullptr;
            self->newConnectionHandler_ = nullptr;
        }
    });
}

std::optional<NetworkError> TcpListener::start() {
    runtime_.assertMainThread("TcpListener::start");
    if (state_ != ListenerState::setup) {
        return state_ == ListenerState::ready
                   ? std::nullopt
                   : std::optional<NetworkError>(NetworkError::fromErrno(EINVAL));
    }

    sockaddr_storage address{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (::inet_pton(AF_INET, host_.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port_);
        length = sizeof(sockaddr_in);
    } else {
        ::inet_pton(AF_INET6, host_.c_str(), &v6->sin6_addr);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port_);
        length = sizeof(sockaddr_in6);
    }

    auto fail = [this](int code) {
        auto error = NetworkError::fromErrno(code);
        setState(ListenerState::failed, error);
        return std::optional<NetworkError>(error);
    };

    int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return fail(errno);
    }
    int yes = 1;
    if (address.ss_family == AF_INET6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        int code = errno;
        ::close(fd);
        return fail(code);
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0) {
        port_ =
            ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                             : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    }

    server_.reset(new Server());
    std::weak_ptr<TcpListener> weak = weak_from_this();
    server_->onAccepted = [weak](int descriptor) {
        if (auto self = weak.lock()) {
            self->accepted(descriptor);
        } else {
            ::close(descriptor);
        }
    };
    QObject::connect(server_.get(), &QTcpServer::acceptError, server_.get(), [weak] {
        if (auto self = weak.lock(); self && self->server_) {
            // QTcpServer stops accepting after an error it cannot ride out.
            self->acceptFailed(NetworkError(0, self->server_->errorString().toStdString()));
        }
    });
    if (!server_->setSocketDescriptor(fd)) {
        auto error = NetworkError(0, server_->errorString().toStdString());
        server_.reset();
        ::close(fd);
        setState(ListenerState::failed, error);
        return error;
    }
    setState(ListenerState::ready);
    return std::nullopt;
}

void TcpListener::accepted(int descriptor) {
    if (state_ != ListenerState::ready) {
        ::close(descriptor);
        return;
    }
    auto connection = TcpConnection::adopt(runtime_, descriptor);
    runtime_.post([weak = weak_from_this(), connection = std::move(connection)]() mutable {
        auto self = weak.lock();
        if (!self || self->state_ != ListenerState::ready || !self->newConnectionHandler_) {
            connection->cancel();
            return;
        }
        auto handler = self->newConnectionHandler_;
        handler(std::move(connection));
    });
}

void TcpListener::acceptFailed(NetworkError error) {
    if (state_ != ListenerState::ready) {
        return;
    }
    if (server_) {
        server_->close();
    }
    setState(ListenerState::failed, std::move(error));
}

void TcpListener::cancel() {
    runtime_.assertMainThread("TcpListener::cancel");
    if (state_ == ListenerState::cancelled) {
        return;
    }
    if (server_) {
        server_->close();
    }
    setState(ListenerState::cancelled);
}

ListenerState TcpListener::state() const {
    return state_;
}

std::uint16_t TcpListener::port() const {
    return port_;
}

} // namespace orvane::platform
