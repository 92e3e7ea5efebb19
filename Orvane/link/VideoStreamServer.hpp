#pragma once

// The Mac's end of the tablet link: a TLS listener (port 9000, advertised as "_orvane._tcp"
// under the computer's name) that admits one tablet at a time.
//
// A newly accepted connection is held as a pending newcomer: it gets the hello, its clock syncs
// are answered and its client features are recorded for it, and it has five seconds to identify
// itself. Only once it is admitted (its certificate matched the pinned one, or the user approved
// it) does it replace the current connection, and its session begins. So a peer that merely
// connects, or fails to prove who it is, never disturbs the tablet that is streaming.
//
// Several newcomers wait at once, each with its own identity wait, so that bare connections
// cannot keep a tablet out. Their number is capped: those still in their handshake overall (the
// oldest goes first), those past it per remote address and overall (the oldest of that address,
// or overall, goes first). A newcomer that has not completed TLS with a certificate never
// retires one that has, nor the one whose approval the user is being asked for.
//
// What the host queues to send on a connection is bounded: once maxQueuedBytes of its answers
// wait for the peer to read them, the server stops reading from it until half of them are gone.
//
// Strangers cannot raise notices and dialogs at will: a blocked-device notice is only given for a
// refused paired id, one approval request is open at a time (others are refused meanwhile), and
// both are limited per remote address and overall.
//
// The owner installs the callbacks after construction; each is called synchronously on the main
// thread, and an absent one is skipped (an absent approval callback denies). Everything here
// runs on the main thread.

#include "Orvane/link/BlockedNoticeLimiter.hpp"
#include "Orvane/link/ClientDropCause.hpp"
#include "Orvane/link/ClientFeatureNegotiation.hpp"
#include "Orvane/link/ClientProfile.hpp"
#include "Orvane/link/ConnectionAuth.hpp"
#include "Orvane/link/PairingRequest.hpp"
#include "Orvane/link/RequestRateLimiter.hpp"
#include "Orvane/link/RotationChannel.hpp"
#include "Orvane/link/TrustedDeviceStore.hpp"
#include "Orvane/shared/AdmissionTicket.hpp"
#include "Orvane/shared/PacketSinkAttaching.hpp"
#include "Orvane/shared/TrustedDevice.hpp"
#include "Orvane/shared/VideoAdmission.hpp"
#include "OrvaneTransport/DecoderReport.hpp"
#include "OrvaneTransport/InputEvent.hpp"
#include "OrvaneTransport/Message.hpp"
#include "OrvaneTransport/WireEnums.hpp"
#include "Platform/keychain/Keychain.hpp"
#include "Platform/network/Connection.hpp"
#include "Platform/network/ServiceAdvertiser.hpp"
#include "Platform/network/TlsIdentity.hpp"
#include "Platform/runtime/Runtime.hpp"
#include "Platform/system/ApplicationSupportFolder.hpp"
#include "Platform/system/Log.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

class VideoStreamServer final : public VideoAdmission,
                                public std::enable_shared_from_this<VideoStreamServer> {
    struct Passkey {};

public:
    using ClientProfile = orvane::ClientProfile;
    using PairingRequest = orvane::PairingRequest;
    using PairingDecision = orvane::PairingDecision;

    // Makes the TLS listener for a port and the host's identity, not yet started. May throw
    // platform::NetworkError.
    using ListenerFactory = std::function<std::shared_ptr<platform::Listener>(
        std::uint16_t port, const platform::TlsIdentity& identity)>;
    // The host's TLS identity; nothing when it cannot be made into one. May throw
    // HostIdentityError, which leaves start() unchanged.
    using IdentityProvider = std::function<std::optional<platform::TlsIdentity>()>;
    // Writes the paired tablets (oldest pairing first); false when that failed (logged by the
    // store).
    using SaveDevices = std::function<bool(const std::vector<TrustedDevice>&)>;

    static constexpr std::uint16_t standardPort = 9000;
    static constexpr std::string_view serviceType = "_orvane._tcp";
    static constexpr std::uint16_t protocolVersion = 3;
    static constexpr std::chrono::seconds identityWaitLimit{5};
    static constexpr std::chrono::seconds blockedNoticeWindow{10};
    static constexpr std::size_t receiveLimit = 65'536;
    static constexpr std::size_t maxDeviceIdLength = 200;
    static constexpr std::size_t maxDeviceNameLength = 256;
    // Newcomers still in their TLS handshake, overall.
    static constexpr std::size_t maxHandshakingNewcomers = 64;
    // Newcomers past their handshake, waiting to be admitted.
    static constexpr std::size_t maxWaitingNewcomers = 16;
    static constexpr std::size_t maxWaitingNewcomersPerAddress = 4;
    // The host's own sends (hello, answers, modes) not yet taken by a connection.
    static constexpr std::size_t maxQueuedBytes = 64 * 1024;
    // Approval requests and blocked-device notices per remote address, and overall, per window.
    static constexpr std::size_t approvalsPerAddress = 3;
    static constexpr std::size_t approvalsOverall = 6;
    static constexpr std::size_t noticesPerAddress = 3;
    static constexpr std::size_t noticesOverall = 6;
    static constexpr std::chrono::seconds strangerWindow{60};

    struct Collaborators {
        std::uint16_t port = standardPort;
        // The host negotiates each tablet's display settings (hello capability bit 9).
        bool displaySettingsOn = true;
        ListenerFactory makeListener;
        IdentityProvider hostIdentity;
        std::shared_ptr<platform::ServiceAdvertiser> advertiser;
        // Carries the video on the current connection while it is open.
        std::shared_ptr<PacketSinkAttaching> packetSink;
        // The paired tablets, loaded by the caller (with the display choices it forgets).
        TrustedDeviceStore trustedStore = TrustedDeviceStore({});
        SaveDevices saveDevices;
    };

    // The production collaborators' pieces.
    static ListenerFactory tlsListenerFactory(platform::Runtime& runtime);
    // `defaults` (which must outlive the server) learns of the host's first key and of every
    // successful save, which mark the paired tablets as never to be reset.
    static IdentityProvider keychainIdentity(std::shared_ptr<platform::Keychain> keychain,
                                             platform::UserDefaults& defaults);
    static SaveDevices savingTo(platform::ApplicationSupportFolder folder,
                                platform::UserDefaults& defaults);

    static std::shared_ptr<VideoStreamServer> make(platform::Runtime& runtime,
                                                   Collaborators collaborators);
    VideoStreamServer(Passkey, platform::Runtime& runtime, Collaborators collaborators);
    ~VideoStreamServer() override;

    VideoStreamServer(const VideoStreamServer&) = delete;
    VideoStreamServer& operator=(const VideoStreamServer&) = delete;

    // ---- Callbacks ------------------------------------------------------------------------
    // Asked synchronously about an unknown tablet; absent means deny.
    std::function<PairingDecision(const PairingRequest&)> onApprovalRequest;
    // A refused tablet's name, at most once per device id per 10 s.
    std::function<void(const std::string&)> onBlockedDevice;
    // Once per session, when it begins.
    std::function<void(const ClientProfile&)> onClientProfile;
    std::function<void(const transport::InputEvent&)> onInputEvent;
    std::function<void(const transport::DecoderReport&)> onDecoderReport;
    // The session state was reset.
    std::function<void(ClientDropCause)> onClientDropped;
    std::function<void()> onVideoOpened;
    // Bytes arrived from the connected tablet's session (before they are decoded): the tablet
    // is still there.
    std::function<void()> onTraffic;

    // ---- Operations -----------------------------------------------------------------------
    // Builds, starts and advertises the listener; nothing when one exists. Throws
    // HostIdentityError, or TransportError (transportFailed) when the identity cannot be used or
    // the port cannot be bound; the listener then stays absent and nothing is advertised.
    void start();
    // Cancels the current connection and a waiting newcomer, drops the client (reporting
    // droppedByHost even when none was connected) and cancels the listener.
    void stop();
    // Cancels and forgets the listener, withdraws the advertised service and cancels a waiting
    // newcomer; the current connection stays (the session-end path sends its notice first).
    void cancelListener();

    // Forgets the current connection without cancelling it (callers cancel it first when they
    // want it closed) and resets the session; reports droppedByHost.
    void dropClient();
    // Cancels the current connection, if any, logging `cause`, then drops the client as above.
    void closeConnection(std::string_view cause);
    // Tells the tablet on `connection` that the session ends, then cancels the connection and
    // calls `completion` once, when the send completes or 0.3 s after it was handed over,
    // whichever comes first.
    void sendSessionEnd(transport::SessionEndReason reason, transport::HostSide side,
                        std::shared_ptr<platform::Connection> connection,
                        std::function<void()> completion);

    // VideoAdmission.
    bool isCurrent(AdmissionTicket ticket) const override;
    void drop(AdmissionTicket ticket) override;
    bool openVideo(AdmissionTicket ticket, const transport::EffectiveMode& mode) override;
    bool openVideoWithoutMode(AdmissionTicket ticket) override;
    void sendEffectiveMode(AdmissionTicket ticket, const transport::EffectiveMode& mode) override;

    // ---- Properties -------------------------------------------------------------------------
    std::uint16_t port() const { return port_; }
    bool displaySettingsOn() const { return displaySettingsOn_; }
    bool isClientConnected() const { return isClientConnected_; }
    // Raised each time a newcomer is admitted; a ticket carries it.
    std::uint64_t connectionSerial() const { return connectionSerial_; }
    // The admitted tablet's connection; absent when none.
    std::shared_ptr<platform::Connection> connection() const;
    // The newest newcomer waiting to be admitted; absent when none.
    std::shared_ptr<platform::Connection> pendingConnection() const;
    // Every newcomer waiting to be admitted, oldest first.
    std::vector<std::shared_ptr<platform::Connection>> pendingConnections() const;
    const std::shared_ptr<platform::Listener>& listener() const { return listener_; }
    // The listener's state; absent when there is no listener (what the USB status reads).
    std::optional<platform::ListenerState> listenerState() const;
    const std::optional<std::string>& connectedDeviceName() const { return connectedDeviceName_; }
    const ClientFeatureNegotiation& clientFeatures() const { return clientFeatures_; }
    bool videoOpened() const { return videoOpened_; }
    const std::shared_ptr<PacketSinkAttaching>& packetSink() const { return packetSink_; }
    TrustedDeviceStore& trustedStore() { return trustedStore_; }
    const TrustedDeviceStore& trustedStore() const { return trustedStore_; }
    const BlockedNoticeLimiter& blockedNoticeLimiter() const { return blockedNoticeLimiter_; }

    // The hello's capability bits: bits 0 to 8, and bit 9 with display settings on.
    static std::uint32_t helloCapabilities(bool displaySettingsOn);
    // Device id of 1 to 200 and name of 1 to 256 characters (grapheme clusters).
    static bool isWellFormed(const transport::ClientIdentity& identity);

private:
    struct Peer;
    using PeerPointer = std::shared_ptr<Peer>;

    void handleNewConnection(const std::shared_ptr<platform::Listener>& from,
                             std::shared_ptr<platform::Connection> connection);
    void handleConnectionState(const std::shared_ptr<platform::Connection>& connection,
                               platform::ConnectionState state,
                               const std::optional<platform::NetworkError>& error);
    void sendHello(const PeerPointer& peer);
    void handleHelloSent(const PeerPointer& peer,
                         const std::optional<platform::NetworkError>& error);
    void armReceive(const PeerPointer& peer);
    // Counts `size` bytes as queued on the peer until `then` would run.
    platform::Connection::SendCompletion counted(const PeerPointer& peer, std::size_t size,
                                                 platform::Connection::SendCompletion then);
    void resumeReadingIfDrained(const PeerPointer& peer);
    void handleReceiveCompletion(const PeerPointer& peer, std::optional<platform::Bytes> content,
                                 bool isComplete,
                                 const std::optional<platform::NetworkError>& error);
    void handleReceived(std::uint64_t receiveMicros, const PeerPointer& peer);
    void dispatch(const transport::Message& message, std::uint64_t receiveMicros,
                  const PeerPointer& peer);
    void startIdentityWait(const PeerPointer& peer);
    void identityWaitEnded(const PeerPointer& peer);

    void handleClientIdentity(const transport::ClientIdentity& identity, const PeerPointer& peer);
    void refuse(const PeerPointer& peer, const transport::ClientIdentity& identity,
                ConnectionAuth::RejectReason reason);
    void pair(const transport::ClientIdentity& identity, const platform::Bytes& certificate,
              const PeerPointer& peer);
    void admit(const PeerPointer& peer, const transport::ClientIdentity& identity);
    bool promote(const PeerPointer& peer);
    void beginSession(const std::shared_ptr<platform::Connection>& connection,
                      const transport::ClientIdentity& identity);
    void sendMode(const PeerPointer& peer, const transport::EffectiveMode& mode);
    void resetAfterTransportLoss();

    // Whether the peer is the current connection or a waiting newcomer, and still open.
    bool isLive(const PeerPointer& peer) const;
    bool isPending(const PeerPointer& peer) const;
    // The server closes the peer's connection; its later state tells the rest.
    void close(const PeerPointer& peer);
    // Closes a waiting newcomer without a trace in the session; the log tells why.
    void retire(const PeerPointer& peer, std::string_view cause);
    void retirePending(std::string_view cause);
    // Keeps the newcomers past their handshake within their caps once `newcomer` joins them;
    // false when the newcomer itself had to go.
    bool makeRoomFor(const PeerPointer& newcomer);

    platform::Runtime& runtime_;
    platform::Logger log_{"VideoStreamServer"};
    std::uint16_t port_;
    bool displaySettingsOn_;
    ListenerFactory makeListener_;
    IdentityProvider hostIdentity_;
    std::shared_ptr<platform::ServiceAdvertiser> advertiser_;
    std::shared_ptr<PacketSinkAttaching> packetSink_;
    TrustedDeviceStore trustedStore_;
    SaveDevices saveDevices_;

    std::shared_ptr<platform::Listener> listener_;
    PeerPointer current_;
    // Oldest first.
    std::vector<PeerPointer> pending_;
    // The newcomer whose approval the user is being asked for.
    PeerPointer approvalPeer_;
    bool isClientConnected_ = false;
    std::optional<std::string> connectedDeviceName_;
    ClientFeatureNegotiation clientFeatures_;
    bool videoOpened_ = false;
    std::uint64_t connectionSerial_ = 0;
    BlockedNoticeLimiter blockedNoticeLimiter_;
    RequestRateLimiter approvalLimiter_{approvalsPerAddress, approvalsOverall, strangerWindow};
    RequestRateLimiter noticeLimiter_{noticesPerAddress, noticesOverall, strangerWindow};
};

} // namespace orvane
