/*
 * Serves one tablet at a time over TLS and decides which waiting connection may become that
 * tablet. A newcomer sits in pending_ through its handshake, the hello and the wait for its
 * identity; the bytes it sends go through handleReceived to dispatch, and its identity leads to
 * refuse, pair or admit. Admission moves it to current_, ends the previous tablet and gives the
 * owner a profile with a ticket, which openVideo and sendEffectiveMode ask for. Owner callbacks
 * can stop or replace things while they run, so the peer is checked again after those that matter.
 */
#include "Orvane/link/VideoStreamServer.hpp"

#include "Orvane/link/HostIdentity.hpp"
#include "Orvane/link/TransportError.hpp"
#include "Orvane/shared/ReferenceDate.hpp"
#include "Orvane/shared/SessionEndHandoff.hpp"
#include "OrvaneTransport/FrameCodec.hpp"
#include "OrvaneTransport/WireError.hpp"
#include "Platform/network/TlsListener.hpp"
#include "Platform/system/Unicode.hpp"

#include <algorithm>
#include <utility>

namespace orvane {

namespace {

// " from <address>" where the peer's address is known, for the log.
std::string fromAddress(const std::string& host) {
    return host.empty() ? std::string() : " from " + host;
}

} // namespace

namespace wire = transport;
using platform::Connection;
using platform::ConnectionState;
using platform::NetworkError;

// One connection with what the server keeps of it: its undecoded bytes, the certificate it
// presented in the handshake, its identity wait and, while it waits to be admitted, the
// features it announced.
struct VideoStreamServer::Peer {
    std::shared_ptr<Connection> connection;
    platform::Bytes receiveBuffer;
    std::optional<platform::Bytes> presentedCert;
    std::optional<std::chrono::system_clock::time_point> presentedCertNotAfter;
    platform::TaskHandle identityWait;
    ClientFeatureNegotiation features;
    // The remote address as the socket reports it; empty when unknown.
    std::string remoteHost;
    // The handshake is done and a certificate was presented.
    bool isReady = false;
    // Bytes the server handed to the connection whose sends have not completed.
    std::size_t queuedBytes = 0;
    // Reading waits until the peer has read enough of the answers queued for it.
    bool readingPaused = false;
    // A receive is outstanding. There is at most one for a peer, so its chunks are appended in the
    // order they came.
    bool receiveArmed = false;
    bool streamEnded = false;
    // The server cancelled the connection; nothing more of it is dispatched.
    bool isClosing = false;

    void cancelIdentityWait() {
        identityWait.cancel();
        identityWait = {};
    }
};

// ---- Production pieces ------------------------------------------------------------------------

VideoStreamServer::ListenerFactory
VideoStreamServer::tlsListenerFactory(platform::Runtime& runtime) {
    return [&runtime](std::uint16_t port, const platform::TlsIdentity& identity) {
        return std::make_shared<platform::TlsListener>(runtime, port, identity);
    };
}

VideoStreamServer::IdentityProvider
VideoStreamServer::keychainIdentity(std::shared_ptr<platform::Keychain> keychain,
                                    platform::UserDefaults& defaults) {
    // Runs at each start() that has to make a listener, so the identity is loaded or created then
    // and not kept here. The keychain is shared, but the defaults are a bare pointer and must
    // outlive the provider.
    return [keychain = std::move(keychain),
            defaults = &defaults]() -> std::optional<platform::TlsIdentity> {
        return HostIdentity(*keychain, {}, {},
                            [defaults] { TrustedDeviceStore::markResetDone(*defaults); })
            .loadOrCreate()
            .tlsIdentity();
    };
}

VideoStreamServer::SaveDevices
VideoStreamServer::savingTo(platform::ApplicationSupportFolder folder,
                            platform::UserDefaults& defaults) {
    return [folder = std::move(folder),
            defaults = &defaults](const std::vector<TrustedDevice>& devices) {
        return TrustedDeviceStore::save(folder, devices, *defaults);
    };
}

// ---- Construction ---------------------------------------------------------------------------

std::shared_ptr<VideoStreamServer> VideoStreamServer::make(platform::Runtime& runtime,
                                                           Collaborators collaborators) {
    // Callbacks are built from weak_from_this, which yields an empty pointer unless a shared_ptr
    // owns the server, so it is made here and not on the stack.
    return std::make_shared<VideoStreamServer>(Passkey{}, runtime, std::move(collaborators));
}

VideoStreamServer::VideoStreamServer(Passkey, platform::Runtime& runtime,
                                     Collaborators collaborators)
    : runtime_(runtime)
    , port_(collaborators.port)
    , displaySettingsOn_(collaborators.displaySettingsOn)
    , makeListener_(std::move(collaborators.makeListener))
    , hostIdentity_(std::move(collaborators.hostIdentity))
    , advertiser_(std::move(collaborators.advertiser))
    , packetSink_(std::move(collaborators.packetSink))
    , trustedStore_(std::move(collaborators.trustedStore))
    , saveDevices_(std::move(collaborators.saveDevices))
    , clientFeatures_(ClientFeatureNegotiation::fresh()) {
    blockedNoticeLimiter_.window = blockedNoticeWindow;
}

VideoStreamServer::~VideoStreamServer() {
    if (current_) {
        current_->cancelIdentityWait();
    }
    for (const PeerPointer& peer : pending_) {
        peer->cancelIdentityWait();
    }
}

std::uint32_t VideoStreamServer::helloCapabilities(bool displaySettingsOn) {
    constexpr std::uint32_t always = 0x1FF;
    // 0x1FF sets the nine lowest bits, which go out in both cases; the display settings bit is
    // added when that feature is on.
    return displaySettingsOn ? always | wire::WireFormat::capabilityDisplaySettings : always;
}

bool VideoStreamServer::isWellFormed(const wire::ClientIdentity& identity) {
    // The limit counts graphemes, the characters a reader sees, not bytes: "Zoë" is 3 here
    // although it takes 4 bytes in UTF-8. Empty text fails whatever the limit.
    const auto fits = [](const std::string& text, std::size_t limit) {
        return !text.empty() && platform::graphemeCount(text) <= limit;
    };
    return fits(identity.deviceId, maxDeviceIdLength) &&
           fits(identity.deviceName, maxDeviceNameLength);
}

std::shared_ptr<Connection> VideoStreamServer::connection() const {
    return current_ ? current_->connection : nullptr;
}

std::shared_ptr<Connection> VideoStreamServer::pendingConnection() const {
    return pending_.empty() ? nullptr : pending_.back()->connection;
}

std::vector<std::shared_ptr<Connection>> VideoStreamServer::pendingConnections() const {
    std::vector<std::shared_ptr<Connection>> connections;
    for (const PeerPointer& peer : pending_) {
        connections.push_back(peer->connection);
    }
    return connections;
}

std::optional<platform::ListenerState> VideoStreamServer::listenerState() const {
    // No value means no listener, which usbSharingStatusFor reads as stopped; a failed listener
    // still held gives its state instead.
    if (!listener_) {
        return std::nullopt;
    }
    return listener_->state();
}

// ---- Start and stop -------------------------------------------------------------------------

void VideoStreamServer::start() {
    runtime_.assertMainThread("VideoStreamServer::start");
    if (listener_) {
        return;
    }
    // HostIdentityError leaves as it is.
    const std::optional<platform::TlsIdentity> identity = hostIdentity_();
    if (!identity || identity->certificateDer.empty() || identity->privateKeyPkcs8Der.empty()) {
        throw TransportError::transportFailed("couldn't create the TLS identity");
    }
    std::shared_ptr<platform::Listener> listener;
    try {
        listener = makeListener_(port_, *identity);
    } catch (const NetworkError& error) {
        throw TransportError::transportFailed(error.description());
    }
    if (!listener) {
        throw TransportError::transportFailed("couldn't create the listener");
    }
    // The listener keeps this function, so it is captured weakly; a strong pointer would make the
    // listener own itself. handleNewConnection gets null once the listener is gone and turns the
    // connection away.
    listener->setNewConnectionHandler(
        [weak = weak_from_this(),
         weakListener = std::weak_ptr(listener)](std::shared_ptr<Connection> connection) {
            const auto self = weak.lock();
            if (!self) {
                platform::Logger("VideoStreamServer")
                    .info("closing a connection that arrived as the server went away");
                connection->cancel();
                return;
            }
            self->handleNewConnection(weakListener.lock(), std::move(connection));
        });
    // A listener that cannot bind must not pass for one that listens.
    if (const std::optional<NetworkError> error = listener->start()) {
        // listener_ is still null here, so a failed start leaves the server stopped and start()
        // can be called again.
        listener->cancel();
        throw TransportError::transportFailed(error->description());
    }
    // Stored only once the bind has succeeded, and advertised after that, so tablets are not
    // pointed at a port nobody serves. The port comes from the listener itself rather than from
    // port_.
    listener_ = std::move(listener);
    if (advertiser_) {
        advertiser_->advertise(platform::computerName(), std::string(serviceType),
                               listener_->port());
    }
}

void VideoStreamServer::stop() {
    runtime_.assertMainThread("VideoStreamServer::stop");
    // dropClient() forgets the tablet without closing it, so its connection is cancelled first.
    // dropClient() also tells the owner when no tablet was connected. cancelListener() retires
    // waiting connections again, for one that came in during that callback.
    if (current_) {
        log_.info("closing the tablet's connection: the host stops serving");
        current_->connection->cancel();
    }
    retirePending("the host stops serving");
    dropClient();
    cancelListener();
}

void VideoStreamServer::closeConnection(std::string_view cause) {
    runtime_.assertMainThread("VideoStreamServer::closeConnection");
    if (current_) {
        log_.info("closing the tablet's connection: %{public}s", std::string(cause));
        current_->connection->cancel();
    }
    dropClient();
}

void VideoStreamServer::cancelListener() {
    runtime_.assertMainThread("VideoStreamServer::cancelListener");
    // Nobody may be admitted once the host stops listening.
    retirePending("the host stops listening");
    if (!listener_) {
        return;
    }
    std::exchange(listener_, nullptr)->cancel();
    if (advertiser_) {
        advertiser_->withdraw();
    }
}

// Removes the peer from pending_ at once, unlike close(), which leaves that to the connection's
// last state. The reference must not point into pending_: the erase would change or destroy what
// it refers to, so callers that pick a peer from the list pass a copy of the pointer.
void VideoStreamServer::retire(const PeerPointer& peer, std::string_view cause) {
    log_.info("closing a waiting connection%{public}s: %{public}s", fromAddress(peer->remoteHost),
              std::string(cause));
    std::erase(pending_, peer);
    peer->isClosing = true;
    peer->cancelIdentityWait();
    peer->connection->cancel();
}

void VideoStreamServer::retirePending(std::string_view cause) {
    if (!pending_.empty()) {
        log_.info("closing %{public}ld waiting connection(s): %{public}s",
                  static_cast<long>(pending_.size()), std::string(cause));
    }
    // The list is swapped out before the first cancel. A state handler that runs meanwhile finds
    // no such peer in pending_ and returns, and the loop walks a list that nothing else touches.
    for (const PeerPointer& peer : std::exchange(pending_, {})) {
        peer->isClosing = true;
        peer->cancelIdentityWait();
        peer->connection->cancel();
    }
}

bool VideoStreamServer::isPending(const PeerPointer& peer) const {
    return std::find(pending_.begin(), pending_.end(), peer) != pending_.end();
}

// Keeps the number of ready, unadmitted connections within two caps and returns false when the
// newcomer itself had to go. The newcomer is not counted: with a cap of 3 and three others
// waiting, the oldest is retired, which leaves two and the newcomer, 3 in all.
bool VideoStreamServer::makeRoomFor(const PeerPointer& newcomer) {
    const auto waiting = [&](const PeerPointer& peer) {
        return peer != newcomer && peer->isReady && !peer->isClosing;
    };
    // Peers with an unknown address have an empty remoteHost and so share one cap among
    // themselves.
    const auto sameAddress = [&](const PeerPointer& peer) {
        return waiting(peer) && peer->remoteHost == newcomer->remoteHost;
    };
    // The oldest of those that may go; never the one the user is being asked about.
    const auto makeRoom = [&](const auto& among, std::size_t cap) {
        if (static_cast<std::size_t>(std::count_if(pending_.begin(), pending_.end(), among)) <
            cap) {
            return true;
        }
        for (const PeerPointer& peer : pending_) {
            if (among(peer) && peer != approvalPeer_) {
                retire(PeerPointer(peer), "too many connections wait to be admitted");
                return true;
            }
        }
        // With a cap of 1, the only peer counted may be the one in the approval dialog; then the
        // newcomer gives way.
        retire(newcomer, "too many connections wait to be admitted");
        return false;
    };
    // The address cap comes first, and a newcomer it retires ends the test there, so no peer from
    // another address is closed in vain.
    return makeRoom(sameAddress, maxWaitingNewcomersPerAddress) &&
           makeRoom(waiting, maxWaitingNewcomers);
}

// ---- Connections ----------------------------------------------------------------------------

void VideoStreamServer::handleNewConnection(const std::shared_ptr<platform::Listener>& from,
                                            std::shared_ptr<Connection> connection) {
    runtime_.assertMainThread("VideoStreamServer::handleNewConnection");
    if (!from || from != listener_) {
        // Accepted just before its listener was cancelled.
        log_.info("closing a connection that arrived as the listener stopped");
        connection->cancel();
        return;
    }
    auto peer = std::make_shared<Peer>();
    peer->connection = connection;
    if (const auto endpoint = connection->remoteEndpoint()) {
        peer->remoteHost = endpoint->host;
    }
    // Listed before the start, because handleConnectionState looks a connection up in pending_ and
    // ignores one it does not find. This list is also what keeps the peer alive.
    pending_.push_back(peer);
    // Connections that never finish their handshake may not hold descriptors without end: the
    // oldest of them goes. One that has finished it is never retired for a handshaking one.
    const auto handshaking = [](const PeerPointer& each) { return !each->isReady; };
    // The newcomer is already in the list, hence more than and not at least: with a cap of 4, the
    // fifth unfinished handshake pushes out the first.
    if (static_cast<std::size_t>(std::count_if(pending_.begin(), pending_.end(), handshaking)) >
        maxHandshakingNewcomers) {
        retire(PeerPointer(*std::find_if(pending_.begin(), pending_.end(), handshaking)),
               "too many connections are in their handshake");
    }
    connection->setStateHandler(
        [weak = weak_from_this(), weakConnection = std::weak_ptr(connection)](
            ConnectionState state, std::optional<NetworkError> error) {
            const auto self = weak.lock();
            const auto connection = weakConnection.lock();
            if (self && connection) {
                self->handleConnectionState(connection, state, error);
            }
        });
    connection->start();
}

void VideoStreamServer::handleConnectionState(const std::shared_ptr<Connection>& connection,
                                              ConnectionState state,
                                              const std::optional<NetworkError>& error) {
    const bool ended = state == ConnectionState::failed || state == ConnectionState::cancelled;
    if (current_ && current_->connection == connection) {
        // close() leaves a current tablet in current_; its failed or cancelled state, arriving
        // here, is what resets the session and tells the owner.
        if (ended) {
            // A close of the host's own was logged where it was made.
            if (!current_->isClosing) {
                log_.info("the tablet's connection ended: %{public}s",
                          error
                              ? error->description()
                              : std::string(state == ConnectionState::failed ? "it failed"
                                                                             : "it was cancelled"));
            }
            resetAfterTransportLoss();
        }
        return;
    }
    const auto found = std::find_if(pending_.begin(), pending_.end(), [&](const PeerPointer& peer) {
        return peer->connection == connection;
    });
    if (found == pending_.end()) {
        return; // replaced, retired or forgotten
    }
    const PeerPointer peer = *found;
    if (ended) {
        // A newcomer that goes away leaves no trace in the session.
        peer->cancelIdentityWait();
        pending_.erase(found);
        return;
    }
    // A peer without a certificate still gets the hello, but isReady stays false: it goes on
    // counting as a handshaking one, and handleClientIdentity refuses it as certMismatch.
    if (state == ConnectionState::ready) {
        if (const auto certificate = connection->peerCertificate()) {
            peer->presentedCert = certificate->der;
            peer->presentedCertNotAfter = certificate->notAfter;
            peer->isReady = true;
            // False means the newcomer itself was retired, so no hello is sent.
            if (!makeRoomFor(peer)) {
                return;
            }
        }
        sendHello(peer);
    }
}

// Ends the session after the connection has already gone, so nothing is cancelled. The state is
// cleared before the callback, so an owner that asks from there sees no client.
void VideoStreamServer::resetAfterTransportLoss() {
    isClientConnected_ = false;
    connectedDeviceName_.reset();
    videoOpened_ = false;
    packetSink_->attach(nullptr);
    if (current_) {
        current_->cancelIdentityWait();
    }
    current_ = nullptr;
    if (onClientDropped) {
        onClientDropped(ClientDropCause::transportLost);
    }
}

void VideoStreamServer::sendHello(const PeerPointer& peer) {
    const wire::Hello hello{protocolVersion, helloCapabilities(displaySettingsOn_)};
    platform::Bytes bytes = wire::FrameCodec::encode(hello);
    const std::size_t size = bytes.size();
    peer->connection->send(std::move(bytes),
                           counted(peer, size,
                                   [weak = weak_from_this(), weakPeer = std::weak_ptr(peer)](
                                       std::optional<NetworkError> error) {
                                       const auto self = weak.lock();
                                       const auto peer = weakPeer.lock();
                                       if (self && peer) {
                                           self->handleHelloSent(peer, error);
                                       }
                                   }));
}

void VideoStreamServer::handleHelloSent(const PeerPointer& peer,
                                        const std::optional<NetworkError>& error) {
    if (!isPending(peer) || peer->isClosing) {
        return;
    }
    if (error) {
        // The newcomer never got as far as the protocol.
        retire(peer, "the hello could not be sent: " + error->description());
        return;
    }
    // Reading starts only now, so a newcomer's identity is not looked at before the hello has gone
    // out. The identity wait begins here too and does not cover the handshake, which is held in
    // check by the cap in handleNewConnection.
    peer->receiveBuffer.clear();
    armReceive(peer);
    startIdentityWait(peer);
}

platform::Connection::SendCompletion
VideoStreamServer::counted(const PeerPointer& peer, std::size_t size,
                           platform::Connection::SendCompletion then) {
    // The size is added at once and taken off by the completion, on failure as on success, so
    // queuedBytes returns to 0 when the counted sends are done. The function in then runs after
    // that and may be null, as for clock-sync answers. The session end notice bypasses this count.
    peer->queuedBytes += size;
    return [weak = weak_from_this(), weakPeer = std::weak_ptr(peer), size,
            then = std::move(then)](std::optional<NetworkError> error) {
        if (const auto peer = weakPeer.lock()) {
            peer->queuedBytes -= size;
            if (const auto self = weak.lock()) {
                self->resumeReadingIfDrained(peer);
            }
        }
        if (then) {
            then(std::move(error));
        }
    };
}

void VideoStreamServer::resumeReadingIfDrained(const PeerPointer& peer) {
    // Reading resumes at half the limit, not just below it, so that it does not stop and start
    // with each answer: with a limit of 1000, it pauses at 1000 or more and goes on at 500 or
    // less.
    if (!peer->readingPaused || peer->queuedBytes > maxQueuedBytes / 2 || !isLive(peer)) {
        return;
    }
    peer->readingPaused = false;
    // The frames left from the chunk that filled the queue come first.
    handleReceived(runtime_.mediaMicros(), peer);
    // Dispatching the leftover frames can close the peer or fill the queue again, so the
    // conditions are tested anew before more is read.
    if (isLive(peer) && !peer->readingPaused && !peer->receiveArmed && !peer->streamEnded) {
        armReceive(peer);
    }
}

void VideoStreamServer::armReceive(const PeerPointer& peer) {
    peer->receiveArmed = true;
    peer->connection->receive(1, receiveLimit,
                              [weak = weak_from_this(), weakPeer = std::weak_ptr(peer)](
                                  std::optional<platform::Bytes> content, bool isComplete,
                                  std::optional<NetworkError> error) {
                                  const auto self = weak.lock();
                                  const auto peer = weakPeer.lock();
                                  if (self && peer) {
                                      self->handleReceiveCompletion(peer, std::move(content),
                                                                    isComplete, error);
                                  }
                              });
}

bool VideoStreamServer::isLive(const PeerPointer& peer) const {
    // A null peer must fail by itself, since it would equal an empty current_. A peer that
    // dropClient() forgot is in neither place and so is not live, even with isClosing unset.
    return peer && !peer->isClosing && (peer == current_ || isPending(peer));
}

// Leaves the peer where it is; handleConnectionState takes it out when the connection reports its
// end. Until then isClosing keeps isLive() false.
void VideoStreamServer::close(const PeerPointer& peer) {
    peer->isClosing = true;
    peer->cancelIdentityWait();
    peer->connection->cancel();
}

void VideoStreamServer::handleReceiveCompletion(const PeerPointer& peer,
                                                std::optional<platform::Bytes> content,
                                                bool isComplete,
                                                const std::optional<NetworkError>& error) {
    peer->receiveArmed = false;
    if (!isLive(peer) || error) {
        // A receive error stops the reading; the connection's state tells the rest.
        return;
    }
    // Taken before any handler runs, because it goes into clock-sync answers as the receive time.
    const std::uint64_t receiveMicros = runtime_.mediaMicros();
    if (content && !content->empty()) {
        if (peer == current_ && onTraffic) {
            // Called through a copy, so a handler that replaces onTraffic does not destroy the
            // function it is running in.
            auto handler = onTraffic;
            handler();
        }
        peer->receiveBuffer.insert(peer->receiveBuffer.end(), content->begin(), content->end());
        handleReceived(receiveMicros, peer);
    }
    // At the end of the stream reading stops; the session lasts until the connection's state
    // changes or the host drops it.
    if (isComplete) {
        peer->streamEnded = true;
    }
    // A peer that does not read what it asked for is not read either, until it has.
    if (isComplete || !isLive(peer) || peer->readingPaused) {
        return;
    }
    armReceive(peer);
}

void VideoStreamServer::handleReceived(std::uint64_t receiveMicros, const PeerPointer& peer) {
    // Frames are decoded where they lie; the consumed bytes go once, after the chunk.
    std::size_t offset = 0;
    // Suppose the buffer holds frames of 10 and 20 bytes and 5 bytes of a third: offset goes to 10
    // and 30, the third decode reports truncated, and the erase removes 30 bytes, leaving 5 for
    // the next chunk to complete. No receive is armed while frames are dispatched, so the buffer
    // does not grow under this loop even while a dialog runs other work.
    while (offset < peer->receiveBuffer.size()) {
        std::optional<wire::FrameCodec::Decoded> decoded;
        try {
            decoded =
                wire::FrameCodec::decode(peer->receiveBuffer, static_cast<std::int64_t>(offset));
        } catch (const wire::WireError& error) {
            if (error.errorCase() == wire::WireError::Case::truncated) {
                break; // the rest of the frame has not arrived yet
            }
            // Past a bad frame there is no telling where the next one begins.
            log_.error("clock-sync decode failed: %{public}s", error.description());
            peer->receiveBuffer.clear();
            close(peer);
            return;
        }
        offset += static_cast<std::size_t>(decoded->bytesConsumed);
        dispatch(decoded->message, receiveMicros, peer);
        if (!isLive(peer)) {
            // Closed, replaced or dropped meanwhile (the approval dialog lets other work run):
            // the rest of its chunk is not dispatched.
            return;
        }
        // Tested after each frame: one frame's answer can carry the queue past the limit, but the
        // next frame is not handled until it drains.
        if (peer->queuedBytes >= maxQueuedBytes) {
            // The rest waits in the buffer until the peer has read its answers.
            peer->readingPaused = true;
            break;
        }
    }
    if (offset > 0) {
        peer->receiveBuffer.erase(peer->receiveBuffer.begin(),
                                  peer->receiveBuffer.begin() +
                                      static_cast<std::ptrdiff_t>(offset));
    }
}

void VideoStreamServer::dispatch(const wire::Message& message, std::uint64_t receiveMicros,
                                 const PeerPointer& peer) {
    // Noted before the message is handled, as handling an identity can change current_. A waiting
    // peer may ask for clock sync, announce features and identify itself; recovery requests, input
    // and decoder reports count only from the current tablet.
    const bool isCurrentPeer = peer == current_;
    if (const auto* request = std::get_if<wire::ClockSyncRequest>(&message)) {
        // Carries the client's own time back with the host's receive and send times, so the client
        // can take the host's handling time out of the round trip.
        const wire::ClockSyncResponse response{request->originClientMicros, receiveMicros,
                                               runtime_.mediaMicros()};
        platform::Bytes bytes = wire::FrameCodec::encode(response);
        const std::size_t size = bytes.size();
        peer->connection->send(std::move(bytes), counted(peer, size, nullptr));
    } else if (const auto* recovery = std::get_if<wire::RecoveryRequest>(&message)) {
        // The sink belongs to the current connection.
        if (isCurrentPeer) {
            packetSink_->requestRecovery(recovery->reason);
        }
    } else if (const auto* identity = std::get_if<wire::ClientIdentity>(&message)) {
        handleClientIdentity(*identity, peer);
    } else if (const auto* input = std::get_if<wire::InputEvent>(&message)) {
        // Input needs a begun session. With display settings on it also waits until video has been
        // opened; with them off it is accepted from the start of the session.
        if (isCurrentPeer && isClientConnected_ && (!displaySettingsOn_ || videoOpened_) &&
            onInputEvent) {
            onInputEvent(*input);
        }
    } else if (const auto* features = std::get_if<wire::ClientFeatures>(&message)) {
        // The current tablet's features were settled when its session began.
        if (!isCurrentPeer) {
            // promote() copies this into the session, so features must arrive before the identity
            // that admits the peer; later ones are ignored.
            peer->features.record(*features);
        }
    } else if (const auto* report = std::get_if<wire::DecoderReport>(&message)) {
        if (isCurrentPeer && isClientConnected_ && clientFeatures_.acceptsReport(*report)) {
            clientFeatures_.noteReported(*report);
            clientFeatures_.notePresentation(*report);
            if (onDecoderReport) {
                onDecoderReport(*report);
            }
        }
    }
    // hello, videoFrameHeader, clockSyncResponse, effectiveMode, sessionEnd: not for the host.
}

void VideoStreamServer::startIdentityWait(const PeerPointer& peer) {
    peer->cancelIdentityWait();
    // The task holds weak pointers, so it keeps neither server nor peer alive. Its handle sits in
    // the peer, whose cancelIdentityWait ends it when the identity arrives or the peer goes.
    peer->identityWait = runtime_.startTask(
        [&rt = runtime_, weak = weak_from_this(),
         weakPeer = std::weak_ptr(peer)](platform::CancellationToken token) -> QCoro::Task<void> {
            try {
                auto waiting = rt.sleep(identityWaitLimit, platform::Clock::continuous, token);
                co_await waiting;
            } catch (const platform::CancellationError&) {
                co_return;
            }
            if (token.isCancelled()) {
                co_return;
            }
            const auto self = weak.lock();
            const auto peer = weakPeer.lock();
            if (self && peer) {
                self->identityWaitEnded(peer);
            }
        });
}

void VideoStreamServer::identityWaitEnded(const PeerPointer& peer) {
    // The identity may have been accepted, or the peer closed, just as the limit passed.
    if (!isPending(peer) || peer->isClosing) {
        return;
    }
    log_.error("identity-wait timeout; dropping unauthenticated peer");
    close(peer);
}

// ---- Authorization and pairing ------------------------------------------------------------

void VideoStreamServer::handleClientIdentity(const wire::ClientIdentity& identity,
                                             const PeerPointer& peer) {
    // The current tablet has begun its session: a second identity changes nothing.
    if (!isPending(peer)) {
        return;
    }
    // Stopped before anything else: pairing opens a dialog, and the user may take longer over it
    // than the identity limit.
    peer->cancelIdentityWait();
    if (!isWellFormed(identity)) {
        log_.error("rejected malformed client identity");
        close(peer);
        return;
    }
    // The message must name the certificate that the handshake proved; unknown tablets too.
    if (!identity.clientCert || !peer->presentedCert ||
        *identity.clientCert != *peer->presentedCert) {
        // A certificate missing on either side counts as a mismatch too.
        refuse(peer, identity, ConnectionAuth::RejectReason::certMismatch);
        return;
    }
    const platform::Bytes presented = *peer->presentedCert;
    if (!trustedStore_.device(identity.deviceId)) {
        pair(identity, presented, peer);
        return;
    }
    const auto pinned = trustedStore_.pinnedCertificate(identity.deviceId);
    const auto now = runtime_.wallTime();
    // The tests go from the missing certificate to the wrong one to the expired one, so a wrong
    // certificate that has also expired is reported as certMismatch. A certificate still counts at
    // the exact moment of its end date, and one without a known end date is not tested for it.
    if (!pinned) {
        refuse(peer, identity, ConnectionAuth::RejectReason::noPinnedCredential);
    } else if (*pinned != presented) {
        refuse(peer, identity, ConnectionAuth::RejectReason::certMismatch);
    } else if (peer->presentedCertNotAfter && now > *peer->presentedCertNotAfter) {
        refuse(peer, identity, ConnectionAuth::RejectReason::expired);
    } else {
        // The stored entry (name, date, certificate) stays as it is.
        admit(peer, identity);
    }
}

void VideoStreamServer::refuse(const PeerPointer& peer, const wire::ClientIdentity& identity,
                               ConnectionAuth::RejectReason reason) {
    log_.error("refused %{public}s: %{public}s", identity.deviceName,
               ConnectionAuth::rejectReasonName(reason));
    close(peer);
    // Only a paired tablet is worth telling the user about: anyone can claim an unknown id, and
    // any name with it.
    if (!trustedStore_.device(identity.deviceId)) {
        return;
    }
    const platform::ClockTime now = runtime_.now(platform::Clock::continuous);
    // The tests run from left to right: a notice the device limiter holds back does not reach the
    // address limiter, and the limiters are asked even when no handler is set.
    if (blockedNoticeLimiter_.shouldNotify(identity.deviceId, now) &&
        noticeLimiter_.allow(peer->remoteHost, now) && onBlockedDevice) {
        onBlockedDevice(identity.deviceName);
    }
}

void VideoStreamServer::pair(const wire::ClientIdentity& identity,
                             const platform::Bytes& certificate, const PeerPointer& peer) {
    // One dialog at a time, and only so many for strangers to raise.
    if (approvalPeer_) {
        log_.error("pairing request while another is open; refusing %{public}s",
                   identity.deviceName);
        close(peer);
        return;
    }
    if (!approvalLimiter_.allow(peer->remoteHost, runtime_.now(platform::Clock::continuous))) {
        log_.error("too many pairing requests; refusing %{public}s", identity.deviceName);
        close(peer);
        return;
    }
    const PairingRequest request{identity, !trustedStore_.namesakes(identity.deviceName).empty()};
    // The dialog is modal: other main-queue work may run before it answers.
    approvalPeer_ = peer;
    // While this runs, approvalPeer_ shields the peer from makeRoomFor and turns other pairing
    // requests away. Without a handler the answer is deny.
    const PairingDecision decision =
        onApprovalRequest ? onApprovalRequest(request) : PairingDecision::deny;
    approvalPeer_ = nullptr;
    // Meanwhile its connection may have gone, been retired or the server stopped: the consent
    // was for that connection, and nothing is paired for one that is no longer waiting here.
    if (!isLive(peer)) {
        log_.info("pairing of %{public}s abandoned; its connection has gone", identity.deviceName);
        return;
    }
    if (decision == PairingDecision::deny) {
        log_.info("device denied: %{public}s", identity.deviceName);
        close(peer);
        return;
    }
    if (decision == PairingDecision::allowReplacingNamesakes) {
        // Removed before the new entry is added, since that one has the same name and would be
        // removed with them.
        const std::size_t removed = trustedStore_.removeNamesakes(identity.deviceName);
        log_.info("replacing %{public}ld earlier pairing(s) of %{public}s",
                  static_cast<long>(removed), identity.deviceName);
    }
    trustedStore_.add(TrustedDevice{identity.deviceId, identity.deviceName,
                                    ReferenceDateClock::fromSystem(runtime_.wallTime()),
                                    certificate});
    if (saveDevices_) {
        // A failed save is logged by the store; the pairing goes on.
        static_cast<void>(saveDevices_(trustedStore_.allDevices()));
    }
    admit(peer, identity);
}

void VideoStreamServer::admit(const PeerPointer& peer, const wire::ClientIdentity& identity) {
    if (!promote(peer)) {
        return;
    }
    beginSession(peer->connection, identity);
}

// Makes a waiting peer the current one, in an order that lets the owner step in: the old tablet
// goes, the state is cleared, the owner is told, and only if the newcomer still waits does it take
// the place. If it does not, the old tablet is gone all the same.
bool VideoStreamServer::promote(const PeerPointer& peer) {
    if (!isPending(peer) || peer->isClosing) {
        return false;
    }
    // current_ is emptied before the cancel, so the old connection's last state matches nobody in
    // handleConnectionState and is not reported as a transport loss.
    if (const PeerPointer previous = std::exchange(current_, nullptr)) {
        log_.info("closing the tablet's connection: replaced by a newer connection");
        previous->isClosing = true;
        previous->cancelIdentityWait();
        previous->connection->cancel();
    }
    isClientConnected_ = false;
    connectedDeviceName_.reset();
    // Makes earlier tickets stale: one issued at serial 3 no longer passes isCurrent() when the
    // serial is 4.
    ++connectionSerial_;
    // What the newcomer announced while it waited.
    clientFeatures_ = peer->features;
    videoOpened_ = false;
    packetSink_->attach(nullptr);
    // The newcomer still waits while the owner hears of the replacement, so that a stop or a
    // cancelled listener from inside the callback closes it instead of admitting it.
    if (onClientDropped) {
        onClientDropped(ClientDropCause::replaced);
    }
    if (!isPending(peer) || peer->isClosing) {
        return false;
    }
    std::erase(pending_, peer);
    current_ = peer;
    return true;
}

// ---- Sessions -------------------------------------------------------------------------------

void VideoStreamServer::beginSession(const std::shared_ptr<Connection>& connection,
                                     const wire::ClientIdentity& identity) {
    if (!current_ || current_->connection != connection) {
        return;
    }
    // Kept to tell, after the callback, whether this tablet is still the current one.
    const PeerPointer peer = current_;
    isClientConnected_ = true;
    connectedDeviceName_ = identity.deviceName;
    log_.info("client connected: %{public}s", identity.deviceName);
    clientFeatures_.isSettled = true;
    // A tablet that negotiated nothing, met by a host with display settings off, gets video at
    // once. In the other cases the owner opens it later, with the ticket from the profile.
    if (!clientFeatures_.isNegotiated() && !displaySettingsOn_) {
        packetSink_->attach(connection);
        videoOpened_ = true;
        if (onVideoOpened) {
            onVideoOpened();
        }
        if (current_ != peer || !isClientConnected_) {
            return;
        }
    }
    if (!onClientProfile) {
        return;
    }
    RotationChannel rotation = RotationChannel::open();
    // The first reason that applies wins: with display settings off, the channel of a tablet that
    // also lacks a display section is closed as helloWithoutDisplaySettings.
    if (!displaySettingsOn_) {
        rotation = RotationChannel::closed(RotationChannel::Closure::helloWithoutDisplaySettings);
    } else if (!clientFeatures_.displaySection) {
        rotation = RotationChannel::closed(RotationChannel::Closure::noDisplaySection);
    } else if (!clientFeatures_.isNegotiated()) {
        rotation = RotationChannel::closed(RotationChannel::Closure::notNegotiated);
    }
    const auto endpoint = connection->remoteEndpoint();
    const ClientProfile profile{
        .isLoopback = endpoint && endpoint->isLoopback(),
        .requestsKeyframes = clientFeatures_.requestsKeyframes,
        .decoderNegotiation = clientFeatures_.decoderNegotiation,
        .admission = AdmissionTicket{connectionSerial_},
        .deviceId = identity.deviceId,
        .tabletName = identity.deviceName,
        .displaySection = clientFeatures_.displaySection,
        .rotationChannel = rotation,
    };
    onClientProfile(profile);
}

bool VideoStreamServer::isCurrent(AdmissionTicket ticket) const {
    // The serial alone does not do: after a drop it stays the same until the next promotion, and
    // isClientConnected_ is what makes the ticket stale.
    return isClientConnected_ && ticket.connectionSerial == connectionSerial_;
}

void VideoStreamServer::drop(AdmissionTicket ticket) {
    runtime_.assertMainThread("VideoStreamServer::drop");
    // A late drop for an earlier tablet must not close the one that took its place.
    if (!isCurrent(ticket)) {
        return;
    }
    closeConnection("the host dropped its admission");
}

bool VideoStreamServer::openVideo(AdmissionTicket ticket, const wire::EffectiveMode& mode) {
    runtime_.assertMainThread("VideoStreamServer::openVideo");
    if (!isCurrent(ticket) || !current_) {
        return false;
    }
    const PeerPointer peer = current_;
    // The mode goes to the connection before the sink is attached, so every frame follows it.
    sendMode(peer, mode);
    packetSink_->attach(peer->connection);
    videoOpened_ = true;
    if (onVideoOpened) {
        onVideoOpened();
    }
    return true;
}

// Opens video with no mode ahead of it; the ticket test and the order of attach, flag and callback
// are as in openVideo.
bool VideoStreamServer::openVideoWithoutMode(AdmissionTicket ticket) {
    runtime_.assertMainThread("VideoStreamServer::openVideoWithoutMode");
    if (!isCurrent(ticket) || !current_) {
        return false;
    }
    packetSink_->attach(current_->connection);
    videoOpened_ = true;
    if (onVideoOpened) {
        onVideoOpened();
    }
    return true;
}

// Sends a mode without touching the sink or videoOpened_, so video that is open runs on and video
// that is not stays closed. A stale ticket is ignored without a word to the caller.
void VideoStreamServer::sendEffectiveMode(AdmissionTicket ticket, const wire::EffectiveMode& mode) {
    runtime_.assertMainThread("VideoStreamServer::sendEffectiveMode");
    if (!isCurrent(ticket) || !current_) {
        return;
    }
    sendMode(current_, mode);
}

void VideoStreamServer::sendMode(const PeerPointer& peer, const wire::EffectiveMode& mode) {
    // Recorded before the send, so the mode is known by the time a decoder report on it can come
    // back.
    clientFeatures_.noteIssued(mode);
    platform::Bytes bytes = wire::FrameCodec::encode(mode);
    const std::size_t size = bytes.size();
    peer->connection->send(std::move(bytes),
                           counted(peer, size,
                                   [weak = weak_from_this(), weakPeer = std::weak_ptr(peer)](
                                       std::optional<NetworkError> error) {
                                       const auto self = weak.lock();
                                       const auto peer = weakPeer.lock();
                                       // Only a failure on the current tablet matters; a replaced
                                       // one is being closed anyway. After the close,
                                       // handleConnectionState resets the session and reports
                                       // transportLost.
                                       if (!error || !self || !peer || peer != self->current_) {
                                           return;
                                       }
                                       self->log_.error("effective mode send failed: %{public}s",
                                                        error->description());
                                       self->close(peer);
                                   }));
}

// Callers that want the connection closed cancel it first. One that does not can still pass it to
// sendSessionEnd, which works on the connection it is given and not on current_.
void VideoStreamServer::dropClient() {
    runtime_.assertMainThread("VideoStreamServer::dropClient");
    if (current_) {
        current_->cancelIdentityWait();
    }
    // Forgotten, not cancelled: its later events are no longer the server's.
    current_ = nullptr;
    isClientConnected_ = false;
    connectedDeviceName_.reset();
    videoOpened_ = false;
    packetSink_->attach(nullptr);
    if (onClientDropped) {
        onClientDropped(ClientDropCause::droppedByHost);
    }
}

// Sends the notice, closes the connection after it and then runs completion. The handoff is fired
// by the send's completion, successful or not, and is also given a grace time, so a tablet that
// does not take the notice cannot hold the end back forever.
void VideoStreamServer::sendSessionEnd(wire::SessionEndReason reason, wire::HostSide side,
                                       std::shared_ptr<Connection> connection,
                                       std::function<void()> completion) {
    runtime_.assertMainThread("VideoStreamServer::sendSessionEnd");
    if (connection) {
        log_.info("ending the tablet's session (reason %{public}ld); its connection closes once "
                  "that is sent",
                  static_cast<long>(transport::rawValue(reason)));
    }
    // The captured pointer keeps the connection alive until the handoff is done, since the server
    // may already have forgotten it.
    auto handoff =
        SessionEndHandoff::make(runtime_, [connection, completion = std::move(completion)] {
            if (connection) {
                connection->cancel();
            }
            if (completion) {
                completion();
            }
        });
    // With no connection there is nothing to send or wait for; completion still runs.
    if (!connection) {
        handoff->fire();
        return;
    }
    connection->send(wire::FrameCodec::encode(wire::SessionEnd{reason, side}),
                     [handoff](std::optional<NetworkError> error) {
                         if (error) {
                             platform::Logger("VideoStreamServer")
                                 .error("session end notice failed: %{public}s",
                                        error->description());
                         }
                         handoff->fire();
                     });
    handoff->finishAfterGrace(
        [&rt = runtime_](platform::Duration duration, platform::CancellationToken token) {
            return rt.sleep(duration, platform::Clock::continuous, std::move(token));
        });
}

} // namespace orvane
