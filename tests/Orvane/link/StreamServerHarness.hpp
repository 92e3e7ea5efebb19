/*
 * Wires a VideoStreamServer to fakes and keeps what comes out of it in plain vectors. A fixture
 * calls make or makeAndStart, whose lambdas read the fixture's fields when they run, so an error
 * or a decision set later still takes effect. connect then takes a connection through accept,
 * certificate, ready and its first send, and deliver feeds it encoded frames. Both end by running
 * the runtime until idle, so results can be checked right after the call. Callbacks for approvals,
 * blocks, profiles, drops and video share the events list as short strings, which shows their
 * order among each other.
 */
#pragma once

// The stream server on virtual time with in-memory listeners and connections: the test plays
// the tablets and reads what the server sent and reported.

#include "Orvane/link/HostIdentityError.hpp"
#include "Orvane/link/VideoStreamServer.hpp"
#include "OrvaneTransport/FrameCodec.hpp"
#include "Platform/network/MemoryConnection.hpp"
#include "Platform/network/MemoryListener.hpp"
#include "Platform/network/RecordingServiceAdvertiser.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"
#include "Platform/system/Log.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace orvane::testing {

namespace wire = transport;
using platform::Bytes;
using platform::MemoryConnection;

// The packet sink as the server drives it: attachments (empty for a detach) and recoveries.
class RecordingSink final : public PacketSinkAttaching {
public:
    void attach(std::shared_ptr<platform::Connection> connection) override {
        attachments.push_back(std::move(connection));
    }
    void requestRecovery(wire::RecoveryReason reason) override { recoveries.push_back(reason); }

    // Null both before the first attach and after a detach; the size of attachments tells the two
    // apart.
    std::shared_ptr<platform::Connection> attached() const {
        return attachments.empty() ? nullptr : attachments.back();
    }

    std::vector<std::shared_ptr<platform::Connection>> attachments;
    std::vector<wire::RecoveryReason> recoveries;
};

// Same length and same first three bytes: only the last byte tells these apart, so a match has to
// compare the whole content.
inline const Bytes certificateA{0x30, 0x82, 0x01, 0xAA};
inline const Bytes certificateB{0x30, 0x82, 0x01, 0xBB};
inline const Bytes certificateC{0x30, 0x82, 0x01, 0xCC};

inline Bytes frame(const wire::Message& message) {
    return wire::FrameCodec::encode(message);
}

// Joins the encoded messages with nothing between them, so one received chunk can carry several
// frames that the receiver has to split. An empty list gives an empty buffer.
inline Bytes frames(const std::vector<wire::Message>& messages) {
    Bytes bytes;
    for (const auto& message : messages) {
        const Bytes one = frame(message);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    return bytes;
}

// The certificate here is the one the message names. The one the connection presents is set in
// connect, so a test can make the two differ.
inline wire::ClientIdentity identity(std::string id, std::string name,
                                     std::optional<Bytes> certificate) {
    return wire::ClientIdentity{std::move(id), std::move(name), std::move(certificate)};
}

// The fixed default gives devices equal pairing times; pass pairedAt where order by age matters.
inline TrustedDevice pairedDevice(std::string id, std::string name, std::optional<Bytes> cert,
                                  double pairedAt = 100) {
    return TrustedDevice{std::move(id), std::move(name), referenceDate(pairedAt), std::move(cert)};
}

// Features of a tablet that reports one H.264 decoder and its panel.
inline wire::ClientFeatures negotiatedFeatures(std::uint32_t extraFlags = 0x19) {
    wire::ClientFeatures features;
    // The two named flags go with the two sections filled in below. extraFlags can add bits to
    // them but not clear them.
    features.flags = wire::WireFormat::featureDecoderCapabilities |
                     wire::WireFormat::featureDisplaySection | extraFlags;
    wire::DecoderComponentCapability component;
    component.codec = 1;
    component.maxBitrateBps = 20'000'000;
    component.profiles = {{100, 51, 0x00FF}};
    features.decoderCapabilities = wire::DecoderCapabilities{1, 0, {component}};
    features.display = wire::DisplaySection{2560, 1600, 2500, 1560, {0x00FF}};
    return features;
}

// A non-zero terminal turns the codec to 0 and the component to unspecifiedComponentIndex, while
// the other fields keep their values. With terminal 0 the mode agrees with the decoder in
// negotiatedFeatures: codec 1, profile 100, level 51, component 0 of its list.
inline wire::EffectiveMode modeFor(std::uint32_t token, std::uint16_t episode,
                                   std::uint16_t attempt, std::uint8_t terminal = 0) {
    wire::EffectiveMode mode;
    mode.sessionToken = token;
    mode.episode = episode;
    mode.attempt = attempt;
    mode.codec = terminal ? 0 : 1;
    mode.profile = 100;
    mode.level = 51;
    mode.ladderIndex = 5;
    mode.frameRate = 60;
    mode.componentIndex = terminal ? wire::WireFormat::unspecifiedComponentIndex : 0;
    mode.terminal = terminal;
    return mode;
}

// Every message the server handed to a connection, in order (each send is one frame).
inline std::vector<wire::Message> sentMessages(const MemoryConnection& connection) {
    std::vector<wire::Message> messages;
    for (const auto& send : connection.sends()) {
        // Takes the one message decode returns, so a second frame in the same send would be
        // missed.
        messages.push_back(wire::FrameCodec::decode(send.bytes, 0).message);
    }
    return messages;
}

// Keeps the messages of one type in send order and passes over the rest. Completed sends count as
// well, so answers can still be read after completeAllSends.
template <class T> std::vector<T> sentOf(const MemoryConnection& connection) {
    std::vector<T> found;
    for (const auto& message : sentMessages(connection)) {
        if (const auto* value = std::get_if<T>(&message)) {
            found.push_back(*value);
        }
    }
    return found;
}

// What make has to know before the server exists. The defaults give a server with nobody paired,
// display settings on and no display choices to forget.
struct ServerSetup {
    bool displaySettingsOn = true;
    std::vector<TrustedDevice> paired;
    std::shared_ptr<TabletChoicesForgetting> choices;
};

inline ServerSetup pairedWith(std::vector<TrustedDevice> paired, bool displaySettingsOn = true,
                              std::shared_ptr<TabletChoicesForgetting> choices = nullptr) {
    ServerSetup setup;
    setup.displaySettingsOn = displaySettingsOn;
    setup.paired = std::move(paired);
    setup.choices = std::move(choices);
    return setup;
}

class StreamServerHarness : public ::testing::Test {
public:
    using Setup = ServerSetup;

    // Builds the server without starting it, so a test can replace a callback before start. A
    // second call replaces the server but keeps the recorded vectors, so a test that loops has to
    // clear those it compares.
    void make(Setup setup) {
        VideoStreamServer::Collaborators collaborators;
        collaborators.displaySettingsOn = setup.displaySettingsOn;
        collaborators.makeListener =
            [this](std::uint16_t port,
                   const platform::TlsIdentity& id) -> std::shared_ptr<platform::Listener> {
            // Recorded ahead of the error check, so a request that ends in a throw is listed too.
            listenerRequests.emplace_back(port, id.certificateDer);
            if (listenerFactoryError) {
                throw *listenerFactoryError;
            }
            auto listener = platform::MemoryListener::make(runtime, port);
            // listenerFactoryError makes the request itself throw, while bindError lets the
            // listener be made and fails its next start. Such a listener is still added to
            // listeners.
            if (bindError) {
                listener->failNextStart(*bindError);
            }
            listeners.push_back(listener);
            return listener;
        };
        collaborators.hostIdentity = [this]() -> std::optional<platform::TlsIdentity> {
            // There are three outcomes: a throw, no identity once a test has emptied hostIdentity,
            // or the identity.
            if (identityError) {
                throw *identityError;
            }
            return hostIdentity;
        };
        collaborators.advertiser = advertiser;
        collaborators.packetSink = sink;
        collaborators.trustedStore = TrustedDeviceStore(setup.paired, setup.choices);
        // Keeps the full list of each save and reports success; nothing goes to disk.
        collaborators.saveDevices = [this](const std::vector<TrustedDevice>& devices) {
            saves.push_back(devices);
            return true;
        };
        server = VideoStreamServer::make(runtime, std::move(collaborators));
        // Answers at once with decision as it stands at that moment, which is deny unless the test
        // changes it.
        server->onApprovalRequest = [this](const PairingRequest& request) {
            approvalRequests.push_back(request);
            events.push_back("approval:" + request.identity.deviceName);
            return decision;
        };
        server->onBlockedDevice = [this](const std::string& name) {
            events.push_back("blocked:" + name);
        };
        server->onClientProfile = [this](const ClientProfile& profile) {
            profiles.push_back(profile);
            events.push_back("profile:" + profile.deviceId);
        };
        server->onInputEvent = [this](const wire::InputEvent& event) { inputs.push_back(event); };
        server->onDecoderReport = [this](const wire::DecoderReport& report) {
            reports.push_back(report);
        };
        server->onClientDropped = [this](ClientDropCause cause) {
            // The value of cause is the index, so these names have to stay in the order of
            // ClientDropCause, one for each value.
            const char* names[] = {"transportLost", "replaced", "droppedByHost"};
            events.push_back(std::string("dropped:") + names[static_cast<int>(cause)]);
        };
        server->onVideoOpened = [this] { events.push_back("video"); };
    }

    // connect uses the newest entry of listeners, so the server has to have asked for a listener
    // before the first connection is made.
    void makeAndStart(Setup setup = {}) {
        make(std::move(setup));
        server->start();
        runtime.runUntilIdle();
    }

    // A tablet that connects, finishes its handshake with `certificate` and gets the hello.
    std::shared_ptr<MemoryConnection>
    connect(std::optional<Bytes> certificate = certificateA,
            std::optional<std::chrono::system_clock::time_point> notAfter = std::nullopt,
            std::optional<platform::Endpoint> remote = MemoryConnection::defaultRemoteEndpoint()) {
        auto connection = MemoryConnection::make(runtime, std::move(remote));
        EXPECT_TRUE(listeners.back()->accept(connection));
        runtime.runUntilIdle();
        // Set before ready, so the certificate is already there when the server learns that the
        // handshake is done. Passing nullopt gives a peer that becomes ready without one.
        if (certificate) {
            connection->setPeerCertificate(platform::PeerCertificate{*certificate, notAfter});
        }
        connection->setState(platform::ConnectionState::ready);
        runtime.runUntilIdle();
        // A send stays open until the test completes it. Only what was sent up to here is
        // completed; later answers are left to the test.
        connection->completeAllSends(); // the hello
        runtime.runUntilIdle();
        return connection;
    }

    // The messages arrive as a single chunk, and the sends they cause stay open until
    // completeAllSends.
    void deliver(const std::shared_ptr<MemoryConnection>& connection,
                 const std::vector<wire::Message>& messages) {
        connection->deliver(frames(messages));
        runtime.runUntilIdle();
    }

    // A paired tablet's whole arrival: connect, features, identity.
    std::shared_ptr<MemoryConnection>
    arrive(const std::string& id, const Bytes& certificate,
           std::optional<wire::ClientFeatures> features = std::nullopt) {
        // The certificate is both presented and named in the identity, and the name comes from the
        // id: "a" gives "Tablet a". For a paired tablet, id and certificate have to match an entry
        // given to make.
        auto connection = connect(certificate);
        std::vector<wire::Message> messages;
        if (features) {
            // Features go ahead of the identity, so the server meets them first in the chunk.
            messages.emplace_back(*features);
        }
        messages.emplace_back(identity(id, "Tablet " + id, certificate));
        deliver(connection, messages);
        return connection;
    }

    // Leaves the list empty, so the next call reports only what happened since.
    std::vector<std::string> takeEvents() { return std::exchange(events, {}); }
    std::vector<std::string> logLines() {
        // The lines are taken before the log is cleared, so a test with two checks on the same
        // lines has to keep the result.
        auto lines = log.messages("VideoStreamServer");
        log.clear();
        return lines;
    }

    // Built from the serial at the time of the call; a ticket kept across a new session still
    // carries the old number.
    AdmissionTicket ticket() const { return AdmissionTicket{server->connectionSerial()}; }

    // Declared first and so destroyed last, because the listeners and the server are made with it.
    platform::VirtualRuntime runtime;
    platform::LogCapture log;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<platform::RecordingServiceAdvertiser> advertiser =
        std::make_shared<platform::RecordingServiceAdvertiser>();
    std::vector<std::shared_ptr<platform::MemoryListener>> listeners;
    std::vector<std::pair<std::uint16_t, Bytes>> listenerRequests;
    std::optional<platform::TlsIdentity> hostIdentity =
        platform::TlsIdentity{Bytes{0x30, 0x01}, Bytes{0x30, 0x02}};
    // Failures to inject; an empty value lets that step succeed. They are read at each attempt, so
    // setting one and clearing it again makes the step fail and then work.
    std::optional<HostIdentityError> identityError;
    std::optional<platform::NetworkError> listenerFactoryError;
    std::optional<platform::NetworkError> bindError;
    std::vector<std::vector<TrustedDevice>> saves;
    PairingDecision decision = PairingDecision::deny;
    std::vector<PairingRequest> approvalRequests;
    std::vector<ClientProfile> profiles;
    std::vector<wire::InputEvent> inputs;
    std::vector<wire::DecoderReport> reports;
    std::vector<std::string> events;
    // Declared last, so this reference is released before the vectors and the runtime that the
    // server's callbacks reach through the fixture.
    std::shared_ptr<VideoStreamServer> server;
};

} // namespace orvane::testing
