/*
 * Carries calls from the main queue to a connection's channel on the network thread, and the
 * channel's reports back. Calls become posted jobs that each hold the channel, so it outlives this
 * object while jobs are queued. Reports end in a shared state block that filters them before the
 * owner's handler runs. That block is held weakly by the report, so a report arriving after
 * destruction finds nothing and is dropped.
 */
#include "Platform/network/TlsConnection.hpp"

#include "Platform/network/TlsChannel.hpp"
#include "Platform/network/TlsNetworkThread.hpp"
#include "Platform/runtime/Runtime.hpp"

namespace orvane::platform {

// Main-queue state; the channel's reports reach it through posted jobs that hold it weakly.
struct TlsConnection::MainState {
    ConnectionState state = ConnectionState::setup;
    bool started = false;
    bool cancelRequested = false;
    StateHandler handler;
    std::optional<PeerCertificate> peer;

    static bool isFinal(ConnectionState state) {
        return state == ConnectionState::failed || state == ConnectionState::cancelled;
    }

    // The first final state wins: after failed, a later cancelled is dropped. With a cancel
    // requested during preparing, ready is swallowed and state stays preparing; a failed with an
    // error then arrives as cancelled without one.
    void deliver(ConnectionState next, std::optional<NetworkError> error,
                 std::optional<PeerCertificate> certificate) {
        if (isFinal(state)) {
            return;
        }
        // Stored before the handler runs, so a handler told of ready can already read the
        // certificate.
        if (certificate) {
            peer = std::move(certificate);
        }
        if (cancelRequested) {
            if (!isFinal(next)) {
                // A handshake that finishes while the cancel flushes: the owner asked for the
                // end, and hears of nothing else.
                return;
            }
            // A failure that overtook our own cancel ends the connection as cancelled.
            next = ConnectionState::cancelled;
            error.reset();
        }
        state = next;
        // A copy is called, because the handler may replace itself through setStateHandler while
        // it runs.
        StateHandler current = handler;
        if (isFinal(next)) {
            // Nothing follows; letting the handler go frees what it holds (its connection, say).
            handler = nullptr;
        }
        if (current) {
            current(next, std::move(error));
        }
    }
};

// endpoint_ reads the member channel_, as the parameter is already moved from; this relies on
// channel_ being declared before endpoint_.
TlsConnection::TlsConnection(Runtime& runtime, std::shared_ptr<TlsChannel> channel)
    : runtime_(runtime)
    , channel_(std::move(channel))
    , main_(std::make_shared<MainState>())
    , endpoint_(channel_->endpoint()) {
    TlsChannel::Report report = [weak = std::weak_ptr<MainState>(main_)](
                                    ConnectionState state, std::optional<NetworkError> error,
                                    std::optional<PeerCertificate> certificate) {
        if (auto main = weak.lock()) {
            main->deliver(state, std::move(error), std::move(certificate));
        }
    };
    // Posted from the constructor, so it is queued ahead of any job from start.
    TlsNetworkThread::instance().post([channel = channel_, report = std::move(report)]() mutable {
        channel->setReport(std::move(report));
    });
}

TlsConnection::~TlsConnection() {
    channel_->detach();
    TlsNetworkThread::instance().post([channel = channel_] { channel->cancel(); });
}

void TlsConnection::setStateHandler(StateHandler handler) {
    runtime_.assertMainThread("TlsConnection::setStateHandler");
    main_->handler = std::move(handler);
}

void TlsConnection::start() {
    runtime_.assertMainThread("TlsConnection::start");
    if (main_->started || main_->cancelRequested) {
        return;
    }
    main_->started = true;
    TlsNetworkThread::instance().post([channel = channel_] { channel->start(); });
}

void TlsConnection::cancel() {
    runtime_.assertMainThread("TlsConnection::cancel");
    if (main_->cancelRequested || MainState::isFinal(main_->state)) {
        return;
    }
    // Set at once rather than when the channel acts, so reports already on their way are filtered
    // too.
    main_->cancelRequested = true;
    TlsNetworkThread::instance().post([channel = channel_] { channel->cancel(); });
}

ConnectionState TlsConnection::state() const {
    return main_->state;
}

void TlsConnection::receive(std::size_t minimum, std::size_t maximum,
                            ReceiveCompletion completion) {
    runtime_.assertMainThread("TlsConnection::receive");
    TlsNetworkThread::instance().post(
        [channel = channel_, minimum, maximum, completion = std::move(completion)]() mutable {
            channel->receive(minimum, maximum, std::move(completion));
        });
}

// Touches only channel_, which is never reassigned, and no main-queue state. The lambda is mutable
// so that head and completion are moved on, not copied.
void TlsConnection::send(Bytes head, ImmutableBytes body, SendCompletion completion, bool isFinal) {
    TlsNetworkThread::instance().post([channel = channel_, head = std::move(head),
                                       body = std::move(body), completion = std::move(completion),
                                       isFinal]() mutable {
        channel->send(std::move(head), std::move(body), std::move(completion), isFinal);
    });
}

std::optional<Endpoint> TlsConnection::remoteEndpoint() const {
    return endpoint_;
}

// Empty until a report brings a certificate; it stays readable after the connection ends.
std::optional<PeerCertificate> TlsConnection::peerCertificate() const {
    return main_->peer;
}

} // namespace orvane::platform
