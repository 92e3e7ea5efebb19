/*
 * Answers connections on a loopback port with a four-byte status and closes them, and brings a
 * failed listener back after growing delays. start() puts a listener in listener_; its states and
 * new connections come in through weak handlers and are matched against listener_, so one that was
 * replaced or stopped cannot disturb the current one. An accepted connection stays in connections_
 * until its reply is sent, it fails or it is cancelled. A failure leads through listenerFailed and
 * scheduleRestart to a timed task, which calls restartDelayEnded to make the next listener.
 */
#include "Orvane/link/UsbReadinessServer.hpp"

#include "Platform/network/TcpListener.hpp"

#include <chrono>

namespace orvane {

using namespace std::chrono_literals;
using platform::CancellationError;
using platform::CancellationToken;
using platform::Connection;
using platform::ConnectionState;
using platform::Listener;
using platform::ListenerState;
using platform::NetworkError;

namespace {

constexpr std::uint8_t replyVersion = 1;

// A failure that came without the system's reason still needs a text in the log.
NetworkError orUnknown(const std::optional<NetworkError>& error) {
    return error ? *error : NetworkError(0, "unknown error");
}

} // namespace

// The length of the list is also the number of restarts allowed: with these four, restartsUsed_ 0
// waits 2 s, 3 waits 120 s, and at 4 scheduleRestart gives up.
std::vector<platform::Duration> UsbReadinessServer::standardRestartDelays() {
    return {2s, 10s, 30s, 120s};
}

UsbReadinessServer::ListenerFactory
UsbReadinessServer::tcpListenerFactory(platform::Runtime& runtime) {
    // The runtime is held by reference, so it must outlive the factory and the server that keeps
    // it.
    return [&runtime](const std::string& host, std::uint16_t port) -> std::shared_ptr<Listener> {
        return platform::TcpListener::make(runtime, host, port);
    };
}

std::shared_ptr<UsbReadinessServer>
UsbReadinessServer::make(platform::Runtime& runtime, std::uint16_t port, StatusSource status,
                         std::vector<platform::Duration> restartDelays,
                         ListenerFactory makeListener) {
    if (!makeListener) {
        makeListener = tcpListenerFactory(runtime);
    }
    // The constructor is private, which rules out make_shared; a shared owner is still needed,
    // because the handlers are built from weak_from_this.
    return std::shared_ptr<UsbReadinessServer>(new UsbReadinessServer(
        runtime, port, std::move(status), std::move(restartDelays), std::move(makeListener)));
}

UsbReadinessServer::UsbReadinessServer(platform::Runtime& runtime, std::uint16_t port,
                                       StatusSource status,
                                       std::vector<platform::Duration> restartDelays,
                                       ListenerFactory makeListener)
    : runtime_(runtime)
    , port_(port)
    , status_(std::move(status))
    , restartDelays_(std::move(restartDelays))
    , listenerFactory_(std::move(makeListener)) {}

UsbReadinessServer::~UsbReadinessServer() {
    // The restart task would only wake to find the server gone; the port is freed now.
    restartTask_.cancel();
    if (listener_) {
        listener_->cancel();
    }
    // No handler can change the map during this loop: weak pointers to the server no longer lock
    // once its destructor runs.
    for (auto& [identity, connection] : connections_) {
        connection->cancel();
    }
}

void UsbReadinessServer::start() {
    runtime_.assertMainThread("UsbReadinessServer::start");
    if (listener_) {
        return;
    }
    // The listener is stored before it is started, so a state that arrives during the start
    // already matches listener_ and is not taken for one of an older listener.
    listener_ = makeListener();
    // A bind failure comes back through the state handler, which restarts the listener.
    (void)listener_->start();
}

std::shared_ptr<Listener> UsbReadinessServer::makeListener() {
    // The type already caps the port at 65535, which leaves 0 as the one value to refuse.
    if (port_ == 0) {
        throw TransportError::transportFailed("TCP port " + std::to_string(port_) +
                                              " is outside the valid range 1-65535");
    }
    std::shared_ptr<Listener> listener;
    // The callers deal in TransportError: start() passes it on and restartDelayEnded() catches it
    // to try again, so a NetworkError is turned into one here.
    try {
        listener = listenerFactory_(loopbackHost, port_);
    } catch (const NetworkError& error) {
        throw TransportError::transportFailed(error.description());
    }
    if (!listener) {
        throw TransportError::transportFailed("the listener could not be created");
    }
    installHandlers(listener);
    return listener;
}

// The listener keeps its handlers and the server keeps the listener, so a strong pointer in a
// handler would hold them alive in a circle.
void UsbReadinessServer::installHandlers(const std::shared_ptr<Listener>& listener) {
    std::weak_ptr<UsbReadinessServer> weakServer = weak_from_this();
    std::weak_ptr<Listener> weakListener = listener;
    listener->setStateHandler(
        [weakServer, weakListener](ListenerState state, std::optional<NetworkError> error) {
            if (auto server = weakServer.lock()) {
                server->listenerStateChanged(weakListener.lock(), state, error);
            }
        });
    listener->setNewConnectionHandler(
        [weakServer, weakListener](std::shared_ptr<Connection> connection) {
            auto server = weakServer.lock();
            auto listener = weakListener.lock();
            if (server && listener) {
                server->newConnection(listener, std::move(connection));
            } else {
                connection->cancel();
            }
        });
}

void UsbReadinessServer::listenerStateChanged(const std::shared_ptr<Listener>& listener,
                                              ListenerState state,
                                              const std::optional<NetworkError>& error) {
    switch (state) {
    case ListenerState::failed:
        listenerFailed(listener, orUnknown(error));
        break;
    case ListenerState::ready:
        // Only the listener in use may reset the count; a late ready from an older one would grant
        // the restarts again.
        if (listener && listener == listener_) {
            restartsUsed_ = 0;
        }
        break;
    default:
        break;
    }
}

void UsbReadinessServer::listenerFailed(const std::shared_ptr<Listener>& listener,
                                        const NetworkError& error) {
    log_.error("USB readiness listener failed: %{public}s", error.description());
    if (!listener || listener != listener_) {
        return;
    }
    listener_->cancel();
    listener_ = nullptr;
    scheduleRestart();
}

void UsbReadinessServer::scheduleRestart() {
    if (isRestartPending()) {
        return;
    }
    if (restartsUsed_ >= restartDelays_.size()) {
        log_.error(
            "USB readiness listener stays down after %{public}ld restarts; relaunch to retry",
            static_cast<long>(restartsUsed_));
        return;
    }
    platform::Duration delay = restartDelays_[restartsUsed_];
    ++restartsUsed_;
    restartTask_ = runtime_.startTask([&rt = runtime_, weak = weak_from_this(),
                                       delay](CancellationToken token) -> QCoro::Task<void> {
        try {
            // Made before the co_await: g++ 12 destroys temporaries of a co_await twice.
            auto waiting = rt.sleep(delay, platform::Clock::continuous, token);
            co_await waiting;
        } catch (const CancellationError&) {
            // Checked below with the token.
        }
        // stop() and the destructor cancel this task; a cancelled delay must not bring a listener
        // back, whether the sleep threw or returned.
        if (token.isCancelled()) {
            co_return;
        }
        if (auto server = weak.lock()) {
            server->restartDelayEnded();
        }
    });
}

void UsbReadinessServer::restartDelayEnded() {
    // Cleared first: with the old handle in place isRestartPending() would stay true, and the
    // scheduleRestart() below would return without planning the next try.
    restartTask_ = {};
    if (listener_) {
        return;
    }
    try {
        auto listener = makeListener();
        listener_ = listener;
        (void)listener->start();
    } catch (const TransportError& error) {
        log_.error("USB readiness listener restart failed: %{public}s", error.description());
        scheduleRestart();
    }
}

void UsbReadinessServer::newConnection(const std::shared_ptr<Listener>& listener,
                                       std::shared_ptr<Connection> connection) {
    if (listener != listener_) {
        connection->cancel();
        return;
    }
    accept(std::move(connection));
}

void UsbReadinessServer::accept(std::shared_ptr<Connection> connection) {
    // The reply carries the status of this moment, not of the moment it is written.
    UsbSharingStatus status = status_ ? status_() : UsbSharingStatus::unknown;
    // Stored before the start, because the handlers hold weak pointers and this map is what keeps
    // the connection alive. Its address serves as the key.
    connections_[connection.get()] = connection;
    std::weak_ptr<UsbReadinessServer> weakServer = weak_from_this();
    std::weak_ptr<Connection> weakConnection = connection;
    connection->setStateHandler(
        [weakServer, weakConnection](ConnectionState state, std::optional<NetworkError> error) {
            auto server = weakServer.lock();
            auto connection = weakConnection.lock();
            if (server && connection) {
                server->connectionStateChanged(connection, state, error);
            }
        });
    // The reply is handed over right after the start, without waiting for the ready state, so
    // connectionStateChanged has nothing to do on ready.
    connection->start();
    sendReply(connection, status);
}

void UsbReadinessServer::sendReply(const std::shared_ptr<Connection>& connection,
                                   UsbSharingStatus status) {
    // While sharing, the bytes are 4F 56 01 01; stopped ends in 00 and unknown in 02.
    platform::Bytes reply{0x4F, 0x56, replyVersion, rawValue(status)};
    std::weak_ptr<UsbReadinessServer> weakServer = weak_from_this();
    std::weak_ptr<Connection> weakConnection = connection;
    connection->send(
        std::move(reply),
        [weakServer, weakConnection](std::optional<NetworkError> error) {
            auto server = weakServer.lock();
            auto connection = weakConnection.lock();
            if (server && connection) {
                server->replySent(connection, error);
            }
        },
        true);
}

void UsbReadinessServer::replySent(const std::shared_ptr<Connection>& connection,
                                   const std::optional<NetworkError>& error) {
    if (error) {
        log_.error("Failed to send USB readiness reply: %{public}s", error->description());
    }
    // The connection ends after one reply, sent or not. A cancelled state that follows calls
    // forget() again, which finds no entry and does nothing.
    connection->cancel();
    forget(connection);
}

void UsbReadinessServer::connectionStateChanged(const std::shared_ptr<Connection>& connection,
                                                ConnectionState state,
                                                const std::optional<NetworkError>& error) {
    switch (state) {
    case ConnectionState::failed:
        log_.error("USB readiness connection failed: %{public}s", orUnknown(error).description());
        connection->cancel();
        forget(connection);
        break;
    case ConnectionState::cancelled:
        forget(connection);
        break;
    default:
        break;
    }
}

void UsbReadinessServer::forget(const std::shared_ptr<Connection>& connection) {
    connections_.erase(connection.get());
}

void UsbReadinessServer::stop() {
    runtime_.assertMainThread("UsbReadinessServer::stop");
    restartTask_.cancel();
    restartTask_ = {};
    restartsUsed_ = 0;
    if (listener_) {
        listener_->cancel();
        listener_ = nullptr;
    }
    // Taken out of the member first, so that a handler which runs during a cancel and calls
    // forget() cannot erase from the map being walked. The clear() then gives the moved-from map a
    // known, empty state.
    auto open = std::move(connections_);
    connections_.clear();
    for (auto& [identity, connection] : open) {
        connection->cancel();
    }
}

} // namespace orvane
