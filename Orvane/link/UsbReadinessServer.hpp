#pragma once

// The USB readiness port. A tablet on the cable reaches the Mac's loopback through adb reverse
// forwarding and asks this port whether sharing is on: every connection gets four bytes, "OV",
// version 1 and the status, and is closed. Nothing is read from a connection.
//
// The server restarts a failed listener by itself after 2, 10, 30 and 120 s; a listener that
// became ready in between starts the count again. After the last delay it stays down until the
// next launch. Main thread only.

#include "Orvane/link/TransportError.hpp"
#include "Orvane/link/UsbSharingStatus.hpp"
#include "Platform/network/Connection.hpp"
#include "Platform/runtime/Runtime.hpp"
#include "Platform/system/Log.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

class UsbReadinessServer : public std::enable_shared_from_this<UsbReadinessServer> {
public:
    using StatusSource = std::function<UsbSharingStatus()>;
    // Makes a listener bound to `host` and `port`, not yet started. Throws
    // platform::NetworkError when the platform refuses.
    using ListenerFactory = std::function<std::shared_ptr<platform::Listener>(
        const std::string& host, std::uint16_t port)>;

    static constexpr std::uint16_t standardPort = 9001;
    static constexpr const char* loopbackHost = "127.0.0.1";
    static std::vector<platform::Duration> standardRestartDelays();
    // Plain TCP listeners (TcpListener).
    static ListenerFactory tcpListenerFactory(platform::Runtime& runtime);

    // `status` runs on the main thread at each accepted connection. An empty `makeListener`
    // means TCP.
    static std::shared_ptr<UsbReadinessServer>
    make(platform::Runtime& runtime, std::uint16_t port, StatusSource status,
         std::vector<platform::Duration> restartDelays = standardRestartDelays(),
         ListenerFactory makeListener = {});
    ~UsbReadinessServer();

    UsbReadinessServer(const UsbReadinessServer&) = delete;
    UsbReadinessServer& operator=(const UsbReadinessServer&) = delete;

    // Makes and starts the listener unless one exists. Throws TransportError (transportFailed)
    // when the listener cannot be made; a listener that then fails to bind reports it through
    // its state and is restarted like any failed listener.
    void start();
    // Cancels the pending restart, the listener and every open connection; the restart count
    // starts again from 0.
    void stop();

    std::uint16_t port() const { return port_; }
    bool hasListener() const { return listener_ != nullptr; }
    bool isRestartPending() const { return restartTask_ != platform::TaskHandle{}; }
    std::size_t restartsUsed() const { return restartsUsed_; }
    std::size_t openConnectionCount() const { return connections_.size(); }

private:
    UsbReadinessServer(platform::Runtime& runtime, std::uint16_t port, StatusSource status,
                       std::vector<platform::Duration> restartDelays, ListenerFactory makeListener);

    std::shared_ptr<platform::Listener> makeListener();
    void installHandlers(const std::shared_ptr<platform::Listener>& listener);
    void listenerStateChanged(const std::shared_ptr<platform::Listener>& listener,
                              platform::ListenerState state,
                              const std::optional<platform::NetworkError>& error);
    void listenerFailed(const std::shared_ptr<platform::Listener>& listener,
                        const platform::NetworkError& error);
    void scheduleRestart();
    void restartDelayEnded();
    void newConnection(const std::shared_ptr<platform::Listener>& listener,
                       std::shared_ptr<platform::Connection> connection);
    void accept(std::shared_ptr<platform::Connection> connection);
    void sendReply(const std::shared_ptr<platform::Connection>& connection,
                   UsbSharingStatus status);
    void replySent(const std::shared_ptr<platform::Connection>& connection,
                   const std::optional<platform::NetworkError>& error);
    void connectionStateChanged(const std::shared_ptr<platform::Connection>& connection,
                                platform::ConnectionState state,
                                const std::optional<platform::NetworkError>& error);
    void forget(const std::shared_ptr<platform::Connection>& connection);

    platform::Runtime& runtime_;
    std::uint16_t port_;
    StatusSource status_;
    std::vector<platform::Duration> restartDelays_;
    ListenerFactory listenerFactory_;
    platform::Logger log_{"UsbReadiness"};

    std::shared_ptr<platform::Listener> listener_;
    std::map<const platform::Connection*, std::shared_ptr<platform::Connection>> connections_;
    platform::TaskHandle restartTask_;
    std::size_t restartsUsed_ = 0;
};

} // namespace orvane
