#pragma once

// The in-memory twin of a connection, for unit tests: nothing touches a socket. The test plays
// the network: it completes sends (one, all, or with an error), delivers received chunks and
// the end of the stream to armed receives, and drives state changes. The twin keeps the
// contract of Connection.hpp; every handler and completion goes through the runtime's main
// queue, so with the virtual runtime a test decides exactly when they run (runUntilIdle).
//
// What the twin does on its own, as the contract requires:
// - `send` (any thread) records the bytes in call order; the send stays outstanding until the
//   test completes it. Sends handed over after a final message, after `cancel` or after the
//   connection failed complete at once with an error.
// - `cancel` completes every outstanding send and armed receive with "Operation canceled"
//   (ECANCELED) and reports the state `cancelled`; the bytes stay recorded. A state change to
//   `failed` does the same with its error.
// - Once `cancelled` has been delivered the state handler is released (as the platform does),
//   which frees a handler that holds its connection.
// The test side (all but `send`) is for the main thread.

#include "Platform/network/Connection.hpp"
#include "Platform/runtime/Runtime.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace orvane::platform {

class MemoryConnection final : public Connection,
                               public std::enable_shared_from_this<MemoryConnection> {
    struct Passkey {};

public:
    // One call of `send`, as the twin recorded it.
    struct Send {
        Bytes bytes;
        bool isFinal = false;
        // Sends of this connection that were still outstanding when this one was handed over.
        std::size_t outstandingBefore = 0;
        bool completed = false;
        // The error the send completed with; none while outstanding or after success.
        std::optional<NetworkError> error;
        // The shared body as it was handed over (`bytes` holds the head and a copy of it).
        ImmutableBytes body;
    };

    // A tablet on the local network, unless the test says otherwise.
    static Endpoint defaultRemoteEndpoint();
    static NetworkError cancelledError();

    static std::shared_ptr<MemoryConnection>
    make(Runtime& runtime, std::optional<Endpoint> remote = defaultRemoteEndpoint());
    MemoryConnection(Passkey, Runtime& runtime, std::optional<Endpoint> remote);

    // ---- Connection -------------------------------------------------------------------------
    void setStateHandler(StateHandler handler) override;
    void start() override;
    void cancel() override;
    ConnectionState state() const override;
    void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) override;
    using Connection::send;
    void send(Bytes head, ImmutableBytes body, SendCompletion completion,
              bool isFinal = false) override;
    std::optional<Endpoint> remoteEndpoint() const override;
    std::optional<PeerCertificate> peerCertificate() const override;

    // ---- The test's side ----------------------------------------------------------------------
    bool isStarted() const;
    bool isCancelled() const;
    // Every send so far, in call order.
    std::vector<Send> sends() const;
    std::size_t sendCount() const;
    std::size_t outstandingSendCount() const;
    // Completes the oldest outstanding send without error; false when none is outstanding.
    bool completeNextSend();
    // Completes every outstanding send without error; returns how many.
    std::size_t completeAllSends();
    // Completes the oldest outstanding send with `error` (the state stays as it is; drive a
    // failure with setState); false when none is outstanding.
    bool failNextSend(NetworkError error);

    // Bytes from the peer, handed to armed receives (now or when one is armed).
    void deliver(Bytes chunk);
    // The peer closed its sending side: receives complete (after the bytes still waiting) as
    // complete.
    void deliverEndOfStream();
    // Receiving failed: every armed receive, and every later one, completes with `error`.
    void failReceive(NetworkError error);
    std::size_t armedReceiveCount() const;

    // Reports a state change. `failed` and `cancelled` are final: outstanding sends and armed
    // receives complete with the error (ECANCELED for `cancelled`), later changes are ignored.
    void setState(ConnectionState state, std::optional<NetworkError> error = std::nullopt);

    void setRemoteEndpoint(std::optional<Endpoint> endpoint);
    void setPeerCertificate(std::optional<PeerCertificate> certificate);

private:
    struct PendingSend {
        std::size_t index = 0; // into sends_
        SendCompletion completion;
    };
    struct PendingReceive {
        std::size_t minimum = 1;
        std::size_t maximum = 1;
        ReceiveCompletion completion;
    };

    // With the mutex held; the jobs they post run later on the main queue.
    bool isTerminal() const;
    void finishSend(PendingSend pending, std::optional<NetworkError> error);
    void failEverything(const NetworkError& error);
    void pumpReceives();
    void postState(ConnectionState state, std::optional<NetworkError> error);

    Runtime& runtime_;
    mutable std::mutex mutex_;
    ConnectionState state_ = ConnectionState::setup;
    StateHandler stateHandler_;
    bool started_ = false;
    bool writeClosed_ = false;
    std::optional<NetworkError> terminalError_;
    std::vector<Send> sends_;
    std::deque<PendingSend> outstanding_;
    std::deque<PendingReceive> receives_;
    Bytes inbox_;
    bool endOfStream_ = false;
    std::optional<NetworkError> receiveError_;
    std::optional<Endpoint> remote_;
    std::optional<PeerCertificate> peerCertificate_;
};

} // namespace orvane::platform
