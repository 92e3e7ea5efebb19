/*
 * Stands in for a network link, with a test playing the far side. Sends are recorded and wait in a
 * queue until the test completes or fails them; delivered bytes collect in an inbox and are
 * matched with armed receives. One mutex guards this state, and completions and state handlers go
 * through the runtime instead of being called directly. Failed and cancelled are final: entering
 * either settles what is outstanding, and later sends and receives get the stored error.
 */
#include "Platform/network/MemoryConnection.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace orvane::platform {

Endpoint MemoryConnection::defaultRemoteEndpoint() {
    return Endpoint{Endpoint::HostKind::ipv4, "192.168.1.20", 50123};
}

NetworkError MemoryConnection::cancelledError() {
    return NetworkError::fromErrno(ECANCELED);
}

// Instances must be owned by a shared_ptr, because postState calls shared_from_this.
std::shared_ptr<MemoryConnection> MemoryConnection::make(Runtime& runtime,
                                                         std::optional<Endpoint> remote) {
    return std::make_shared<MemoryConnection>(Passkey{}, runtime, std::move(remote));
}

MemoryConnection::MemoryConnection(Passkey, Runtime& runtime, std::optional<Endpoint> remote)
    : runtime_(runtime)
    , remote_(std::move(remote)) {}

// ---- Connection -----------------------------------------------------------------------------

void MemoryConnection::setStateHandler(StateHandler handler) {
    // Declared before the lock, so the old handler is destroyed after the mutex is released;
    // destroying its captures could otherwise run code that needs the mutex.
    StateHandler previous;
    std::lock_guard lock(mutex_);
    previous = std::exchange(stateHandler_, std::move(handler));
}

// Changes no state: the test moves the connection on with setState.
void MemoryConnection::start() {
    std::lock_guard lock(mutex_);
    started_ = true;
}

// Sends still outstanding end with the cancelled error. A second call, or one after a failure, has
// no effect.
void MemoryConnection::cancel() {
    setState(ConnectionState::cancelled);
}

ConnectionState MemoryConnection::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void MemoryConnection::receive(std::size_t minimum, std::size_t maximum,
                               ReceiveCompletion completion) {
    std::lock_guard lock(mutex_);
    if (isTerminal()) {
        runtime_.post([completion = std::move(completion), error = terminalError_] {
            completion(std::nullopt, false, error);
        });
        return;
    }
    // A receive never completes with zero bytes while the stream is open: asking for 0 to 0 waits
    // for one byte and takes one.
    minimum = std::max<std::size_t>(minimum, 1);
    receives_.push_back({minimum, std::max(maximum, minimum), std::move(completion)});
    pumpReceives();
}

void MemoryConnection::send(Bytes head, ImmutableBytes body, SendCompletion completion,
                            bool isFinal) {
    if (body) {
        // The record holds the whole message in one piece, head first, and keeps the shared body
        // beside it.
        head.insert(head.end(), body->begin(), body->end());
    }
    std::lock_guard lock(mutex_);
    // An index stays valid when the vector grows and moves its records; a pointer would not.
    // Refused sends are recorded too. The outstanding count stored below is the number of sends
    // waiting ahead of this one.
    const std::size_t index = sends_.size();
    sends_.push_back(
        {std::move(head), isFinal, outstanding_.size(), false, std::nullopt, std::move(body)});
    PendingSend pending{index, std::move(completion)};
    if (isTerminal()) {
        finishSend(std::move(pending), terminalError_);
        return;
    }
    if (writeClosed_) {
        finishSend(std::move(pending), NetworkError::fromErrno(EPIPE));
        return;
    }
    // Reached only while writing is open, so this cannot reopen it after a final send.
    writeClosed_ = isFinal;
    outstanding_.push_back(std::move(pending));
}

std::optional<Endpoint> MemoryConnection::remoteEndpoint() const {
    std::lock_guard lock(mutex_);
    return remote_;
}

std::optional<PeerCertificate> MemoryConnection::peerCertificate() const {
    std::lock_guard lock(mutex_);
    return peerCertificate_;
}

// ---- The test's side ------------------------------------------------------------------------

bool MemoryConnection::isStarted() const {
    std::lock_guard lock(mutex_);
    return started_;
}

bool MemoryConnection::isCancelled() const {
    std::lock_guard lock(mutex_);
    return state_ == ConnectionState::cancelled;
}

std::vector<MemoryConnection::Send> MemoryConnection::sends() const {
    std::lock_guard lock(mutex_);
    return sends_;
}

std::size_t MemoryConnection::sendCount() const {
    std::lock_guard lock(mutex_);
    return sends_.size();
}

std::size_t MemoryConnection::outstandingSendCount() const {
    std::lock_guard lock(mutex_);
    return outstanding_.size();
}

bool MemoryConnection::completeNextSend() {
    std::lock_guard lock(mutex_);
    if (outstanding_.empty()) {
        return false;
    }
    PendingSend pending = std::move(outstanding_.front());
    outstanding_.pop_front();
    finishSend(std::move(pending), std::nullopt);
    return true;
}

std::size_t MemoryConnection::completeAllSends() {
    std::size_t count = 0;
    // The mutex is taken afresh for each send, so one added by another thread meanwhile is
    // completed too.
    while (completeNextSend()) {
        ++count;
    }
    return count;
}

bool MemoryConnection::failNextSend(NetworkError error) {
    std::lock_guard lock(mutex_);
    if (outstanding_.empty()) {
        return false;
    }
    PendingSend pending = std::move(outstanding_.front());
    outstanding_.pop_front();
    finishSend(std::move(pending), std::move(error));
    return true;
}

void MemoryConnection::deliver(Bytes chunk) {
    std::lock_guard lock(mutex_);
    inbox_.insert(inbox_.end(), chunk.begin(), chunk.end());
    pumpReceives();
}

void MemoryConnection::deliverEndOfStream() {
    std::lock_guard lock(mutex_);
    endOfStream_ = true;
    pumpReceives();
}

void MemoryConnection::failReceive(NetworkError error) {
    std::lock_guard lock(mutex_);
    // The error stays set, so receives armed later fail as well, and bytes still in the inbox are
    // no longer handed out.
    receiveError_ = std::move(error);
    pumpReceives();
}

std::size_t MemoryConnection::armedReceiveCount() const {
    std::lock_guard lock(mutex_);
    return receives_.size();
}

void MemoryConnection::setState(ConnectionState state, std::optional<NetworkError> error) {
    std::lock_guard lock(mutex_);
    // The first final state wins, which keeps terminalError_ fixed and the final state reported
    // once.
    if (isTerminal()) {
        return;
    }
    state_ = state;
    switch (state) {
    case ConnectionState::cancelled:
        terminalError_ = cancelledError();
        // Completions are posted before the state change, so they are queued ahead of the state
        // handler's call.
        failEverything(*terminalError_);
        postState(state, std::nullopt);
        break;
    case ConnectionState::failed:
        terminalError_ = error ? *error : NetworkError::fromErrno(ECONNRESET);
        failEverything(*terminalError_);
        postState(state, terminalError_);
        break;
    default:
        postState(state, std::move(error));
        break;
    }
}

void MemoryConnection::setRemoteEndpoint(std::optional<Endpoint> endpoint) {
    std::lock_guard lock(mutex_);
    remote_ = std::move(endpoint);
}

void MemoryConnection::setPeerCertificate(std::optional<PeerCertificate> certificate) {
    std::lock_guard lock(mutex_);
    peerCertificate_ = std::move(certificate);
}

// ---- With the mutex held --------------------------------------------------------------------

bool MemoryConnection::isTerminal() const {
    return state_ == ConnectionState::failed || state_ == ConnectionState::cancelled;
}

void MemoryConnection::finishSend(PendingSend pending, std::optional<NetworkError> error) {
    // The record is updated at once, so the test sees the send as completed before its completion
    // has run.
    Send& record = sends_[pending.index];
    record.completed = true;
    record.error = error;
    if (pending.completion) {
        runtime_.post([completion = std::move(pending.completion), error = std::move(error)] {
            completion(error);
        });
    }
}

void MemoryConnection::failEverything(const NetworkError& error) {
    while (!outstanding_.empty()) {
        PendingSend pending = std::move(outstanding_.front());
        outstanding_.pop_front();
        finishSend(std::move(pending), error);
    }
    while (!receives_.empty()) {
        PendingReceive pending = std::move(receives_.front());
        receives_.pop_front();
        runtime_.post([completion = std::move(pending.completion), error] {
            completion(std::nullopt, false, error);
        });
    }
}

// Serves receives in the order they were armed, looping because one delivery can satisfy several.
// With 10 bytes in the inbox and two receives of 4 to 6 bytes, the first takes 6 and the second
// the remaining 4.
void MemoryConnection::pumpReceives() {
    while (!receives_.empty()) {
        PendingReceive& next = receives_.front();
        std::optional<Bytes> content;
        bool complete = false;
        std::optional<NetworkError> error;
        if (receiveError_) {
            error = receiveError_;
        } else if (inbox_.size() >= next.minimum || (endOfStream_ && !inbox_.empty())) {
            // After the end of the stream, fewer bytes than the minimum are enough, since no more
            // are expected.
            const std::size_t take = std::min(inbox_.size(), next.maximum);
            content = Bytes(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(take));
            inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(take));
            // The end is reported with the last bytes: of 10 bytes and a maximum of 6, the first
            // receive gets 6 and false, the next 4 and true.
            complete = endOfStream_ && inbox_.empty();
        } else if (endOfStream_) {
            // Nothing is left to read, so the receive completes without content, as does each one
            // armed later.
            complete = true;
        } else {
            return; // waits for more bytes
        }
        runtime_.post([completion = std::move(next.completion), content = std::move(content),
                       complete,
                       error = std::move(error)] { completion(content, complete, error); });
        // Popped last, because next refers to this element and its completion is moved out above.
        receives_.pop_front();
    }
}

void MemoryConnection::postState(ConnectionState state, std::optional<NetworkError> error) {
    // The captured pointer keeps the connection alive until the task has run.
    runtime_.post([self = shared_from_this(), state, error = std::move(error)] {
        StateHandler handler;
        {
            std::lock_guard lock(self->mutex_);
            // Looked up when the task runs, so a handler replaced since the change was posted gets
            // the news. The copy is called without the mutex, so it may call back into the
            // connection.
            handler = self->stateHandler_;
        }
        if (handler) {
            handler(state, error);
        }
        if (state == ConnectionState::cancelled) {
            // Cancelled is the last state, so the handler is dropped, which breaks a cycle if it
            // holds the connection. It is destroyed after the lock is released, being declared
            // first.
            StateHandler released;
            std::lock_guard lock(self->mutex_);
            released = std::exchange(self->stateHandler_, nullptr);
        }
    });
}

} // namespace orvane::platform
