// The stream server against peers that do not play along: floods of bare connections, peers
// that never read what they ask for, strangers raising notices and dialogs. On virtual time with
// the in-memory twin, so each flood is exact and instant; the TLS side is in tests/e2e.

#include "Platform/runtime/QtRuntime.hpp"
#include "tests/Orvane/link/StreamServerHarness.hpp"
#include "tests/support/QtTestSupport.hpp"

#include <QCoreApplication>
#include <gmock/gmock.h>

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
using platform::ConnectionState;
using platform::Endpoint;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

Endpoint from(std::string host) {
    return Endpoint{Endpoint::HostKind::ipv4, std::move(host), 50000};
}

class HostilePeersTest : public StreamServerHarness {
protected:
    // A connection that never finishes its TLS handshake.
    std::shared_ptr<MemoryConnection> bare(Endpoint remote = from("192.168.1.66")) {
        auto connection = MemoryConnection::make(runtime, std::move(remote));
        EXPECT_TRUE(listeners.back()->accept(connection));
        runtime.runUntilIdle();
        return connection;
    }

    // Bytes handed to the connection whose sends have not completed: what the host holds for it.
    static std::size_t queuedBytes(const MemoryConnection& connection) {
        std::size_t total = 0;
        for (const auto& send : connection.sends()) {
            total += send.completed ? 0 : send.bytes.size();
        }
        return total;
    }

    static std::size_t count(const std::vector<std::shared_ptr<MemoryConnection>>& connections,
                             bool cancelled) {
        return static_cast<std::size_t>(
            std::count_if(connections.begin(), connections.end(),
                          [&](const auto& each) { return each->isCancelled() == cancelled; }));
    }
};

TEST_F(HostilePeersTest, HandshakingConnectionsAreCappedAndNeverRetireOneThatFinishedIt) {
    makeAndStart(pairedWith({pairedDevice("a", "Tablet a", certificateA)}));
    auto tablet = connect(certificateA);
    std::vector<std::shared_ptr<MemoryConnection>> flood;
    for (std::size_t i = 0; i < VideoStreamServer::maxHandshakingNewcomers + 10; ++i) {
        flood.push_back(bare());
    }
    // The oldest bare ones went; the tablet past its handshake stays.
    EXPECT_EQ(count(flood, true), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_TRUE(flood[i]->isCancelled()) << i;
    }
    EXPECT_FALSE(tablet->isCancelled());
    EXPECT_EQ(server->pendingConnections().size(), VideoStreamServer::maxHandshakingNewcomers + 1);
    deliver(tablet, {identity("a", "Tablet a", certificateA)});
    EXPECT_EQ(server->connection(), tablet);
}

TEST_F(HostilePeersTest, NewcomersPastTheirHandshakeAreCappedPerAddressAndOverall) {
    makeAndStart();
    std::vector<std::shared_ptr<MemoryConnection>> one;
    for (std::size_t i = 0; i <= VideoStreamServer::maxWaitingNewcomersPerAddress; ++i) {
        one.push_back(connect(certificateB, std::nullopt, from("10.0.0.1")));
    }
    // The oldest of that address made room.
    EXPECT_TRUE(one.front()->isCancelled());
    EXPECT_EQ(count(one, false), VideoStreamServer::maxWaitingNewcomersPerAddress);

    std::vector<std::shared_ptr<MemoryConnection>> others;
    const std::size_t room =
        VideoStreamServer::maxWaitingNewcomers - VideoStreamServer::maxWaitingNewcomersPerAddress;
    for (std::size_t i = 0; i < room; ++i) {
        others.push_back(connect(certificateB, std::nullopt, from("10.0.1." + std::to_string(i))));
    }
    EXPECT_EQ(count(others, true), 0u);
    EXPECT_EQ(count(one, false), VideoStreamServer::maxWaitingNewcomersPerAddress);
    // Past the overall cap the oldest of all goes, whatever its address.
    auto last = connect(certificateB, std::nullopt, from("10.0.2.1"));
    EXPECT_FALSE(last->isCancelled());
    EXPECT_TRUE(one[1]->isCancelled());
    EXPECT_EQ(server->pendingConnections().size(), VideoStreamServer::maxWaitingNewcomers);
}

// A tablet whose identity takes a while (Wi-Fi, an app starting) gets in while bare connections
// arrive five hundred a second, and its session is not disturbed by them afterwards.
TEST_F(HostilePeersTest, ThePairedTabletIsAdmittedWhileBareConnectionsChurn) {
    makeAndStart(pairedWith({pairedDevice("a", "Tablet a", certificateA)}));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto tablet = connect(certificateA, std::nullopt, from("192.168.1.20"));
        std::vector<std::shared_ptr<MemoryConnection>> churn;
        for (int i = 0; i < 100; ++i) {
            churn.push_back(bare(from("192.168.1.66")));
            if (i % 3 == 0) {
                churn.back()->setState(ConnectionState::failed);
            }
            runtime.advance(2ms);
        }
        deliver(tablet, {identity("a", "Tablet a", certificateA)});
        EXPECT_EQ(server->connection(), tablet);
        EXPECT_TRUE(server->isClientConnected());
        EXPECT_EQ(server->connectionSerial(), static_cast<std::uint64_t>(round + 1));
        for (int i = 0; i < 100; ++i) {
            bare();
        }
        EXPECT_FALSE(tablet->isCancelled());
    }
}

// Clock syncs are answered at once; a peer that sends them and never reads the answers is not
// read from either, so what the host holds for it stays bounded, paired tablet or stranger.
TEST_F(HostilePeersTest, APeerThatDoesNotReadItsAnswersIsNotReadEither) {
    for (const bool paired : {true, false}) {
        SCOPED_TRACE(paired);
        makeAndStart(pairedWith({pairedDevice("a", "Tablet a", certificateA)}));
        auto peer = paired ? arrive("a", certificateA) : connect(certificateB);
        Bytes chunk;
        std::size_t requests = 0;
        while (chunk.size() < VideoStreamServer::receiveLimit - 16) {
            const Bytes one = frame(wire::ClockSyncRequest{requests++});
            chunk.insert(chunk.end(), one.begin(), one.end());
        }
        const std::size_t responseSize = frame(wire::ClockSyncResponse{0, 0, 0}).size();
        for (int i = 0; i < 12; ++i) {
            peer->deliver(chunk);
            runtime.runUntilIdle();
            ASSERT_LE(queuedBytes(*peer), VideoStreamServer::maxQueuedBytes + responseSize);
        }
        EXPECT_EQ(peer->armedReceiveCount(), 0u);
        EXPECT_FALSE(peer->isCancelled());

        // Once the peer reads, every request is answered, in order.
        while (peer->completeAllSends() > 0) {
            runtime.runUntilIdle();
        }
        const auto answers = sentOf<wire::ClockSyncResponse>(*peer);
        ASSERT_EQ(answers.size(), 12 * requests);
        EXPECT_EQ(answers.back().originClientMicros, requests - 1);
        EXPECT_EQ(peer->armedReceiveCount(), 1u);
    }
}

TEST_F(HostilePeersTest, BlockedNoticesOnlyForPairedIdsAndLimitedPerAddressAndOverall) {
    std::vector<TrustedDevice> paired;
    for (int i = 0; i < 12; ++i) {
        paired.push_back(pairedDevice("p" + std::to_string(i), "Tablet", certificateA));
    }
    makeAndStart(pairedWith(paired));
    // Paired ids pin certificate A; each refusal here presents B.
    const auto refused = [&](const std::string& id, const std::string& name,
                             const std::string& address, const Bytes& named = certificateB) {
        auto connection = connect(certificateB, std::nullopt, from(address));
        deliver(connection, {identity(id, name, named)});
        EXPECT_TRUE(connection->isCancelled());
    };
    // Strangers claiming ids nobody paired, with names of their choosing: no notice.
    for (int i = 0; i < 20; ++i) {
        refused("stranger" + std::to_string(i), "Click here", "10.0.0.1", certificateC);
    }
    EXPECT_THAT(takeEvents(), IsEmpty());

    // Paired ids, each refused once: a few per address, a few more overall.
    int next = 0;
    for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
        for (int i = 0; i < 4; ++i) {
            refused("p" + std::to_string(next++), "Tablet", address);
        }
    }
    EXPECT_EQ(takeEvents().size(), VideoStreamServer::noticesOverall);
    // Later on the limits allow more.
    runtime.advance(VideoStreamServer::strangerWindow);
    refused("p0", "Tablet", "10.0.0.4");
    EXPECT_THAT(takeEvents(), ElementsAre("blocked:Tablet"));
}

TEST_F(HostilePeersTest, ApprovalRequestsAreLimitedPerAddressAndOverall) {
    makeAndStart();
    const auto ask = [&](const std::string& id, const std::string& address) {
        auto connection = connect(certificateB, std::nullopt, from(address));
        deliver(connection, {identity(id, "Stranger " + id, certificateB)});
        EXPECT_TRUE(connection->isCancelled());
    };
    for (std::size_t i = 0; i <= VideoStreamServer::approvalsPerAddress; ++i) {
        ask("a" + std::to_string(i), "10.0.0.1");
    }
    EXPECT_EQ(approvalRequests.size(), VideoStreamServer::approvalsPerAddress);
    EXPECT_THAT(logLines(), Contains("too many pairing requests; refusing Stranger a3"));
    for (int i = 0; i < 10; ++i) {
        ask("b" + std::to_string(i), "10.0.1." + std::to_string(i));
    }
    EXPECT_EQ(approvalRequests.size(), VideoStreamServer::approvalsOverall);
    runtime.advance(VideoStreamServer::strangerWindow);
    ask("c", "10.0.0.1");
    EXPECT_EQ(approvalRequests.size(), VideoStreamServer::approvalsOverall + 1);
}

// The user's answer is for the connection that asked: when it is no longer waiting here once
// the dialog returns, nothing is paired and no session begins; and the dialog hears at once,
// once, that its connection has gone.
TEST_F(HostilePeersTest, ThePairingGoesOnOnlyForAConnectionStillWaiting) {
    const std::vector<std::pair<const char*, std::function<void()>>> meanwhile{
        {"listener cancelled", [this] { server->cancelListener(); }},
        {"server stopped", [this] { server->stop(); }},
    };
    for (const auto& [name, action] : meanwhile) {
        SCOPED_TRACE(name);
        saves.clear();
        makeAndStart();
        auto connection = connect(certificateB);
        int withdrawn = 0;
        server->onApprovalWithdrawn = [&] { ++withdrawn; };
        server->onApprovalRequest = [&, action = action](const PairingRequest&) {
            action();
            EXPECT_EQ(withdrawn, 1);
            // Whatever else happens before the answer, it is told once.
            server->stop();
            return PairingDecision::allow;
        };
        deliver(connection, {identity("x", "Stranger", certificateB)});
        EXPECT_EQ(withdrawn, 1);
        EXPECT_FALSE(server->trustedStore().device("x").has_value());
        EXPECT_THAT(saves, IsEmpty());
        EXPECT_FALSE(server->isClientConnected());
        EXPECT_THAT(logLines(), Contains("pairing of Stranger abandoned; its connection has gone"));
    }
}

// The dialog is modal: the main queue runs while it is open, and other strangers may ask.
TEST(HostilePeersModalDialog, OneApprovalRequestAtATimeAndNoneForAConnectionThatWent) {
    testsupport::testApplication();
    platform::QtRuntime runtime;
    platform::LogCapture log;
    auto listener = platform::MemoryListener::make(runtime);
    VideoStreamServer::Collaborators collaborators;
    collaborators.makeListener = [&](std::uint16_t, const platform::TlsIdentity&) {
        return listener;
    };
    collaborators.hostIdentity = [] {
        return std::optional(platform::TlsIdentity{Bytes{1}, Bytes{2}});
    };
    collaborators.packetSink = std::make_shared<RecordingSink>();
    auto server = VideoStreamServer::make(runtime, std::move(collaborators));
    server->start();
    const auto connectWith = [&](const Bytes& certificate, std::string address) {
        auto connection = MemoryConnection::make(runtime, from(std::move(address)));
        listener->accept(connection);
        EXPECT_TRUE(testsupport::runUntil([&] { return connection->isStarted(); }));
        connection->setPeerCertificate(platform::PeerCertificate{certificate, std::nullopt});
        connection->setState(ConnectionState::ready);
        EXPECT_TRUE(testsupport::runUntil([&] { return connection->sendCount() == 1; }));
        connection->completeAllSends();
        EXPECT_TRUE(testsupport::runUntil([&] { return connection->armedReceiveCount() == 1; }));
        return connection;
    };

    auto first = connectWith(certificateA, "10.0.0.1");
    std::shared_ptr<MemoryConnection> second;
    int asked = 0;
    int withdrawn = 0;
    server->onApprovalWithdrawn = [&] { ++withdrawn; };
    server->onApprovalRequest = [&](const PairingRequest&) {
        ++asked;
        // While the dialog is open another stranger asks, and the first one goes away: the
        // dialog hears of that, and only of that.
        second = connectWith(certificateB, "10.0.0.2");
        second->deliver(frame(identity("y", "Second", certificateB)));
        EXPECT_TRUE(testsupport::runUntil([&] { return second->isCancelled(); }));
        EXPECT_EQ(withdrawn, 0);
        first->setState(ConnectionState::failed);
        EXPECT_TRUE(testsupport::runUntil([&] { return server->pendingConnections().empty(); }));
        EXPECT_EQ(withdrawn, 1);
        return PairingDecision::allow;
    };
    first->deliver(frame(identity("x", "First", certificateA)));
    ASSERT_TRUE(testsupport::runUntil([&] { return asked == 1 && second != nullptr; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(server->trustedStore().device("x").has_value());
    EXPECT_FALSE(server->trustedStore().device("y").has_value());
    EXPECT_FALSE(server->isClientConnected());
    const auto lines = log.messages("VideoStreamServer");
    EXPECT_THAT(lines, Contains("pairing request while another is open; refusing Second"));
    EXPECT_THAT(lines, Contains("pairing of First abandoned; its connection has gone"));
    server->stop();
    server.reset();
    QCoreApplication::processEvents();
}

} // namespace
} // namespace orvane::testing
