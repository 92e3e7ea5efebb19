#include "Platform/network/TlsConnection.hpp"

#include "Platform/network/TlsChannel.hpp"
#include "Platform/network/TlsListener.hpp"
#include "Platform/runtime/QtRuntime.hpp"
#include "tests/support/QtTestSupport.hpp"
#include "tests/support/TlsTestSupport.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <optional>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;
using testing::makeTestIdentity;
using testing::runFor;
using testing::runUntil;
using testing::SilentPeer;
using testing::TlsTestClient;

struct SeenState {
    ConnectionState state;
    std::optional<NetworkError> error;
    bool onMainThread = false;
};

// A listener on a free port that keeps every connection it is handed, and the states each one
// reports, as the stream server would.
class TlsListenerTest : public ::testing::Test, private testsupport::WithApplication {
protected:
    void listen(TlsListener::Options options = {}) {
        listener = std::make_unique<TlsListener>(runtime, 0, makeTestIdentity("host"), options);
        listener->setNewConnectionHandler([this](std::shared_ptr<Connection> connection) {
            const std::size_t index = connections.size();
            connections.push_back(connection);
            states.emplace_back();
            connection->setStateHandler(
                [this, index](ConnectionState state, std::optional<NetworkError> error) {
                    states[index].push_back({state, std::move(error), runtime.isMainThread()});
                });
            if (startOnAccept) {
                connection->start();
            }
        });
        ASSERT_EQ(listener->start(), std::nullopt);
        ASSERT_NE(listener->port(), 0);
    }

    // A new listener, kernel TLS allowed or not, with no connections seen yet.
    void listenAfresh(bool kernelTls) {
        states.clear();
        connections.clear();
        TlsListener::Options options;
        options.kernelTls = kernelTls;
        listen(options);
    }

    int exhaustDescriptorsAndRecover();

    bool reached(std::size_t index, ConnectionState state) {
        return runUntil([&] {
            if (index >= states.size()) {
                return false;
            }
            for (const SeenState& seen : states[index]) {
                if (seen.state == state) {
                    return true;
                }
            }
            return false;
        });
    }

    std::vector<ConnectionState> stateSequence(std::size_t index) const {
        std::vector<ConnectionState> sequence;
        for (const SeenState& seen : states[index]) {
            sequence.push_back(seen.state);
        }
        return sequence;
    }

    QtRuntime runtime;
    std::unique_ptr<TlsListener> listener;
    bool startOnAccept = true;
    std::vector<std::shared_ptr<Connection>> connections;
    std::vector<std::vector<SeenState>> states;
};

TEST_F(TlsListenerTest, AClientCertificateIsKeptWithItsConnectionWhetherOrNotItHasExpired) {
    const std::time_t now = std::time(nullptr);
    struct Case {
        const char* name;
        std::time_t notBefore;
        std::time_t notAfter;
    };
    const Case cases[] = {
        {"valid", now - 3600, now + 30 * 24 * 3600},
        {"expired", now - 10 * 24 * 3600, now - 24 * 3600},
        {"not yet valid", now + 3600, now + 7200},
    };
    listen();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const TlsIdentity tablet =
            makeTestIdentity("tablet", cases[i].notBefore, cases[i].notAfter);
        TlsTestClient client(listener->port(), {.identity = tablet});
        ASSERT_TRUE(reached(i, ConnectionState::ready));
        EXPECT_EQ(stateSequence(i),
                  (std::vector<ConnectionState>{ConnectionState::setup, ConnectionState::preparing,
                                                ConnectionState::ready}));
        for (const SeenState& seen : states[i]) {
            EXPECT_TRUE(seen.onMainThread);
            EXPECT_EQ(seen.error, std::nullopt);
        }
        const auto certificate = connections[i]->peerCertificate();
        ASSERT_TRUE(certificate.has_value());
        EXPECT_EQ(certificate->der, tablet.certificateDer);
        EXPECT_EQ(certificate->notAfter, std::chrono::system_clock::from_time_t(cases[i].notAfter));
    }
    // Each connection keeps its own leaf.
    EXPECT_NE(connections[0]->peerCertificate(), connections[1]->peerCertificate());
}

// The handshake judges no chain: whatever a tablet's certificate says about its uses or its
// issuer, it is kept for the pinning that follows.
TEST_F(TlsListenerTest, AnyLeafIsAcceptedWhateverItsExtensionsSay) {
    const std::time_t now = std::time(nullptr);
    struct Case {
        const char* name;
        std::vector<testing::CertificateExtension> extensions;
    };
    const std::vector<Case> cases = {
        {"for servers only", {{"extendedKeyUsage", "serverAuth"}}},
        {"without a signing key usage", {{"keyUsage", "critical,keyEncipherment"}}},
        {"a certificate authority", {{"basicConstraints", "critical,CA:TRUE"}}},
        {"a server by its old type", {{"nsCertType", "server"}}},
    };
    listen();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const TlsIdentity tablet =
            makeTestIdentity("tablet", now - 3600, now + 3600, cases[i].extensions);
        TlsTestClient client(listener->port(), {.identity = tablet});
        ASSERT_TRUE(reached(i, ConnectionState::ready));
        const auto certificate = connections[i]->peerCertificate();
        ASSERT_TRUE(certificate.has_value());
        EXPECT_EQ(certificate->der, tablet.certificateDer);
    }
}

TEST_F(TlsListenerTest, AClientWithoutACertificateNeverBecomesReady) {
    listen();
    TlsTestClient client(listener->port(), {});
    ASSERT_TRUE(reached(0, ConnectionState::failed));
    EXPECT_EQ(stateSequence(0),
              (std::vector<ConnectionState>{ConnectionState::setup, ConnectionState::preparing,
                                            ConnectionState::failed}));
    ASSERT_TRUE(states[0].back().error.has_value());
    EXPECT_FALSE(states[0].back().error->description().empty());
    EXPECT_EQ(connections[0]->peerCertificate(), std::nullopt);
    EXPECT_TRUE(runUntil([&] { return client.ending() != TlsTestClient::Ending::none; }));
    EXPECT_EQ(client.receivedSize(), 0u);
}

// TLS 1.2 would send the tablet's certificate in clear and offer CBC suites.
TEST_F(TlsListenerTest, AClientThatCannotSpeakTls13NeverBecomesReady) {
    listen();
    const TlsIdentity tablet = makeTestIdentity("tablet");
    for (const int version : {TLS1_2_VERSION, TLS1_1_VERSION}) {
        SCOPED_TRACE(version);
        const std::size_t index = connections.size();
        TlsTestClient client(listener->port(), {.identity = tablet, .maxProtocolVersion = version});
        ASSERT_TRUE(reached(index, ConnectionState::failed));
        EXPECT_EQ(connections[index]->peerCertificate(), std::nullopt);
        EXPECT_TRUE(runUntil([&] { return client.ending() != TlsTestClient::Ending::none; }));
        EXPECT_EQ(client.ending(), TlsTestClient::Ending::handshakeFailed);
    }
    const std::size_t next = connections.size();
    TlsTestClient modern(listener->port(), {.identity = tablet});
    EXPECT_TRUE(reached(next, ConnectionState::ready));
}

TEST_F(TlsListenerTest, APeerThatNeverHandshakesFailsAfterTheTimeout) {
    listen({.handshakeTimeout = 300ms});
    SilentPeer peer(listener->port());
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(reached(0, ConnectionState::failed));
    ASSERT_TRUE(states[0].back().error.has_value());
    EXPECT_EQ(states[0].back().error->code(), ETIMEDOUT);
    EXPECT_EQ(states[0].back().error->description(), "Connection timed out");
}

TEST_F(TlsListenerTest, TheRemoteEndpointCarriesTheAddressAsTheSocketReportsIt) {
    listen();
    TlsTestClient overIpv4(listener->port(), {.identity = makeTestIdentity("tablet")});
    ASSERT_TRUE(reached(0, ConnectionState::ready));
    const auto endpoint = connections[0]->remoteEndpoint();
    ASSERT_TRUE(endpoint.has_value());
    // A dual-stack listener sees an IPv4 peer as an IPv4-mapped IPv6 address.
    if (endpoint->kind == Endpoint::HostKind::ipv6) {
        EXPECT_EQ(endpoint->host, "::ffff:127.0.0.1");
    } else {
        EXPECT_EQ(endpoint->host, "127.0.0.1");
    }
    EXPECT_NE(endpoint->port, 0);
    EXPECT_TRUE(endpoint->isLoopback());

    TlsTestClient overIpv6(listener->port(),
                           {.host = "::1", .identity = makeTestIdentity("tablet")});
    if (!runUntil([&] { return connections.size() == 2; }, 1000ms)) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    ASSERT_TRUE(reached(1, ConnectionState::ready));
    EXPECT_EQ(connections[1]->remoteEndpoint()->kind, Endpoint::HostKind::ipv6);
    EXPECT_EQ(connections[1]->remoteEndpoint()->host, "::1");
    EXPECT_TRUE(connections[1]->remoteEndpoint()->isLoopback());
}

// A plain TCP connection to the listener; -1 when the socket cannot be made.
int plainConnect(std::uint16_t port) {
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The child's part: every descriptor is taken while a connection waits to be accepted. The
// listener must say that it waits, rest instead of spinning, and accept again once descriptors
// are free. Returns the exit status; a failed step is named on stderr.
int TlsListenerTest::exhaustDescriptorsAndRecover() {
    const auto failed = [](const char* step) {
        std::fprintf(stderr, "failed: %s\n", step);
        return 1;
    };
    listen();
    std::vector<ListenerState> seen;
    listener->setStateHandler(
        [&](ListenerState state, std::optional<NetworkError>) { seen.push_back(state); });
    if (!runUntil([&] { return listener->state() == ListenerState::ready; })) {
        return failed("listening");
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return failed("lowering the limit");
    }
    // With no descriptor free the sanitizers cannot check an object's type (they open a pipe
    // for it) the first time they meet that type; the error's type is met here beforehand.
    const std::optional<NetworkError> warmUp = NetworkError::fromErrno(EMFILE);
    if (warmUp->description().empty()) {
        return failed("describing an error");
    }
    // An event loop that sleeps until its timer, so that the time measured is the listener's.
    QEventLoop idle;
    const auto sleepFor = [&](std::chrono::milliseconds duration) {
        QTimer::singleShot(duration, &idle, &QEventLoop::quit);
        idle.exec();
    };
    sleepFor(1ms);
    // Every free descriptor is taken; one is given back for the client's end of a connection,
    // so the listener finds none for its end.
    std::vector<int> taken;
    for (int descriptor = ::dup(0); descriptor >= 0; descriptor = ::dup(0)) {
        taken.push_back(descriptor);
    }
    const auto giveBack = [&] {
        ::close(taken.back());
        taken.pop_back();
    };
    giveBack();
    const int client = plainConnect(listener->port());
    if (client < 0) {
        return failed("connecting");
    }
    if (!runUntil([&] { return listener->state() == ListenerState::waiting; })) {
        return failed("reporting that accepting waits");
    }
    const double cpuBefore = cpuSeconds();
    sleepFor(600ms);
    if (cpuSeconds() - cpuBefore > 0.3) {
        return failed("resting while no descriptor is free");
    }
    if (!connections.empty()) {
        return failed("accepting without a descriptor");
    }
    while (!taken.empty()) {
        giveBack();
    }
    if (!runUntil([&] { return connections.size() == 1; })) {
        return failed("accepting again once descriptors are free");
    }
    const std::vector<ListenerState> expected{ListenerState::ready, ListenerState::waiting,
                                              ListenerState::ready};
    if (listener->state() != ListenerState::ready || seen != expected) {
        return failed("reporting ready again");
    }
    ::close(client);
    TlsTestClient tablet(listener->port(), {.identity = makeTestIdentity("tablet")});
    if (!reached(1, ConnectionState::ready)) {
        return failed("a tablet's handshake afterwards");
    }
    return 0;
}

// Lowering the descriptor limit would starve the other tests, so it runs in a child process.
TEST_F(TlsListenerTest, RunningOutOfDescriptorsPausesAcceptingUntilSomeAreFree) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(exhaustDescriptorsAndRecover()), ::testing::ExitedWithCode(0), "");
}

// Bare connects may not take every descriptor before anyone hears of them: past the cap the
// oldest still in its handshake is dropped at once, and a finished one never is.
TEST_F(TlsListenerTest, ConnectionsInTheirHandshakeAreCappedOldestFirst) {
    listen({.maxHandshaking = 3});
    TlsTestClient tablet(listener->port(), {.identity = makeTestIdentity("tablet")});
    ASSERT_TRUE(reached(0, ConnectionState::ready));
    std::vector<std::unique_ptr<SilentPeer>> silent;
    for (int i = 0; i < 5; ++i) {
        silent.push_back(std::make_unique<SilentPeer>(listener->port()));
        ASSERT_TRUE(runUntil([&] { return connections.size() == silent.size() + 1; }));
    }
    for (std::size_t index : {1u, 2u}) {
        ASSERT_TRUE(reached(index, ConnectionState::failed));
        EXPECT_EQ(states[index].back().error->code(), ECONNABORTED);
    }
    runFor(100ms);
    for (std::size_t index : {3u, 4u, 5u}) {
        EXPECT_EQ(connections[index]->state(), ConnectionState::preparing) << index;
    }
    EXPECT_EQ(connections[0]->state(), ConnectionState::ready);
}

TEST_F(TlsListenerTest, StartReportsATakenPortWithTheSystemsText) {
    listen();
    TlsListener second(runtime, listener->port(), makeTestIdentity("host"));
    std::vector<std::pair<ListenerState, std::optional<NetworkError>>> seen;
    second.setStateHandler([&](ListenerState state, std::optional<NetworkError> error) {
        seen.emplace_back(state, std::move(error));
    });
    const auto error = second.start();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), EADDRINUSE);
    EXPECT_EQ(error->description(), "Address already in use");
    EXPECT_EQ(second.state(), ListenerState::failed);
    EXPECT_TRUE(seen.empty()); // reported later, on the main queue
    ASSERT_TRUE(runUntil([&] { return !seen.empty(); }));
    EXPECT_EQ(seen.front().first, ListenerState::failed);
    EXPECT_EQ(seen.front().second, error);
}

TEST_F(TlsListenerTest, StartRefusesAnIdentityWhoseKeyDoesNotMatchItsCertificate) {
    TlsIdentity mismatched = makeTestIdentity("host");
    mismatched.privateKeyPkcs8Der = makeTestIdentity("other").privateKeyPkcs8Der;
    TlsListener badKey(runtime, 0, mismatched);
    TlsListener garbage(runtime, 0, TlsIdentity{{1, 2, 3}, {4, 5, 6}});
    for (TlsListener* listener : {&badKey, &garbage}) {
        const auto error = listener->start();
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->description(), "couldn't create the TLS identity");
        EXPECT_EQ(listener->state(), ListenerState::failed);
    }
}

TEST_F(TlsListenerTest, ACancelledListenerAcceptsNoMoreButItsConnectionsGoOn) {
    std::vector<ListenerState> seen;
    listen();
    listener->setStateHandler(
        [&](ListenerState state, std::optional<NetworkError>) { seen.push_back(state); });
    TlsTestClient client(listener->port(), {.identity = makeTestIdentity("tablet")});
    ASSERT_TRUE(reached(0, ConnectionState::ready));
    listener->cancel();
    EXPECT_EQ(listener->state(), ListenerState::cancelled);

    TlsTestClient late(listener->port(), {.identity = makeTestIdentity("tablet")});
    ASSERT_TRUE(runUntil([&] { return late.ending() != TlsTestClient::Ending::none; }));
    EXPECT_FALSE(late.handshakeDone());

    bool sent = false;
    connections[0]->send({1, 2, 3}, [&](std::optional<NetworkError> error) {
        EXPECT_EQ(error, std::nullopt);
        sent = true;
    });
    ASSERT_TRUE(runUntil([&] { return sent && client.receivedSize() == 3; }));
    EXPECT_EQ(connections.size(), 1u);
    EXPECT_EQ(seen, (std::vector<ListenerState>{ListenerState::ready, ListenerState::cancelled}));
}

TEST_F(TlsListenerTest, SendsFromAnyThreadAreWrittenInCallOrderAndCompleteOnceEach) {
    listen();
    TlsTestClient client(listener->port(), {.identity = makeTestIdentity("tablet")});
    ASSERT_TRUE(reached(0, ConnectionState::ready));
    std::shared_ptr<Connection> connection = connections[0];

    std::mutex orderMutex;
    std::vector<int> callOrder;
    std::vector<int> completionOrder;
    std::vector<bool> completedOnMain;
    auto sendMessage = [&](int id) {
        Bytes message(1 + static_cast<std::size_t>(id % 7) * 1000, static_cast<std::uint8_t>(id));
        std::lock_guard lock(orderMutex);
        callOrder.push_back(id);
        connection->send(std::move(message), [&, id](std::optional<NetworkError> error) {
            EXPECT_EQ(error, std::nullopt);
            completionOrder.push_back(id);
            completedOnMain.push_back(runtime.isMainThread());
        });
    };
    std::thread other([&] {
        for (int id = 1000; id < 1100; ++id) {
            sendMessage(id);
        }
    });
    for (int id = 0; id < 100; ++id) {
        sendMessage(id);
    }
    other.join();
    ASSERT_TRUE(runUntil([&] { return completionOrder.size() == 200; }));
    runFor(50ms); // a second completion of any send would show here
    EXPECT_EQ(completionOrder, callOrder);
    EXPECT_EQ(completedOnMain, std::vector<bool>(200, true));

    Bytes expected;
    for (int id : callOrder) {
        expected.insert(expected.end(), 1 + static_cast<std::size_t>(id % 7) * 1000,
                        static_cast<std::uint8_t>(id));
    }
    ASSERT_TRUE(runUntil([&] { return client.receivedSize() == expected.size(); }));
    EXPECT_EQ(client.received(), expected);
}

TEST_F(TlsListenerTest, ASendCompletesOnlyOnceTheKernelTookItsBytes) {
    listen();
    TlsTestClient client(listener->port(), {.identity = makeTestIdentity("tablet"),
                                            .readingAllowed = false,
                                            .receiveBufferBytes = 64 * 1024});
    ASSERT_TRUE(reached(0, ConnectionState::ready));
    // The first is far more than the socket buffers of both ends hold while the peer does not
    // read; large sends are written in parts, so the socket fills in the middle of some of them.
    Bytes expected;
    std::vector<std::size_t> completed;
    const std::vector<std::size_t> sizes = {12u << 20, 300'001, 256 * 1024, 5};
    for (std::size_t index = 0; index < sizes.size(); ++index) {
        Bytes send(sizes[index]);
        for (std::size_t i = 0; i < send.size(); ++i) {
            send[i] = static_cast<std::uint8_t>((i * 31 + index) % 251);
        }
        expected.insert(expected.end(), send.begin(), send.end());
        connections[0]->send(std::move(send), [&, index](std::optional<NetworkError> error) {
            EXPECT_EQ(error, std::nullopt);
            completed.push_back(index);
        });
    }
    runFor(300ms);
    EXPECT_TRUE(completed.empty());
    client.allowReading();
    ASSERT_TRUE(runUntil([&] { return completed.size() == sizes.size(); }, 20s));
    EXPECT_EQ(completed, (std::vector<std::size_t>{0, 1, 2, 3}));
    ASSERT_TRUE(runUntil([&] { return client.receivedSize() == expected.size(); }, 20s));
    EXPECT_EQ(client.received(), expected);
}

// The link, not the socket's buffer, paces the sends: a peer that reads quickly and then slowly
// (a link that got slower, after the socket had grown its buffer to megabytes) has, at every
// completion of a sender that keeps one send in flight, nearly everything completed so far.
TEST_F(TlsListenerTest, ASendCompletesOnceTheLinkHasCarriedAllButAFewKilobytes) {
    listen();
    constexpr std::size_t fast = 24u << 20;
    TlsTestClient client(listener->port(), {.identity = makeTestIdentity("tablet"),
                                            .receiveBufferBytes = 64 * 1024,
                                            .keepReceived = false,
                                            .slowAfterBytes = fast,
                                            .slowBytesPerSecond = 2'000'000});
    ASSERT_TRUE(reached(0, ConnectionState::ready));
    const auto picture = std::make_shared<const Bytes>(Bytes(60'000, 0x5a));
    const std::size_t frame = 51 + picture->size();
    std::size_t completed = 0;
    std::size_t furthestAhead = 0;
    std::optional<NetworkError> failure;
    std::function<void()> sendOne = [&] {
        connections[0]->send(Bytes(51, 2), picture, [&](std::optional<NetworkError> error) {
            failure = error;
            completed += frame;
            if (completed > fast) {
                // What the peer's window and the socket may still hold: the peer's buffer of
                // 64 kB (the system doubles it) and a few kB in the socket.
                furthestAhead = std::max(furthestAhead, completed - client.receivedSize());
            }
            if (!failure && completed < fast + 2'000'000) {
                sendOne();
            }
        });
    };
    sendOne();
    ASSERT_TRUE(runUntil([&] { return failure || completed >= fast + 2'000'000; }, 30s));
    EXPECT_EQ(failure, std::nullopt);
    EXPECT_LE(furthestAhead, 256u * 1024);
}

// A header in front of a picture shared with the caller: written whole and in order, also
// when the peer holds the socket full in the middle of a picture, without a change to the
// caller's bytes, which the connection lets go of once the completion has run.
TEST_F(TlsListenerTest, SharedBodiesAreWrittenBehindTheirHeadsWholeAndInOrder) {
    for (const bool kernelTls : {false, true}) {
        SCOPED_TRACE(kernelTls ? "kernel TLS allowed" : "user-space TLS");
        listenAfresh(kernelTls);
        TlsTestClient::Options clientOptions;
        clientOptions.identity = makeTestIdentity("tablet");
        clientOptions.readingAllowed = false;
        clientOptions.receiveBufferBytes = 64 * 1024;
        TlsTestClient client(listener->port(), clientOptions);
        ASSERT_TRUE(reached(0, ConnectionState::ready));
        struct Case {
            std::size_t head;
            std::optional<std::size_t> body;
        };
        // A frame header with a picture the peer blocks in, one filling exactly one record with
        // it, one taking all of a short picture along, a head of more than a record, an empty
        // picture, a head alone, and a picture without a head.
        const std::vector<Case> cases = {{51, 12u << 20},  {51, 16'384 - 51}, {51, 900},
                                         {20'000, 70'000}, {51, 0},           {51, std::nullopt},
                                         {0, 300'001}};
        Bytes expected;
        std::vector<ImmutableBytes> bodies;
        std::vector<std::size_t> completed;
        for (std::size_t index = 0; index < cases.size(); ++index) {
            const auto pattern = [index](std::size_t i, std::size_t salt) {
                return static_cast<std::uint8_t>((i * 31 + index * 7 + salt) % 251);
            };
            Bytes head(cases[index].head);
            for (std::size_t i = 0; i < head.size(); ++i) {
                head[i] = pattern(i, 1);
            }
            expected.insert(expected.end(), head.begin(), head.end());
            ImmutableBytes body;
            if (cases[index].body) {
                Bytes picture(*cases[index].body);
                for (std::size_t i = 0; i < picture.size(); ++i) {
                    picture[i] = pattern(i, 2);
                }
                expected.insert(expected.end(), picture.begin(), picture.end());
                body = std::make_shared<const Bytes>(std::move(picture));
            }
            bodies.push_back(body);
            connections[0]->send(std::move(head), body,
                                 [&, index](std::optional<NetworkError> error) {
                                     EXPECT_EQ(error, std::nullopt);
                                     completed.push_back(index);
                                 });
        }
        runFor(300ms);
        EXPECT_TRUE(completed.empty());
        client.allowReading();
        ASSERT_TRUE(runUntil([&] { return completed.size() == cases.size(); }, 20s));
        EXPECT_EQ(completed, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6}));
        ASSERT_TRUE(runUntil([&] { return client.receivedSize() == expected.size(); }, 20s));
        EXPECT_EQ(client.received(), expected);
        runFor(20ms);
        for (std::size_t index = 0; index < bodies.size(); ++index) {
            EXPECT_TRUE(!bodies[index] || bodies[index].use_count() == 1) << index;
        }

        // Refused sends let go of their bodies too, after their error.
        connections[0]->cancel();
        auto late = std::make_shared<const Bytes>(Bytes(100'000, 3));
        std::optional<NetworkError> lateError;
        connections[0]->send(Bytes(51, 1), late,
                             [&](std::optional<NetworkError> error) { lateError = error; });
        ASSERT_TRUE(runUntil([&] { return lateError.has_value(); }));
        runFor(20ms);
        EXPECT_EQ(late.use_count(), 1);
    }
}

// Large sends are written with the socket's partial segments held back; the last of them leaves
// with the last record of the last send waiting, not when the system stops holding it 200 ms
// later. Each batch here, of one send or two, waits for the peer to have every byte of the one
// before.
TEST_F(TlsListenerTest, LargeSendsArriveWholeWithoutWaitingForHeldSegments) {
    for (const bool kernelTls : {false, true}) {
        SCOPED_TRACE(kernelTls ? "kernel TLS allowed" : "user-space TLS");
        listenAfresh(kernelTls);
        TlsTestClient client(listener->port(), {.identity = makeTestIdentity("tablet")});
        ASSERT_TRUE(reached(0, ConnectionState::ready));
        const int batches = 10;
        const auto body = std::make_shared<const Bytes>(Bytes(100'001, 0x5a));
        Bytes expected;
        const auto before = std::chrono::steady_clock::now();
        for (int batch = 0; batch < batches; ++batch) {
            const int sends = 1 + batch % 2;
            int done = 0;
            for (int index = 0; index < sends; ++index) {
                const Bytes head(51, static_cast<std::uint8_t>(batch * 2 + index));
                expected.insert(expected.end(), head.begin(), head.end());
                expected.insert(expected.end(), body->begin(), body->end());
                connections[0]->send(head, body, [&](std::optional<NetworkError> error) {
                    EXPECT_EQ(error, std::nullopt);
                    ++done;
                });
            }
            ASSERT_TRUE(runUntil(
                [&] { return done == sends && client.receivedSize() == expected.size(); }));
        }
        // Held back, the batches would have taken two seconds at least.
        EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
        EXPECT_EQ(client.received(), expected);
    }
}

TEST_F(TlsListenerTest, CancelOrAFinalSendFlushesTheBytesThenEndsTheStreamCleanly) {
    for (const bool viaFinalSend : {false, true}) {
        SCOPED_TRACE(viaFinalSend ? "final send" : "cancel");
        states.clear();
        connections.clear();
        listen();
        // The peer has said something the host never reads: closing must still not reset.
        TlsTestClient client(listener->port(), {.identity = makeTestIdentity("tablet"),
                                                .sendAfterHandshake = Bytes(5000, 7)});
        ASSERT_TRUE(reached(0, ConnectionState::ready));
        std::vector<std::string> events;
        const Bytes last(1 << 20, 0x42);
        connections[0]->send(
            last,
            [&](std::optional<NetworkError> error) {
                events.push_back(error ? "send failed" : "sent");
            },
            viaFinalSend);
        if (!viaFinalSend) {
            connections[0]->cancel();
        }
        connections[0]->send({9}, [&](std::optional<NetworkError> error) {
            events.push_back(error ? "late send failed" : "late send sent");
        });
        ASSERT_TRUE(reached(0, ConnectionState::cancelled));
        ASSERT_TRUE(runUntil([&] { return events.size() == 2; }));
        EXPECT_EQ(events, (std::vector<std::string>{"sent", "late send failed"}));
        EXPECT_EQ(stateSequence(0).back(), ConnectionState::cancelled);
        ASSERT_TRUE(runUntil([&] { return client.ending() != TlsTestClient::Ending::none; }));
        EXPECT_EQ(client.ending(), TlsTestClient::Ending::closeNotify);
        EXPECT_EQ(client.received(), last);
    }
}

TEST_F(TlsListenerTest, ReceivesDeliverThePeersBytesAndThenTheEndOfTheStream) {
    listen();
    Bytes sent(200'000);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        sent[i] = static_cast<std::uint8_t>(i * 31);
    }
    TlsTestClient client(listener->port(), {.identity = makeTestIdentity("tablet"),
                                            .sendAfterHandshake = sent,
                                            .closeAfterSending = true});
    ASSERT_TRUE(reached(0, ConnectionState::ready));
    Bytes got;
    bool ended = false;
    std::size_t largest = 0;
    std::function<void()> arm = [&] {
        connections[0]->receive(
            1, 65536,
            [&](std::optional<Bytes> content, bool isComplete, std::optional<NetworkError> error) {
                EXPECT_EQ(error, std::nullopt);
                if (content) {
                    largest = std::max(largest, content->size());
                    got.insert(got.end(), content->begin(), content->end());
                }
                if (isComplete) {
                    ended = true;
                } else {
                    arm();
                }
            });
    };
    arm();
    ASSERT_TRUE(runUntil([&] { return ended; }));
    EXPECT_EQ(got, sent);
    EXPECT_LE(largest, 65536u);
    // The peer's close ends the connection.
    ASSERT_TRUE(reached(0, ConnectionState::failed));
}

TEST_F(TlsListenerTest, ACancelBeforeStartEndsTheConnectionWithoutAHandshake) {
    startOnAccept = false;
    listen();
    TlsTestClient client(listener->port(), {.identity = makeTestIdentity("tablet")});
    ASSERT_TRUE(runUntil([&] { return connections.size() == 1; }));
    connections[0]->cancel();
    ASSERT_TRUE(reached(0, ConnectionState::cancelled));
    EXPECT_EQ(stateSequence(0), std::vector<ConnectionState>{ConnectionState::cancelled});
    ASSERT_TRUE(runUntil([&] { return client.ending() != TlsTestClient::Ending::none; }));
    EXPECT_FALSE(client.handshakeDone());
}

// A message handed over before the handshake ends still reaches the peer when the connection is
// cancelled meanwhile, and the owner, who asked for the end, hears of nothing but the end.
TEST_F(TlsListenerTest, ACancelDuringTheHandshakeFlushesTheSendAndReportsOnlyTheEnd) {
    startOnAccept = false;
    listen();
    TlsTestClient client(listener->port(), {.identity = makeTestIdentity("tablet")});
    ASSERT_TRUE(runUntil([&] { return connections.size() == 1; }));
    std::optional<NetworkError> sendResult = NetworkError(0, "not completed");
    connections[0]->start();
    connections[0]->send({7, 8, 9}, [&](std::optional<NetworkError> error) { sendResult = error; });
    connections[0]->cancel();
    ASSERT_TRUE(reached(0, ConnectionState::cancelled));
    EXPECT_EQ(stateSequence(0), std::vector<ConnectionState>{ConnectionState::cancelled});
    ASSERT_TRUE(runUntil([&] { return client.ending() != TlsTestClient::Ending::none; }));
    EXPECT_EQ(client.ending(), TlsTestClient::Ending::closeNotify);
    EXPECT_EQ(client.received(), (Bytes{7, 8, 9}));
    EXPECT_EQ(sendResult, std::nullopt);
}

// The sockets of the process that a child started now would inherit.
std::vector<std::string> inheritableSockets() {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (error || !target.starts_with("socket:")) {
            continue;
        }
        const int descriptor = std::stoi(entry.path().filename().string());
        const int flags = ::fcntl(descriptor, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
            found.push_back(entry.path().filename().string() + " " + target);
        }
    }
    return found;
}

// A child process (the encoder's helpers, say) must not keep a tablet's connection open: the
// listening socket, an open connection and one that is draining after its close are all
// close-on-exec.
TEST_F(TlsListenerTest, NoSocketOfTheListenerOrItsConnectionsIsInheritable) {
    listen();
    TlsTestClient client(listener->port(),
                         {.identity = makeTestIdentity("tablet"), .readingAllowed = false});
    ASSERT_TRUE(reached(0, ConnectionState::ready));
    EXPECT_EQ(inheritableSockets(), std::vector<std::string>{});
    // The peer does not read, so its close never comes and the descriptor stays draining.
    connections[0]->cancel();
    ASSERT_TRUE(reached(0, ConnectionState::cancelled));
    EXPECT_EQ(inheritableSockets(), std::vector<std::string>{});
}

TEST_F(TlsListenerTest, AnEndedConnectionLetsGoOfAHandlerThatHoldsIt) {
    for (const bool byCancel : {true, false}) {
        SCOPED_TRACE(byCancel ? "cancelled" : "failed");
        connections.clear();
        states.clear();
        listen();
        auto client = std::make_unique<TlsTestClient>(
            listener->port(), TlsTestClient::Options{.identity = makeTestIdentity("tablet")});
        ASSERT_TRUE(reached(0, ConnectionState::ready));
        std::shared_ptr<Connection> connection = connections[0];
        std::weak_ptr<Connection> weak = connection;
        bool ended = false;
        connection->setStateHandler(
            [held = connection, &ended](ConnectionState state, std::optional<NetworkError>) {
                ended = state == ConnectionState::cancelled || state == ConnectionState::failed;
            });
        if (byCancel) {
            connection->cancel();
        } else {
            client.reset(); // the peer goes away
        }
        ASSERT_TRUE(runUntil([&] { return ended; }));
        connection.reset();
        connections.clear();
        EXPECT_TRUE(weak.expired());
    }
}

// A tablet that vanishes sends no reset: its connection must still end within seconds, so that
// what it held is let go.
TEST(TlsChannelPeerWatch, AVanishedPeerIsProbedAndUnacknowledgedDataTimesOut) {
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(descriptor, 0);
    EXPECT_TRUE(TlsChannel::watchPeer(descriptor));
    const auto option = [descriptor](int level, int name) {
        int value = -1;
        socklen_t length = sizeof value;
        EXPECT_EQ(::getsockopt(descriptor, level, name, &value, &length), 0);
        return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    const int probing = option(IPPROTO_TCP, TCP_KEEPIDLE) +
                        option(IPPROTO_TCP, TCP_KEEPINTVL) * option(IPPROTO_TCP, TCP_KEEPCNT);
    EXPECT_LE(probing, 15);
    EXPECT_GT(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 0);
    EXPECT_LE(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 15'000);
    ::close(descriptor);
}

} // namespace
} // namespace orvane::platform
