/*
 * Checks a numeric address, listens on it without blocking, and passes each accepted socket to the
 * new-connection handler as a TcpConnection. The Server inside the listener does the accepting:
 * its notifier wakes it, it takes waiting descriptors, and it reports pauses and failures through
 * callbacks that hold the listener weakly. The listener turns these into state changes, and
 * `state_` decides whether a late callback still counts. State reports and connections reach the
 * handlers through the runtime's post, not from inside the accept loop. Set the handlers before
 * start(), since a connection that finds no handler is cancelled.
 */
#include "Platform/network/TcpListener.hpp"

#include "Platform/network/AcceptPending.hpp"
#include "Platform/network/TcpConnection.hpp"

#include <QSocketNotifier>
#include <QTimer>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__clang__)
#define ORVANE_NO_SANITIZE_VPTR __attribute__((no_sanitize("vptr")))
#else
#define ORVANE_NO_SANITIZE_VPTR
#endif

namespace orvane::platform {

// Accepts on the listening descriptor itself and hands over raw descriptors: the connection
// drives its socket itself, so that it can half-close it. An accept error that is not a single
// connection's own (no descriptor or memory left) rests accepting for a moment instead of
// waking at once for the same connection again.
struct TcpListener::Server {
    int descriptor = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    QTimer retry;
    // Set from the first accept that finds no resources until a connection is taken or the queue
    // is found empty, so a long shortage is reported once, not at every retry.
    bool paused = false;
    std::function<void(int)> onAccepted;
    // With an error when accepting rests, without one when it goes on again.
    std::function<void(std::optional<NetworkError>)> onPaused;
    // An error accepting cannot ride out.
    std::function<void(NetworkError)> onFailed;

    explicit Server(int fd)
        : descriptor(fd)
        , notifier(std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read)) {
        retry.setSingleShot(true);
        retry.setInterval(acceptRetryDelay);
        // The notifier is also the context object, so disconnecting or deleting it ends the calls
        // into this Server.
        QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(),
                         [this] { acceptSome(); });
        QObject::connect(&retry, &QTimer::timeout, &retry, [this]() ORVANE_NO_SANITIZE_VPTR {
            // close() leaves no notifier, and then there is nothing to wake. Otherwise accepting
            // is tried at once; if resources are still short, pause() disables the notifier again
            // and restarts the timer.
            if (notifier) {
                notifier->setEnabled(true);
                acceptSome();
            }
        });
    }
    ~Server() { close(); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // May run inside the notifier's own signal: the notifier goes later, the port now.
    void close() {
        // Safe to repeat: cancel() closes first and the destructor closes again, and by then the
        // notifier is null and the descriptor is -1.
        retry.stop();
        if (notifier) {
            notifier->setEnabled(false);
            QObject::disconnect(notifier.get(), nullptr, nullptr, nullptr);
            notifier.release()->deleteLater();
        }
        if (descriptor >= 0) {
            ::close(descriptor);
            descriptor = -1;
        }
    }

    ORVANE_NO_SANITIZE_VPTR void acceptSome() {
        const std::function<void(int)> take = [this](int accepted) {
            // Before the hand-over, so that the change back to `ready` is posted ahead of the
            // connection that proves it.
            resumed();
            if (onAccepted) {
                onAccepted(accepted);
            } else {
                ::close(accepted);
            }
        };
        const AcceptStop stop = acceptPending(descriptor, take);
        switch (stop.reason) {
        case AcceptStop::Reason::batchDone:
            // The notifier is still enabled and fires again while connections wait in the queue,
            // so the rest are taken in later turns of the event loop.
            return;
        case AcceptStop::Reason::drained:
            // An empty queue ends a pause too: the client that ran into the shortage may have
            // given up before the retry.
            resumed();
            return;
        case AcceptStop::Reason::exhausted:
            pause(stop.code);
            return;
        case AcceptStop::Reason::failed: {
            // The descriptor is closed before the report, so the port is already released when the
            // listener turns `failed`. The copy keeps the callback alive for the call.
            auto failed = onFailed;
            close();
            if (failed) {
                failed(NetworkError::fromErrno(stop.code));
            }
            return;
        }
        }
    }

    // Runs when no descriptor is free, and a sanitizer's check of a virtual call needs one (a
    // pipe) the first time it meets a call site; it would take the process down just then.
    ORVANE_NO_SANITIZE_VPTR void pause(int code) {
        // A waiting connection keeps the descriptor readable, so an enabled notifier would fire
        // without end until resources return.
        notifier->setEnabled(false);
        retry.start();
        if (!paused) {
            paused = true;
            if (onPaused) {
                onPaused(NetworkError::fromErrno(code));
            }
        }
    }

    void resumed() {
        if (paused) {
            paused = false;
            if (onPaused) {
                onPaused(std::nullopt);
            }
        }
    }
};

void TcpListener::ServerDeleter::operator()(Server* server) const {
    // Deleting the Server closes the port; with the callbacks gone first, nothing can reach the
    // listener while it is being torn down.
    server->onAccepted = nullptr;
    server->onPaused = nullptr;
    server->onFailed = nullptr;
    delete server;
}

std::shared_ptr<TcpListener> TcpListener::make(Runtime& runtime, std::string host, int port) {
    // Checked while still an int: narrowed to 16 bits first, 65536 would become 0 and quietly ask
    // for any free port.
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
    // The new state is visible through state() at once, while the handler hears of it later; by
    // then state() may have moved on, so the handler is given the captured value.
    state_ = next;
    // The listener stays alive until its change has been reported.
    runtime_.post([self = shared_from_this(), next, error] {
        // Called through a copy, so a handler may replace itself while it runs.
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
    // Only a listener in `setup` can start, and no path leads back to it: after a failure or a
    // cancel a new listener is needed. Starting a `ready` one again changes nothing and succeeds.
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
    // Keeps an IPv6 listener to IPv6: bound to "::", it would otherwise take IPv4 clients as well
    // on systems where that is the default.
    if (address.ss_family == AF_INET6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        // Saved first, because close() may overwrite errno.
        int code = errno;
        ::close(fd);
        return fail(code);
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    // With port 0 the system has picked the port at bind; reading it back lets port() return the
    // real number from here on.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0) {
        port_ =
            ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                             : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    }

    server_.reset(new Server(fd));
    // The listener owns the Server, so a strong reference in these callbacks would be a cycle that
    // keeps both alive.
    std::weak_ptr<TcpListener> weak = weak_from_this();
    server_->onAccepted = [weak](int descriptor) {
        if (auto self = weak.lock()) {
            self->accepted(descriptor);
        } else {
            ::close(descriptor);
        }
    };
    server_->onPaused = [weak](std::optional<NetworkError> error) {
        if (auto self = weak.lock()) {
            self->acceptPaused(std::move(error));
        }
    };
    server_->onFailed = [weak](NetworkError error) {
        if (auto self = weak.lock()) {
            self->acceptFailed(std::move(error));
        }
    };
    setState(ListenerState::ready);
    return std::nullopt;
}

void TcpListener::accepted(int descriptor) {
    if (state_ != ListenerState::ready && state_ != ListenerState::waiting) {
        ::close(descriptor);
        return;
    }
    auto connection = TcpConnection::adopt(runtime_, descriptor);
    runtime_.post([weak = weak_from_this(), connection = std::move(connection)]() mutable {
        auto self = weak.lock();
        // Checked a second time, since the listener may have been cancelled, failed or destroyed
        // between the accept and this job. The connection has an owner by now, so it is cancelled
        // rather than closed as a raw descriptor.
        if (!self ||
            (self->state_ != ListenerState::ready && self->state_ != ListenerState::waiting) ||
            !self->newConnectionHandler_) {
            connection->cancel();
            return;
        }
        auto handler = self->newConnectionHandler_;
        handler(std::move(connection));
    });
}

void TcpListener::acceptPaused(std::optional<NetworkError> error) {
    if (state_ != ListenerState::ready && state_ != ListenerState::waiting) {
        return;
    }
    // Waiting carries the reason; ready again once a connection could be taken.
    setState(error ? ListenerState::waiting : ListenerState::ready, std::move(error));
}

void TcpListener::acceptFailed(NetworkError error) {
    if (state_ != ListenerState::ready && state_ != ListenerState::waiting) {
        return;
    }
    setState(ListenerState::failed, std::move(error));
}

void TcpListener::cancel() {
    runtime_.assertMainThread("TcpListener::cancel");
    if (state_ == ListenerState::cancelled) {
        return;
    }
    if (server_) {
        // Frees the port at once but keeps the Server object, which goes with the listener. Before
        // start(), or after a failed one, there is no Server and only the state changes.
        server_->close();
    }
    setState(ListenerState::cancelled);
}

ListenerState TcpListener::state() const {
    return state_;
}

std::uint16_t TcpListener::port() const {
    // The requested port, possibly 0, until start() has bound the socket.
    return port_;
}

} // namespace orvane::platform
