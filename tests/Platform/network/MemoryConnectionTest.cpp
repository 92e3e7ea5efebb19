/*
 * Drives the in-memory connection and listener that stand in for network sockets. Calls change
 * their state at once, but completions and handlers are posted to the virtual runtime's main
 * queue, so a test acts, calls runUntilIdle() and only then looks at what was reported. SendLog
 * and Received reduce those reports to plain values that can be compared, with errors cut down to
 * their codes.
 */
#include "Platform/network/MemoryConnection.hpp"

#include "Platform/network/MemoryListener.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"

#include <cerrno>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::platform {
namespace {

Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// The completions it hands out hold a pointer to this object, so it must stay in place until they
// have run. Their order in the list is the order in which they ran.
struct SendLog {
    std::vector<std::pair<int, std::optional<int>>> completions; // (send id, error code)
    Connection::SendCompletion completion(int id) {
        return [this, id](std::optional<NetworkError> error) {
            completions.emplace_back(id, error ? std::optional<int>(error->code()) : std::nullopt);
        };
    }
};

// Content and completion are separate: no content with isComplete set is a plain end of stream,
// while an error arrives with neither.
struct Received {
    std::optional<Bytes> content;
    bool isComplete = false;
    std::optional<int> errorCode;
    bool operator==(const Received&) const = default;
};

class MemoryConnectionTest : public ::testing::Test {
protected:
    Connection::ReceiveCompletion receiveInto(std::vector<Received>& out) {
        return [&out](std::optional<Bytes> content, bool isComplete,
                      std::optional<NetworkError> error) {
            out.push_back(
                {content, isComplete, error ? std::optional<int>(error->code()) : std::nullopt});
        };
    }

    // Declared before the connection, which is built from it; members are initialised in this
    // order and destroyed in reverse.
    VirtualRuntime runtime;
    std::shared_ptr<MemoryConnection> connection = MemoryConnection::make(runtime);
};

TEST_F(MemoryConnectionTest, RecordsSendsAndCompletesThemInOrderThroughTheMainQueue) {
    SendLog log;
    connection->send(bytes("one"), log.completion(1));
    connection->send(bytes("two"), log.completion(2), true);
    ASSERT_EQ(connection->outstandingSendCount(), 2u);

    // Completes the oldest outstanding send. The record changes at once, the caller's completion
    // runs later.
    EXPECT_TRUE(connection->completeNextSend());
    EXPECT_TRUE(log.completions.empty()) << "completions are posted, never inline";
    runtime.runUntilIdle();
    EXPECT_EQ(log.completions, (decltype(log.completions){{1, std::nullopt}}));

    EXPECT_TRUE(connection->failNextSend(NetworkError(EPIPE, "Broken pipe")));
    // Both sends are settled by now, so there is nothing left to complete and the call says so.
    EXPECT_FALSE(connection->completeNextSend());
    runtime.runUntilIdle();
    EXPECT_EQ(log.completions, (decltype(log.completions){{1, std::nullopt}, {2, EPIPE}}));

    const auto sends = connection->sends();
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0].bytes, bytes("one"));
    EXPECT_FALSE(sends[0].isFinal);
    // Counts the sends still open when this one was made: none for the first, one for the second.
    // The number is not revised when earlier sends complete.
    EXPECT_EQ(sends[0].outstandingBefore, 0u);
    EXPECT_TRUE(sends[0].completed);
    EXPECT_FALSE(sends[0].error);
    EXPECT_TRUE(sends[1].isFinal);
    EXPECT_EQ(sends[1].outstandingBefore, 1u);
    EXPECT_EQ(sends[1].error->code(), EPIPE);
}

TEST_F(MemoryConnectionTest, NothingIsWrittenAfterAFinalMessage) {
    SendLog log;
    connection->send(bytes("bye"), log.completion(1), true);
    // A send after the final one is refused with EPIPE and never becomes outstanding. Its
    // completion is posted during this call, before completeAllSends() posts the other, so id 2 is
    // reported ahead of id 1.
    connection->send(bytes("late"), log.completion(2));
    EXPECT_EQ(connection->outstandingSendCount(), 1u);
    connection->completeAllSends();
    runtime.runUntilIdle();
    EXPECT_EQ(log.completions, (decltype(log.completions){{2, EPIPE}, {1, std::nullopt}}));
}

TEST_F(MemoryConnectionTest, CancelFailsWhatIsOutstandingAndReportsCancelledOnce) {
    std::vector<ConnectionState> states;
    connection->setStateHandler(
        [&](ConnectionState state, std::optional<NetworkError>) { states.push_back(state); });
    connection->start();
    connection->setState(ConnectionState::ready);
    SendLog log;
    std::vector<Received> received;
    // One send and one receive are left open, so that cancelling has something of each kind to
    // fail.
    connection->send(bytes("frame"), log.completion(1));
    connection->receive(1, 100, receiveInto(received));

    connection->cancel();
    connection->cancel();
    connection->setState(ConnectionState::ready); // final: ignored
    // A send after the cancellation still gets its completion, with the same error as the one that
    // was open.
    connection->send(bytes("after"), log.completion(2));
    runtime.runUntilIdle();

    EXPECT_TRUE(connection->isStarted());
    // The second cancel() and the later change to ready add nothing, because cancelled is a final
    // state.
    EXPECT_EQ(states, (std::vector{ConnectionState::ready, ConnectionState::cancelled}));
    EXPECT_EQ(connection->state(), ConnectionState::cancelled);
    EXPECT_EQ(log.completions, (decltype(log.completions){{1, ECANCELED}, {2, ECANCELED}}));
    EXPECT_EQ(received, (std::vector<Received>{{std::nullopt, false, ECANCELED}}));
    EXPECT_EQ(connection->sends().size(), 2u) << "the bytes handed over stay recorded";
}

TEST_F(MemoryConnectionTest, AFailureCompletesWithItsError) {
    std::vector<std::optional<int>> stateErrors;
    connection->setStateHandler([&](ConnectionState state, std::optional<NetworkError> error) {
        EXPECT_EQ(state, ConnectionState::failed);
        stateErrors.push_back(error ? std::optional<int>(error->code()) : std::nullopt);
    });
    SendLog log;
    connection->send(bytes("frame"), log.completion(1));
    // The error given with the failed state goes both to the state handler and to the send that
    // was still open.
    connection->setState(ConnectionState::failed, NetworkError(ETIMEDOUT, "Connection timed out"));
    runtime.runUntilIdle();
    EXPECT_EQ(stateErrors, (std::vector<std::optional<int>>{ETIMEDOUT}));
    EXPECT_EQ(log.completions, (decltype(log.completions){{1, ETIMEDOUT}}));
}

TEST_F(MemoryConnectionTest, CancelledConnectionLetsGoOfAHandlerThatHoldsIt) {
    std::weak_ptr<MemoryConnection> weak = connection;
    // The handler owns the connection and the connection owns the handler, a cycle that would keep
    // both alive. Cancelling has to drop the handler to break it.
    connection->setStateHandler(
        [held = connection](ConnectionState, std::optional<NetworkError>) {});
    connection->cancel();
    runtime.runUntilIdle();
    // Gives up the fixture's own reference; only then can the weak pointer show whether another
    // one remained.
    connection.reset();
    EXPECT_TRUE(weak.expired());
}

TEST_F(MemoryConnectionTest, ReceivesTakeWhatArrivedWithinTheirBounds) {
    std::vector<Received> received;
    connection->deliver(bytes("ab"));
    // The arguments are the least and the most bytes to take. Two bytes have arrived and three are
    // needed, so the receive stays armed.
    connection->receive(3, 4, receiveInto(received));
    runtime.runUntilIdle();
    EXPECT_TRUE(received.empty()) << "waits for the minimum";

    connection->deliver(bytes("cdef"));
    runtime.runUntilIdle();
    ASSERT_EQ(received.size(), 1u);
    // Six bytes are there now and at most four may be taken: "abcd" goes out and "ef" waits for
    // the next receive.
    EXPECT_EQ(received[0], (Received{bytes("abcd"), false, std::nullopt}));

    connection->deliverEndOfStream();
    // After the end of the stream the minimum no longer holds. The two bytes left are handed over
    // at once with isComplete set, and the next receive gets the end alone.
    connection->receive(10, 100, receiveInto(received));
    connection->receive(1, 100, receiveInto(received));
    runtime.runUntilIdle();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[1], (Received{bytes("ef"), true, std::nullopt}));
    EXPECT_EQ(received[2], (Received{std::nullopt, true, std::nullopt}));

    // A receive made after this call reports the error, even though the stream had already ended.
    connection->failReceive(NetworkError(ECONNRESET, "Connection reset by peer"));
    connection->receive(1, 100, receiveInto(received));
    runtime.runUntilIdle();
    EXPECT_EQ(received.back(), (Received{std::nullopt, false, ECONNRESET}));
    EXPECT_EQ(connection->armedReceiveCount(), 0u);
}

TEST_F(MemoryConnectionTest, ReportsWhatTheTestSetsForThePeer) {
    EXPECT_EQ(connection->remoteEndpoint(), MemoryConnection::defaultRemoteEndpoint());
    EXPECT_FALSE(connection->peerCertificate());
    const Endpoint usb{Endpoint::HostKind::ipv4, "127.0.0.1", 40000};
    connection->setRemoteEndpoint(usb);
    connection->setPeerCertificate(PeerCertificate{{0x30, 0x82}, std::nullopt});
    // The values set by the test replace the defaults, which are a fixed endpoint and no
    // certificate.
    EXPECT_EQ(connection->remoteEndpoint(), usb);
    EXPECT_EQ(connection->peerCertificate()->der, (Bytes{0x30, 0x82}));
}

TEST_F(MemoryConnectionTest, SendsFromAnotherThreadAreRecordedInCallOrder) {
    // Only the sends happen on the other thread. It is joined before the queue is run, so the
    // completions are run on the test's own thread.
    std::thread other([&] {
        for (std::uint8_t i = 0; i < 50; ++i) {
            connection->send(Bytes{i}, [](std::optional<NetworkError>) {});
        }
    });
    other.join();
    connection->completeAllSends();
    runtime.runUntilIdle();
    const auto sends = connection->sends();
    ASSERT_EQ(sends.size(), 50u);
    // Each send carries its loop index as its single byte, so a lost or swapped send shows up as a
    // wrong value.
    for (std::uint8_t i = 0; i < 50; ++i) {
        EXPECT_EQ(sends[i].bytes, Bytes{i});
        EXPECT_TRUE(sends[i].completed);
    }
}

TEST(MemoryListenerTest, HandsTestMadeConnectionsToItsHandlerWhileReady) {
    VirtualRuntime runtime;
    auto listener = MemoryListener::make(runtime, 0);
    std::vector<ListenerState> states;
    std::vector<std::shared_ptr<Connection>> accepted;
    listener->setStateHandler(
        [&](ListenerState state, std::optional<NetworkError>) { states.push_back(state); });
    listener->setNewConnectionHandler(
        [&](std::shared_ptr<Connection> c) { accepted.push_back(c); });

    auto early = MemoryConnection::make(runtime);
    EXPECT_FALSE(listener->accept(early)) << "not listening yet";
    // start() returns an error if it fails, so an empty result means that the listener is ready.
    EXPECT_FALSE(listener->start());
    // Asking for port 0 gives a fixed ephemeral port, which makes the number predictable in tests.
    EXPECT_EQ(listener->port(), MemoryListener::ephemeralPort);
    auto first = MemoryConnection::make(runtime);
    EXPECT_TRUE(listener->accept(first));
    EXPECT_TRUE(accepted.empty()) << "handed over through the main queue";
    runtime.runUntilIdle();
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0], first);

    auto second = MemoryConnection::make(runtime);
    // Being accepted does not guarantee delivery: the hand-over is only posted, and the cancel
    // below comes before it runs, so the handler never sees this connection.
    EXPECT_TRUE(listener->accept(second));
    listener->cancel(); // before the hand-over ran
    runtime.runUntilIdle();
    EXPECT_EQ(accepted.size(), 1u);
    EXPECT_EQ(states, (std::vector{ListenerState::ready, ListenerState::cancelled}));
    EXPECT_FALSE(listener->accept(second));
}

TEST(MemoryListenerTest, AFailedStartIsReturnedAndReported) {
    VirtualRuntime runtime;
    auto listener = MemoryListener::make(runtime, 9000);
    std::vector<std::optional<int>> failures;
    listener->setStateHandler([&](ListenerState state, std::optional<NetworkError> error) {
        EXPECT_EQ(state, ListenerState::failed);
        failures.push_back(error ? std::optional<int>(error->code()) : std::nullopt);
    });
    // Arms the failure for the next start(), so it has to come before that call.
    listener->failNextStart(NetworkError(EADDRINUSE, "Address already in use"));
    const auto error = listener->start();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), EADDRINUSE);
    // The state has changed by the time start() returns, whereas the handler hears of it only once
    // the queue runs.
    EXPECT_EQ(listener->state(), ListenerState::failed);
    runtime.runUntilIdle();
    EXPECT_EQ(failures, (std::vector<std::optional<int>>{EADDRINUSE}));
}

} // namespace
} // namespace orvane::platform
