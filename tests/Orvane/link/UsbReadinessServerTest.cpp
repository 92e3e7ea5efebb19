/*
 * Checks the server that answers each connection with four status bytes and then closes it. In
 * most tests a listener factory in the fixture records what the server asks for and can refuse a
 * listener or make one whose start fails, which lets restarts be followed to the millisecond on
 * virtual time. In-memory connections stay open until a test completes or fails their reply.
 * Results are delivered through the runtime, so a test has to run it before looking at them. The
 * last part repeats the basics on real sockets, with the client on a thread of its own.
 */
#include "Orvane/link/UsbReadinessServer.hpp"

#include "Platform/network/MemoryConnection.hpp"
#include "Platform/network/MemoryListener.hpp"
#include "Platform/network/TcpListener.hpp"
#include "Platform/runtime/QtRuntime.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"
#include "Platform/system/Log.hpp"
#include "tests/support/QtTestSupport.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using platform::Bytes;
using platform::ConnectionState;
using platform::ListenerState;
using platform::MemoryConnection;
using platform::MemoryListener;
using platform::NetworkError;
using testsupport::runUntil;

// A raw value above 2 gives no status at all; it is not turned into unknown, which has the value 2
// of its own.
TEST(UsbSharingStatus, RawValuesAndTheStreamListenersState) {
    EXPECT_EQ(usbSharingStatusFromRaw(0), UsbSharingStatus::stopped);
    EXPECT_EQ(usbSharingStatusFromRaw(1), UsbSharingStatus::sharing);
    EXPECT_EQ(usbSharingStatusFromRaw(2), UsbSharingStatus::unknown);
    EXPECT_EQ(usbSharingStatusFromRaw(3), std::nullopt);
    EXPECT_EQ(usbSharingStatusFromRaw(255), std::nullopt);

    // No listener means stopped, and only a ready one means sharing. A cancelled listener still
    // exists, so it counts as unknown and not as stopped.
    EXPECT_EQ(usbSharingStatusFor(std::nullopt), UsbSharingStatus::stopped);
    EXPECT_EQ(usbSharingStatusFor(ListenerState::ready), UsbSharingStatus::sharing);
    for (auto state : {ListenerState::setup, ListenerState::waiting, ListenerState::failed,
                       ListenerState::cancelled}) {
        EXPECT_EQ(usbSharingStatusFor(state), UsbSharingStatus::unknown);
    }
}

TEST(TransportError, DescriptionsAndEquality) {
    EXPECT_EQ(TransportError::transportFailed("Address already in use").description(),
              "Network error: Address already in use");
    EXPECT_EQ(TransportError::cannotConnect().description(),
              "Couldn\u2019t connect \u2014 check the address and that both devices are on the "
              "same network.");
    EXPECT_EQ(TransportError::versionMismatch().description(),
              "The host and client use different protocol versions; update both to the same "
              "build.");
    EXPECT_EQ(TransportError::peerDisconnected().description(), "The connection was lost.");
    // Equality covers both the kind of error and its text, so two transport failures differ when
    // their messages do.
    EXPECT_EQ(TransportError::transportFailed("a"), TransportError::transportFailed("a"));
    EXPECT_NE(TransportError::transportFailed("a"), TransportError::transportFailed("b"));
    EXPECT_NE(TransportError::cannotConnect(), TransportError::peerDisconnected());
}

// ---- On virtual time, with the in-memory listener and connections ---------------------------

NetworkError addressInUse() {
    return NetworkError(EADDRINUSE, "Address already in use");
}

class UsbReadinessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Nothing listens yet: the server calls the factory only when it is started or restarts.
        // The status is passed as a function, so a test can change it between two connections.
        server = UsbReadinessServer::make(
            runtime, UsbReadinessServer::standardPort, [this] { return status; },
            UsbReadinessServer::standardRestartDelays(),
            [this](const std::string& host,
                   std::uint16_t port) -> std::shared_ptr<platform::Listener> {
                // Recorded before a possible refusal, so requests counts attempts while listeners
                // counts only those that got a listener.
                requests.emplace_back(host, port);
                if (refuseNext) {
                    // The exchange empties refuseNext before throwing, so one refusal hits one
                    // attempt and the next one succeeds again.
                    auto error = *std::exchange(refuseNext, std::nullopt);
                    throw error;
                }
                auto listener = MemoryListener::make(runtime, port);
                // The other kind of failure: the listener is made, but its start fails and is
                // reported through the runtime. The flag stays set, so every later listener fails
                // too until a test clears it.
                if (failStarts) {
                    listener->failNextStart(addressInUse());
                }
                listeners.push_back(listener);
                return listener;
            });
    }

    std::vector<std::string> logLines() {
        // Reads one category but clears the whole capture, so each call returns only the lines
        // since the last one.
        auto lines = log.messages("UsbReadiness");
        log.clear();
        return lines;
    }

    // A connection accepted by the current listener, with the server's reply sent.
    std::shared_ptr<MemoryConnection> connect() {
        auto connection = MemoryConnection::make(runtime);
        // The last listener made is the current one. The reply is sent but not completed here, so
        // the connection remains open until the test decides its outcome.
        EXPECT_TRUE(listeners.back()->accept(connection));
        runtime.runUntilIdle();
        return connection;
    }

    // Declared first and therefore destroyed last, after the listeners and the server that were
    // made on it.
    platform::VirtualRuntime runtime;
    platform::LogCapture log;
    UsbSharingStatus status = UsbSharingStatus::stopped;
    std::vector<std::pair<std::string, std::uint16_t>> requests;
    std::vector<std::shared_ptr<MemoryListener>> listeners;
    std::optional<NetworkError> refuseNext;
    bool failStarts = false;
    std::shared_ptr<UsbReadinessServer> server;
};

TEST_F(UsbReadinessTest, ListensOnTheLoopbackOnlyAndStartsOnce) {
    server->start();
    server->start();
    runtime.runUntilIdle();
    // The second start() comes before the runtime has run, when the listener is not ready yet, and
    // still asks for no second one.
    EXPECT_EQ(requests, (std::vector<std::pair<std::string, std::uint16_t>>{{"127.0.0.1", 9001}}));
    EXPECT_TRUE(listeners[0]->isStarted());
    EXPECT_TRUE(server->hasListener());
}

TEST_F(UsbReadinessTest, AnswersEachConnectionWithFourBytesAsItsFinalMessage) {
    server->start();
    runtime.runUntilIdle();
    for (auto [current, raw] :
         {std::pair{UsbSharingStatus::stopped, 0x00}, std::pair{UsbSharingStatus::sharing, 0x01},
          std::pair{UsbSharingStatus::unknown, 0x02}}) {
        status = current;
        auto connection = connect();
        EXPECT_TRUE(connection->isStarted());
        auto sends = connection->sends();
        ASSERT_EQ(sends.size(), 1u);
        // The first two bytes are the ASCII letters OV, the third is 1 in every reply, and the
        // last is the raw status at the time of the connection: sharing gives 4F 56 01 01.
        EXPECT_EQ(sends[0].bytes, (Bytes{0x4F, 0x56, 0x01, static_cast<std::uint8_t>(raw)}));
        EXPECT_TRUE(sends[0].isFinal);
        EXPECT_EQ(connection->armedReceiveCount(), 0u); // never reads
        // The connection is counted until its reply has gone out; dropping it earlier could cut
        // the reply off.
        EXPECT_EQ(server->openConnectionCount(), 1u);

        // Completing the send is what makes the server cancel the connection and forget it.
        connection->completeNextSend();
        runtime.runUntilIdle();
        EXPECT_TRUE(connection->isCancelled());
        EXPECT_EQ(server->openConnectionCount(), 0u);
    }
    EXPECT_TRUE(logLines().empty());
}

TEST_F(UsbReadinessTest, FailedRepliesAndConnectionsAreLoggedAndForgotten) {
    server->start();
    runtime.runUntilIdle();

    auto refused = connect();
    // A failed send ends the connection just as a successful one does, but it leaves a log line.
    refused->failNextSend(NetworkError(EPIPE, "Broken pipe"));
    runtime.runUntilIdle();
    EXPECT_TRUE(refused->isCancelled());
    EXPECT_EQ(logLines(),
              (std::vector<std::string>{"Failed to send USB readiness reply: Broken pipe"}));

    auto reset = connect();
    // The reply is still outstanding when the connection fails, so the server hears of the failure
    // twice, once for the send and once for the state. It must cope with the connection being
    // dropped by either.
    reset->setState(ConnectionState::failed, NetworkError(ECONNRESET, "Connection reset by peer"));
    runtime.runUntilIdle();
    EXPECT_EQ(server->openConnectionCount(), 0u);
    // The outstanding reply fails with the connection, and both are told.
    EXPECT_EQ(logLines(), (std::vector<std::string>{
                              "Failed to send USB readiness reply: Connection reset by peer",
                              "USB readiness connection failed: Connection reset by peer"}));
}

TEST_F(UsbReadinessTest, StopCancelsTheListenerAndOpenConnectionsAndCanBeRepeated) {
    server->start();
    runtime.runUntilIdle();
    auto waiting = connect(); // its reply never completes
    // Takes down both the listener and the connection whose reply is still waiting.
    server->stop();
    runtime.runUntilIdle();
    EXPECT_TRUE(waiting->isCancelled());
    EXPECT_EQ(listeners[0]->state(), ListenerState::cancelled);
    EXPECT_FALSE(server->hasListener());
    EXPECT_EQ(server->openConnectionCount(), 0u);
    // The reply that was still on its way ends with the cancellation.
    EXPECT_EQ(logLines(),
              (std::vector<std::string>{"Failed to send USB readiness reply: Operation canceled"}));
    // With no listener and no connection left, a repeated stop has nothing to cancel and logs
    // nothing.
    server->stop();
    runtime.runUntilIdle();
    EXPECT_TRUE(logLines().empty());
}

TEST_F(UsbReadinessTest, AListenerThatCannotBeMadeFailsTheStart) {
    refuseNext = NetworkError(EMFILE, "Too many open files");
    try {
        server->start();
        FAIL() << "start succeeded";
    } catch (const TransportError& error) {
        // The refusal reaches the caller of start() as a TransportError carrying the text of the
        // network error.
        EXPECT_EQ(error, TransportError::transportFailed("Too many open files"));
    }
    EXPECT_FALSE(server->hasListener());
    // The caller has been told, so no restart is scheduled; restarts follow the failure of a
    // running listener or a failed restart.
    EXPECT_FALSE(server->isRestartPending());

    // Made without a factory, so it uses the server's own way of listening. Port 0 is rejected
    // with an error, although sockets commonly take it as a request for any free port.
    auto anyPort = UsbReadinessServer::make(runtime, 0, [] { return UsbSharingStatus::stopped; });
    try {
        anyPort->start();
        FAIL() << "start succeeded";
    } catch (const TransportError& error) {
        EXPECT_EQ(error.description(),
                  "Network error: TCP port 0 is outside the valid range 1-65535");
    }
}

TEST_F(UsbReadinessTest, RestartsAfterTwoTenThirtyAndOneHundredTwentySecondsThenGivesUp) {
    failStarts = true;
    server->start();
    runtime.runUntilIdle();
    EXPECT_EQ(logLines(),
              (std::vector<std::string>{"USB readiness listener failed: Address already in use"}));

    // Counts the listeners made so far, starting with the one from start(). With every start
    // failing, they appear at 0, 2, 12, 42 and 162 seconds.
    std::size_t made = 1;
    for (auto delay : {2s, 10s, 30s, 120s}) {
        SCOPED_TRACE(delay.count());
        EXPECT_TRUE(server->isRestartPending());
        // Stops one millisecond short of the delay to show that nothing is made early; the next
        // millisecond completes it.
        runtime.advance(delay - 1ms);
        EXPECT_EQ(listeners.size(), made);
        runtime.advance(1ms);
        EXPECT_EQ(listeners.size(), ++made);
        runtime.runUntilIdle();
    }
    auto lines = logLines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3], "USB readiness listener failed: Address already in use");
    EXPECT_EQ(lines[4], "USB readiness listener stays down after 4 restarts; relaunch to retry");
    EXPECT_FALSE(server->isRestartPending());
    EXPECT_FALSE(server->hasListener());

    // An hour is far beyond the longest delay, so a restart still pending would show up here.
    runtime.advance(1h);
    EXPECT_EQ(listeners.size(), made);

    // Only a stop and a new start try again.
    failStarts = false;
    // The stop also gives back the used-up restarts: the next start() works although all four
    // delays had been spent.
    server->stop();
    server->start();
    runtime.runUntilIdle();
    EXPECT_EQ(listeners.size(), made + 1);
    EXPECT_EQ(listeners.back()->state(), ListenerState::ready);
}

TEST_F(UsbReadinessTest, AReadyListenerStartsTheDelaysAgain) {
    failStarts = true;
    server->start();
    runtime.runUntilIdle();
    runtime.advance(2s); // second listener fails too: the next delay would be 10 s
    failStarts = false;
    runtime.advance(10s); // third listener becomes ready
    ASSERT_EQ(listeners.size(), 3u);
    // Becoming ready sets the count back to zero, after two restarts at 2 and 12 seconds.
    EXPECT_EQ(server->restartsUsed(), 0u);

    listeners.back()->setState(ListenerState::failed, addressInUse());
    runtime.runUntilIdle();
    // The new failure waits 2 seconds again; without the reset it would be the third in the row
    // and wait 30.
    runtime.advance(2s);
    EXPECT_EQ(listeners.size(), 4u);
}

TEST_F(UsbReadinessTest, AFailedRebuildLogsAndTakesTheNextDelay) {
    server->start();
    runtime.runUntilIdle();
    // Throws away whatever the start has logged, so the comparison below covers the failure alone.
    logLines();
    listeners[0]->setState(ListenerState::failed, addressInUse());
    runtime.runUntilIdle();
    EXPECT_EQ(listeners[0]->state(), ListenerState::failed);
    refuseNext = NetworkError(EMFILE, "Too many open files");
    // The restart comes due, but the factory refuses. There is no caller to throw to, so the error
    // is logged, with the prefix of TransportError, and the delay of 10 seconds is used next.
    runtime.advance(2s);
    EXPECT_EQ(logLines(),
              (std::vector<std::string>{
                  "USB readiness listener failed: Address already in use",
                  "USB readiness listener restart failed: Network error: Too many open files"}));
    runtime.advance(10s - 1ms);
    // Still one listener: the refused attempt never produced one.
    EXPECT_EQ(listeners.size(), 1u);
    runtime.advance(1ms);
    EXPECT_EQ(listeners.size(), 2u);
}

TEST_F(UsbReadinessTest, AFailureOfAReplacedListenerIsOnlyLogged) {
    server->start();
    runtime.runUntilIdle();
    auto replaced = listeners[0];
    // The failure is only queued here. The stop and the new start run before it is delivered, so
    // it reaches the server when another listener is already current.
    replaced->setState(ListenerState::failed, addressInUse()); // reported later
    server->stop();
    server->start();
    runtime.runUntilIdle();
    ASSERT_EQ(listeners.size(), 2u);
    EXPECT_EQ(logLines(),
              (std::vector<std::string>{"USB readiness listener failed: Address already in use"}));
    // Had the late report been taken for a failure of the current listener, the server would have
    // dropped the new one and planned a restart.
    EXPECT_TRUE(server->hasListener());
    EXPECT_FALSE(server->isRestartPending());
    EXPECT_EQ(listeners[1]->state(), ListenerState::ready);
}

TEST_F(UsbReadinessTest, AConnectionOutlivesAListenerFailure) {
    server->start();
    runtime.runUntilIdle();
    auto connection = connect();
    listeners[0]->setState(ListenerState::failed, addressInUse());
    runtime.runUntilIdle();
    // Open connections do not depend on the listener that accepted them, so a client that is
    // already connected still gets its reply while the server waits to restart.
    EXPECT_FALSE(connection->isCancelled());
    EXPECT_EQ(server->openConnectionCount(), 1u);
    connection->completeNextSend();
    runtime.runUntilIdle();
    EXPECT_EQ(server->openConnectionCount(), 0u);
}

// ---- On real loopback sockets ---------------------------------------------------------------

// What a client of the port saw: the bytes until the end of the stream, and the error, if any.
struct Probe {
    std::string bytes;
    int error = 0;
};

// Blocks its thread until the server ends the stream or an error occurs. The address is expected
// in network byte order, the port in host order.
Probe probe(in_addr_t address, std::uint16_t port, const std::string& sendFirst) {
    Probe result;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Three seconds without data end the read with an error, so a server that never closes fails
    // the test instead of hanging it.
    timeval timeout{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = address;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        // Saved before close(), which may change errno itself.
        result.error = errno;
        ::close(fd);
        return result;
    }
    // Written before anything is read, so the server has input waiting that it never asked for.
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the process.
    if (!sendFirst.empty()) {
        ::send(fd, sendFirst.data(), sendFirst.size(), MSG_NOSIGNAL);
    }
    char buffer[256];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            result.bytes.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0) {
            result.error = errno;
        } else {
            // A result of 0 is the end of the stream; SO_ERROR then fetches an error still pending
            // on the socket, and stays 0 if there is none.
            socklen_t length = sizeof result.error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &result.error, &length);
        }
        break;
    }
    ::close(fd);
    return result;
}

// Base classes are built before members, so the application exists by the time the Qt runtime is
// constructed and is still there when it is destroyed.
class UsbReadinessTcpTest : public ::testing::Test, private testsupport::WithApplication {
protected:
    void SetUp() override {
        // The real server on a free port (the standard one may be in use on this machine).
        server = UsbReadinessServer::make(
            runtime, UsbReadinessServer::standardPort, [this] { return status; },
            UsbReadinessServer::standardRestartDelays(),
            [this](const std::string& host, std::uint16_t) -> std::shared_ptr<platform::Listener> {
                // Ignores the requested port and passes 0, which lets the system choose a free
                // one; the host is the one the server asked for.
                listener = platform::TcpListener::make(runtime, host, 0);
                return listener;
            });
        server->start();
        // Waits for readiness because the clients need the real port number from the listener.
        ASSERT_TRUE(runUntil([&] { return listener->state() == ListenerState::ready; }));
    }
    void TearDown() override { server->stop(); }

    Probe probeFromThread(in_addr_t address, const std::string& sendFirst = {}) {
        Probe result;
        std::atomic<bool> done{false};
        // The client blocks in its socket calls, while the server needs the event loop of this
        // thread to answer; on one thread they would wait for each other.
        std::thread client([&] {
            result = probe(address, listener->port(), sendFirst);
            done = true;
        });
        // Non-fatal on purpose: an early return would destroy a thread that is still joinable,
        // which terminates the program. Joining also ensures that the result is complete before it
        // is returned.
        EXPECT_TRUE(runUntil([&] { return done.load(); }));
        client.join();
        return result;
    }

    platform::QtRuntime runtime;
    UsbSharingStatus status = UsbSharingStatus::stopped;
    std::shared_ptr<platform::TcpListener> listener;
    std::shared_ptr<UsbReadinessServer> server;
};

TEST_F(UsbReadinessTcpTest, AClientReadsFourBytesThenTheEndOfTheStream) {
    for (auto [current, expected] : {std::pair{UsbSharingStatus::stopped, "OV\x01\x00"},
                                     std::pair{UsbSharingStatus::sharing, "OV\x01\x01"},
                                     std::pair{UsbSharingStatus::unknown, "OV\x01\x02"}}) {
        // Closing a TCP socket with unread input usually resets the connection, which can cost the
        // client the reply. Even after sending 100,000 bytes the client must see all four bytes
        // and an ordinary end.
        for (const std::string& sendFirst :
             std::vector<std::string>{"", "hello?", std::string(100'000, 'x')}) {
            SCOPED_TRACE(sendFirst.size());
            status = current;
            auto seen = probeFromThread(htonl(INADDR_LOOPBACK), sendFirst);
            // The length is given because the last byte can be zero: built from the pointer alone,
            // the stopped reply would end after three bytes.
            EXPECT_EQ(seen.bytes, std::string(expected, 4));
            EXPECT_EQ(seen.error, 0) << std::strerror(seen.error);
        }
    }
    // The client may see the end before the server has finished its own bookkeeping, so the count
    // is waited for.
    EXPECT_TRUE(runUntil([&] { return server->openConnectionCount() == 0; }));
}

TEST_F(UsbReadinessTcpTest, ThePortCannotBeReachedFromAnotherInterface) {
    ifaddrs* interfaces = nullptr;
    ASSERT_EQ(::getifaddrs(&interfaces), 0);
    std::optional<in_addr_t> outside;
    for (auto* entry = interfaces; entry; entry = entry->ifa_next) {
        // An interface can be listed without an address, so the pointer is tested before its
        // family is read.
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET) {
            auto address = reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
            if ((ntohl(address) >> 24) != 127) {
                // Copies the value, which remains valid after the interface list has been freed.
                outside = address;
                break;
            }
        }
    }
    ::freeifaddrs(interfaces);
    if (!outside) {
        GTEST_SKIP() << "this machine has no interface besides the loopback";
    }
    auto seen = probeFromThread(*outside);
    EXPECT_EQ(seen.error, ECONNREFUSED);
    EXPECT_TRUE(seen.bytes.empty());
}

} // namespace
} // namespace orvane
