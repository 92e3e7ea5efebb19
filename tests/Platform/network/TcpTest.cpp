/*
 * Checks the TCP listener and its connections over loopback, with real sockets on both ends. The
 * fixture's listen() starts a listener that stores each accepted connection and passes it to
 * onConnection, where a test installs its host side. The peer is a blocking Client that
 * runClient() puts on a second thread, while the main thread turns the event loop so that the
 * host's callbacks can run. Callbacks write into fixture members or into locals captured by
 * reference, so a test waits with runUntil for the outcome before it reads it. The shortage of
 * descriptors is played through in a child process, outside the fixture.
 */
#include "Platform/network/TcpConnection.hpp"
#include "Platform/network/TcpListener.hpp"
#include "Platform/runtime/QtRuntime.hpp"
#include "tests/support/QtTestSupport.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;
using testsupport::runUntil;

// A plain blocking client, as the tablet's side of adb's forwarding would be.
struct Client {
    int fd = -1;
    int error = 0;

    // Connects at once and does not throw: a refused connection leaves its errno in `error`, which
    // stays 0 on success.
    explicit Client(std::uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Three seconds bound each blocking send and receive. A host that never answers makes recv
        // return -1, so a test fails with an error instead of hanging.
        timeval timeout{3, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            error = errno;
        }
    }
    ~Client() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // Loops because send may take only part of the bytes. An empty string sends nothing and
    // returns true.
    bool sendAll(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it
            // SIGPIPE would end the whole test process.
            ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                error = errno;
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Everything until the end of the stream; `error` is set when it ended otherwise.
    std::string readToEnd() {
        std::string data;
        char buffer[4096];
        for (;;) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                data.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            // Zero is the orderly end of the stream, a negative result a reset or the receive
            // timeout. Either way the bytes read so far are returned.
            if (n < 0) {
                error = errno;
            } else {
                // A reset that came after the end of the stream shows only here.
                socklen_t length = sizeof error;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            }
            return data;
        }
    }
};

class TcpTest : public ::testing::Test, private testsupport::WithApplication {
protected:
    // Lets the last notifications arrive while the members they touch still exist.
    void TearDown() override {
        // The test body has returned by now, so the locals that its onConnection captured are
        // gone. It is dropped before the loop turns again, or a late connection would call into
        // them.
        onConnection = nullptr;
        connections.clear();
        // The condition never holds, so the loop turns for the whole 50 ms.
        runUntil([] { return false; }, 50ms);
    }

    // A ready listener on a free loopback port whose connections go to `onConnection`.
    std::shared_ptr<TcpListener> listen() {
        // A test may listen more than once. A `ready` left from an earlier listener would satisfy
        // the wait below before the new one had reported.
        listenerStates.clear();
        // Port 0 lets the system choose a free port, which port() tells after the start.
        auto listener = TcpListener::make(runtime, "127.0.0.1", 0);
        listener->setStateHandler([this](ListenerState state, std::optional<NetworkError> error) {
            listenerStates.push_back(state);
            listenerError = error;
        });
        listener->setNewConnectionHandler([this](std::shared_ptr<Connection> connection) {
            // Stored before the callback runs, so that a test can rely on `connections` from
            // inside it. This reference also keeps the connection alive after the callback
            // returns.
            connections.push_back(connection);
            if (onConnection) {
                onConnection(connection);
            }
        });
        EXPECT_EQ(listener->start(), std::nullopt);
        EXPECT_TRUE(runUntil([&] {
            return std::find(listenerStates.begin(), listenerStates.end(), ListenerState::ready) !=
                   listenerStates.end();
        }));
        EXPECT_NE(listener->port(), 0);
        return listener;
    }

    // Runs `client` on its own thread while the event loop turns.
    void runClient(const std::function<void()>& client) {
        // Written by the client's thread and read by the main one, hence atomic. Plain variables
        // that `client` fills may be read once runClient returns, because the join orders those
        // writes before the reads.
        std::atomic<bool> done{false};
        std::thread thread([&] {
            client();
            done = true;
        });
        EXPECT_TRUE(runUntil([&] { return done.load(); }));
        thread.join();
    }

    // Declared first and so destroyed last, after the connections and handlers below it.
    QtRuntime runtime;
    std::vector<ListenerState> listenerStates;
    std::optional<NetworkError> listenerError;
    std::vector<std::shared_ptr<Connection>> connections;
    // May be empty: the listener's handler then only stores the connection.
    std::function<void(const std::shared_ptr<Connection>&)> onConnection;
};

// Answers every connection with one final message and cancels it once that is written.
void replyAndClose(const std::shared_ptr<Connection>& connection, Bytes reply,
                   std::vector<std::optional<NetworkError>>& completions) {
    connection->start();
    // The completion holds the connection weakly, so a pending send does not keep its own
    // connection alive. If it is gone by then, only the result is recorded.
    std::weak_ptr<Connection> weak = connection;
    connection->send(
        std::move(reply),
        [weak, &completions](std::optional<NetworkError> error) {
            completions.push_back(error);
            if (auto connection = weak.lock()) {
                connection->cancel();
            }
        },
        true);
}

// The host never calls receive here. Closing a socket with unread input normally makes TCP send a
// reset, which can cost the peer the reply it has not read yet; the talkative peer, with 200,000
// unread bytes, provokes just that.
TEST_F(TcpTest, AFinalReplyArrivesWholeAndIsFollowedByTheEndOfTheStream) {
    struct Case {
        const char* name;
        std::size_t sentFirst; // bytes the peer sends before it reads
        bool halfClose;        // whether the peer then shuts down its sending side
    };
    for (Case c : {Case{"silent peer", 0, false}, Case{"talkative peer", 200'000, false},
                   Case{"peer that half-closes", 5, true}}) {
        SCOPED_TRACE(c.name);
        connections.clear();
        auto listener = listen();
        // Fresh for each case and captured by reference. The wait for `cancelled` below keeps the
        // case from ending while its connection still has states to report.
        std::vector<std::optional<NetworkError>> completions;
        std::vector<ConnectionState> states;
        onConnection = [&](const std::shared_ptr<Connection>& connection) {
            connection->setStateHandler([&](ConnectionState state, std::optional<NetworkError>) {
                states.push_back(state);
            });
            replyAndClose(connection, {0x4F, 0x56, 0x01, 0x02}, completions);
        };
        std::string received;
        int clientError = 0;
        runClient([&] {
            Client client(listener->port());
            client.sendAll(std::string(c.sentFirst, 'x'));
            if (c.halfClose) {
                ::shutdown(client.fd, SHUT_WR);
            }
            received = client.readToEnd();
            clientError = client.error;
        });
        EXPECT_EQ(received, std::string("\x4F\x56\x01\x02", 4));
        EXPECT_EQ(clientError, 0) << std::strerror(clientError); // no reset
        // The client can see the end of the stream before the host has reported its own end, so
        // the loop has to turn further.
        ASSERT_TRUE(runUntil(
            [&] { return !states.empty() && states.back() == ConnectionState::cancelled; }));
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_EQ(completions[0], std::nullopt);
        EXPECT_EQ(states, (std::vector<ConnectionState>{ConnectionState::ready,
                                                        ConnectionState::cancelled}));
        listener->cancel();
    }
}

// Eleven bytes taken at most three at a time need at least four deliveries, such as 3, 3, 3 and 2,
// so this also checks that nothing is lost between one receive and the next.
TEST_F(TcpTest, ReceivesWhatThePeerSentThenItsEndOfStream) {
    auto listener = listen();
    std::string received;
    std::atomic<bool> complete{false};
    // Declared apart from its assignment because the lambda calls itself through this variable.
    // One receive gives one callback, so each callback must arm the next until the stream is
    // complete.
    std::function<void(const std::shared_ptr<Connection>&)> arm;
    arm = [&](const std::shared_ptr<Connection>& connection) {
        connection->receive(1, 3,
                            [&, connection](std::optional<Bytes> content, bool isComplete,
                                            std::optional<NetworkError> error) {
                                EXPECT_EQ(error, std::nullopt);
                                EXPECT_TRUE(runtime.isMainThread());
                                // The end of the stream may come without any content.
                                if (content) {
                                    EXPECT_LE(content->size(), 3u);
                                    received.append(content->begin(), content->end());
                                }
                                complete = isComplete;
                                if (!isComplete) {
                                    arm(connection);
                                }
                            });
    };
    onConnection = [&](const std::shared_ptr<Connection>& connection) {
        EXPECT_TRUE(connection->remoteEndpoint()->isLoopback());
        connection->start();
        arm(connection);
    };
    runClient([&] {
        Client client(listener->port());
        client.sendAll("hello, host");
        ::shutdown(client.fd, SHUT_WR);
        // Keeps the socket open until the host has seen the end, so that the end comes from the
        // half-close and not from the client closing its descriptor.
        while (!complete) {
            std::this_thread::sleep_for(5ms);
        }
    });
    EXPECT_TRUE(complete);
    EXPECT_EQ(received, "hello, host");
    connections.front()->cancel();
}

TEST_F(TcpTest, SendsFromAnyThreadGoOutInOrderAndCompleteOnTheMainQueue) {
    auto listener = listen();
    std::vector<int> completed;
    bool allOnMain = true;
    onConnection = [&](const std::shared_ptr<Connection>& connection) {
        connection->start();
        // Joined at once, so the three sends are queued while the main thread stands still in this
        // callback. Completions on the main queue can run only afterwards, which is why
        // `completed` needs no lock.
        std::thread([&, connection] {
            for (int index = 0; index < 3; ++index) {
                Bytes chunk(100'000, static_cast<std::uint8_t>('a' + index));
                // `index` is copied because the loop has moved on, and its thread has ended, when
                // the completion runs.
                connection->send(std::move(chunk), [&, index](std::optional<NetworkError> error) {
                    EXPECT_EQ(error, std::nullopt);
                    allOnMain = allOnMain && runtime.isMainThread();
                    completed.push_back(index);
                    // The last completion cancels the connection. That ends the stream; without it
                    // readToEnd would wait until its receive timed out.
                    if (index == 2) {
                        connections.front()->cancel();
                    }
                });
            }
        }).join();
    };
    std::string received;
    runClient([&] {
        Client client(listener->port());
        received = client.readToEnd();
    });
    ASSERT_EQ(received.size(), 300'000u);
    EXPECT_EQ(received.substr(0, 100'000), std::string(100'000, 'a'));
    EXPECT_EQ(received.substr(200'000), std::string(100'000, 'c'));
    EXPECT_EQ(completed, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(allOnMain);
}

TEST_F(TcpTest, APeerResetFailsTheConnection) {
    auto listener = listen();
    std::optional<NetworkError> receiveError;
    std::vector<std::pair<ConnectionState, std::optional<NetworkError>>> states;
    onConnection = [&](const std::shared_ptr<Connection>& connection) {
        connection->setStateHandler([&](ConnectionState state, std::optional<NetworkError> error) {
            states.emplace_back(state, error);
        });
        connection->start();
        connection->receive(1, 100,
                            [&](std::optional<Bytes>, bool, std::optional<NetworkError> error) {
                                receiveError = error;
                            });
    };
    runClient([&] {
        Client client(listener->port());
        // Lingering for zero seconds makes the close in the client's destructor send a reset
        // instead of an orderly end.
        linger reset{1, 0};
        ::setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    });
    ASSERT_TRUE(runUntil([&] { return receiveError.has_value(); }));
    EXPECT_EQ(receiveError->code(), ECONNRESET);
    // Exactly two reports: the failure must follow one earlier state and must not be repeated.
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[1].first, ConnectionState::failed);
    EXPECT_EQ(states[1].second, receiveError);
    // A send after the failure still gets its one completion, with an error.
    std::optional<std::optional<NetworkError>> late;
    // The outer optional tells that the completion ran, the inner one whether it brought an error.
    // A send that succeeded would fill `late` with an empty inner value and fail the last check.
    connections.front()->send({1}, [&](std::optional<NetworkError> error) { late = error; });
    ASSERT_TRUE(runUntil([&] { return late.has_value(); }));
    EXPECT_TRUE(late->has_value());
}

// The failure is told twice: start() returns it at once, and the state handler gets an equal error
// later from the event loop.
TEST_F(TcpTest, ABusyPortFailsAtStartAndThroughTheStateHandler) {
    auto first = listen();
    auto second = TcpListener::make(runtime, "127.0.0.1", first->port());
    std::optional<NetworkError> reported;
    second->setStateHandler([&](ListenerState state, std::optional<NetworkError> error) {
        EXPECT_EQ(state, ListenerState::failed);
        reported = error;
    });
    auto returned = second->start();
    ASSERT_TRUE(returned);
    EXPECT_EQ(returned->code(), EADDRINUSE);
    EXPECT_EQ(returned->description(), "Address already in use");
    EXPECT_FALSE(reported); // never inline
    ASSERT_TRUE(runUntil([&] { return reported.has_value(); }));
    EXPECT_EQ(reported, returned);

    // Once the first one is gone the port can be bound again at once.
    std::uint16_t port = first->port();
    // No wait follows, so cancel() itself has to release the port before it returns.
    first->cancel();
    auto third = TcpListener::make(runtime, "127.0.0.1", port);
    EXPECT_EQ(third->start(), std::nullopt);
    EXPECT_EQ(third->port(), port);
    third->cancel();
}

TEST_F(TcpTest, ACancelledListenerTakesNoMoreConnections) {
    auto listener = listen();
    std::uint16_t port = listener->port();
    listener->cancel();
    // The client connects only after the end was reported. It can do so on the main thread because
    // the kernel refuses the connection without the event loop's help.
    ASSERT_TRUE(runUntil([&] { return listenerStates.back() == ListenerState::cancelled; }));
    Client client(port);
    EXPECT_EQ(client.error, ECONNREFUSED);
}

// User and system time of the whole process, its other threads included. A loop that spins on
// failing system calls spends much of its time in the system part.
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
int exhaustDescriptorsAndRecover() {
    const auto failed = [](const char* step) {
        std::fprintf(stderr, "failed: %s\n", step);
        return 1;
    };
    testsupport::testApplication();
    QtRuntime runtime;
    auto listener = TcpListener::make(runtime, "127.0.0.1", 0);
    std::vector<ListenerState> seen;
    std::vector<std::shared_ptr<Connection>> connections;
    listener->setStateHandler(
        [&](ListenerState state, std::optional<NetworkError>) { seen.push_back(state); });
    listener->setNewConnectionHandler(
        [&](std::shared_ptr<Connection> connection) { connections.push_back(connection); });
    // start() returns an error or nothing, so a true value means that it failed.
    if (listener->start() || !runUntil([&] { return seen.size() == 1; })) {
        return failed("listening");
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Only the soft limit is lowered, and never raised: 1024 becomes 256, while 100 stays 100.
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
    // Runs this loop once while descriptors are still free; the measured run below happens when
    // none are.
    sleepFor(1ms);
    // Every free descriptor is taken; one is given back for the client's end of a connection,
    // so the listener finds none for its end.
    std::vector<int> taken;
    // dup takes a new descriptor on each turn and returns -1 once the limit is reached, which ends
    // the loop.
    for (int descriptor = ::dup(0); descriptor >= 0; descriptor = ::dup(0)) {
        taken.push_back(descriptor);
    }
    const auto giveBack = [&] {
        ::close(taken.back());
        taken.pop_back();
    };
    giveBack();
    // Its socket uses up the one free descriptor. The connect still succeeds because the kernel
    // completes it in the listener's backlog, before anything is accepted.
    Client client(listener->port());
    if (client.error != 0) {
        return failed("connecting");
    }
    if (!runUntil([&] { return listener->state() == ListenerState::waiting; })) {
        return failed("reporting that accepting waits");
    }
    const double cpuBefore = cpuSeconds();
    sleepFor(600ms);
    // A listener that retried without pause would use close to 0.6 s of processor time in these
    // 600 ms; half of that is the bound.
    if (cpuSeconds() - cpuBefore > 0.3) {
        return failed("resting while no descriptor is free");
    }
    if (!connections.empty()) {
        return failed("accepting without a descriptor");
    }
    while (!taken.empty()) {
        giveBack();
    }
    // No new client connects: the one that has waited in the backlog must be accepted now.
    if (!runUntil([&] { return connections.size() == 1; })) {
        return failed("accepting again once descriptors are free");
    }
    // One `waiting` for the whole shortage: attempts that fail meanwhile must not be reported
    // again.
    const std::vector<ListenerState> expected{ListenerState::ready, ListenerState::waiting,
                                              ListenerState::ready};
    if (listener->state() != ListenerState::ready || seen != expected) {
        return failed("reporting ready again");
    }
    listener->cancel();
    connections.clear();
    // Lets outstanding notifications run while the locals that the handlers refer to still exist.
    runUntil([] { return false; }, 50ms);
    return 0;
}

// Lowering the descriptor limit would starve the other tests, so it runs in a child process.
TEST(TcpListenerDescriptors, RunningOutOfDescriptorsPausesAcceptingUntilSomeAreFree) {
    // In this style the child starts the test program afresh and runs only this test, instead of
    // going on from a fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(exhaustDescriptorsAndRecover()), ::testing::ExitedWithCode(0), "");
}

TEST(TcpListenerMake, RefusesAPortOutOfRangeAndAHostThatIsNoAddress) {
    testsupport::testApplication();
    QtRuntime runtime;
    // The nearest values outside the range on either side. The refusal comes from make() as an
    // exception, before any start; reaching ADD_FAILURE means that nothing was thrown.
    for (int port : {-1, 65536}) {
        try {
            TcpListener::make(runtime, "127.0.0.1", port);
            ADD_FAILURE() << port;
        } catch (const NetworkError& error) {
            EXPECT_EQ(error.code(), EINVAL);
            EXPECT_EQ(error.description(),
                      "TCP port " + std::to_string(port) + " is outside the valid range 0-65535");
        }
    }
    // Host names are not looked up: only a literal address is accepted, of either IP version.
    EXPECT_THROW(TcpListener::make(runtime, "localhost", 9001), NetworkError);
    EXPECT_NO_THROW(TcpListener::make(runtime, "::1", 9001));
}

} // namespace
} // namespace orvane::platform
