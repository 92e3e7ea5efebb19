/*
 * Runs a connection over an already connected socket, with Qt notifiers on the main thread doing
 * the waiting. `send` puts data into a mutex-guarded queue that `pump` writes out as the kernel
 * takes it; `readable` fills `inbound`, from which `deliverReceives` serves armed receives in
 * order. Handlers and completions are posted, so they run after these methods, not inside them.
 * Closing goes in stages: flush the queue, shut down writing, report `cancelled`, discard input
 * until the peer ends or the linger limit passes, then close the descriptor.
 */
#include "Platform/network/TcpConnection.hpp"

#include <QSocketNotifier>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <deque>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvane::platform {

namespace {

// Notifiers may be dropped from inside their own signal; Qt wants those deleted later.
struct DeleteNotifierLater {
    // Deletion waits for the event loop, so the notifier is silenced first; otherwise it could
    // still fire for a descriptor that is already closed.
    void operator()(QSocketNotifier* notifier) const {
        notifier->setEnabled(false);
        QObject::disconnect(notifier, nullptr, nullptr, nullptr);
        notifier->deleteLater();
    }
};
using NotifierPointer = std::unique_ptr<QSocketNotifier, DeleteNotifierLater>;

// Absent when the socket has no peer or belongs to a family other than IPv4 and IPv6.
std::optional<Endpoint> peerOf(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return std::nullopt;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return Endpoint{Endpoint::HostKind::ipv4, text, ntohs(v4->sin_port)};
    }
    if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        return Endpoint{Endpoint::HostKind::ipv6, text, ntohs(v6->sin6_port)};
    }
    return std::nullopt;
}

// The most one activation reads; what is left stays in the kernel's buffer for the next one.
constexpr std::size_t readChunk = 64 * 1024;

} // namespace

// Held apart from TcpConnection because a graceful close goes on after the connection object is
// gone.
struct TcpConnection::Core : std::enable_shared_from_this<Core> {
    struct Outgoing {
        Bytes bytes;
        // Bytes the kernel has already taken; the item is written once this reaches the size of
        // `bytes`.
        std::size_t offset = 0;
        SendCompletion completion;
        bool isFinal = false;
    };
    struct PendingReceive {
        std::size_t minimum = 0;
        std::size_t maximum = 0;
        ReceiveCompletion completion;
    };

    Core(Runtime& r, int descriptor)
        : runtime(r)
        , fd(descriptor)
        , remote(peerOf(descriptor)) {}

    ~Core() {
        // Only reached once the socket is closed or was never taken into use; any send still
        // waiting gets its one completion.
        closeDescriptor();
        failSends(NetworkError::fromErrno(ECANCELED));
    }

    // Separate from the constructor because weak_from_this gives nothing until a shared_ptr owns
    // the Core. The slots hold weak references, since the Core owns the notifiers.
    void setUp() {
        std::weak_ptr<Core> weak = weak_from_this();
        readNotifier.reset(new QSocketNotifier(fd, QSocketNotifier::Read));
        writeNotifier.reset(new QSocketNotifier(fd, QSocketNotifier::Write));
        // Qt creates notifiers enabled. Reading waits for an armed receive, writing for bytes the
        // kernel would not take.
        readNotifier->setEnabled(false);
        writeNotifier->setEnabled(false);
        QObject::connect(readNotifier.get(), &QSocketNotifier::activated, [weak] {
            if (auto core = weak.lock()) {
                core->readable();
            }
        });
        QObject::connect(writeNotifier.get(), &QSocketNotifier::activated, [weak] {
            if (auto core = weak.lock()) {
                core->pump();
            }
        });
    }

    // ---- delivery -----------------------------------------------------------------------

    void setState(ConnectionState next, std::optional<NetworkError> error = std::nullopt) {
        // Changed at once, reported later: the code that follows already acts on the new state.
        state = next;
        // The socket's bookkeeping stays alive until its change has been reported.
        runtime.post([core = shared_from_this(), next, error] {
            if (core->stateHandler) {
                auto handler = core->stateHandler; // the handler may replace itself
                handler(next, error);
                // Nothing follows `cancelled`; letting the handler go frees what it holds.
                if (next == ConnectionState::cancelled) {
                    core->stateHandler = nullptr;
                }
            }
        });
    }

    void completeSend(SendCompletion completion, std::optional<NetworkError> error) {
        if (completion) {
            runtime.post([completion = std::move(completion), error] { completion(error); });
        }
    }

    // The queue is emptied and closed under one lock, so a send from another thread is either
    // among the dropped ones or refused by `enqueue`; none is left without an answer.
    void failSends(const NetworkError& error) {
        std::deque<Outgoing> dropped;
        {
            std::lock_guard lock(mutex);
            dropped.swap(outgoing);
            closedForSending = true;
        }
        for (auto& item : dropped) {
            completeSend(std::move(item.completion), error);
        }
    }

    void failReceives(const NetworkError& error) {
        auto dropped = std::move(receives);
        receives.clear();
        for (auto& item : dropped) {
            if (item.completion) {
                runtime.post([completion = std::move(item.completion), error] {
                    completion(std::nullopt, false, error);
                });
            }
        }
    }

    // ---- sending ------------------------------------------------------------------------

    void enqueue(Bytes bytes, SendCompletion completion, bool isFinal) {
        bool schedule = false;
        {
            std::lock_guard lock(mutex);
            if (!closedForSending) {
                outgoing.push_back(Outgoing{std::move(bytes), 0, std::move(completion), isFinal});
                // A final send closes the queue behind itself.
                closedForSending = isFinal;
                // One posted pump serves every send queued before it runs: three sends in a row
                // post one job.
                schedule = !pumpPosted;
                pumpPosted = true;
                // Marks the send as taken. A completion still set after the lock belongs to a
                // refused send and gets EPIPE.
                completion = nullptr;
            }
        }
        if (completion) {
            completeSend(std::move(completion), NetworkError::fromErrno(EPIPE));
            return;
        }
        if (schedule) {
            runtime.post([weak = weak_from_this()] {
                if (auto core = weak.lock()) {
                    core->pump();
                }
            });
        }
    }

    // Writes what the kernel takes now (main thread).
    void pump() {
        std::vector<SendCompletion> done;
        std::optional<NetworkError> failure;
        bool drained = false;
        {
            std::lock_guard lock(mutex);
            // Cleared under the lock before the queue is read, so a send arriving after this pass
            // posts a new pump.
            pumpPosted = false;
            // Sends made before `start` stay queued until `start` pumps again. A close before
            // `start` still flushes them.
            if (fd < 0 || (state == ConnectionState::setup && !closing)) {
                return;
            }
            while (!outgoing.empty()) {
                auto& item = outgoing.front();
                // An empty item skips the write and completes at once, which lets a final send
                // without bytes just end the stream.
                if (item.offset < item.bytes.size()) {
                    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a
                    // signal that would end the process.
                    ssize_t written = ::send(fd, item.bytes.data() + item.offset,
                                             item.bytes.size() - item.offset, MSG_NOSIGNAL);
                    if (written < 0) {
                        if (errno == EINTR) {
                            continue;
                        }
                        // A full kernel buffer is no failure: the item stays in front with its
                        // offset. If 4 of 10 bytes were taken, the next pass sends 6 from offset
                        // 4.
                        if (errno != EAGAIN && errno != EWOULDBLOCK) {
                            failure = NetworkError::fromErrno(errno);
                        }
                        break;
                    }
                    item.offset += static_cast<std::size_t>(written);
                    continue;
                }
                if (item.isFinal) {
                    shutDownWriting();
                }
                // Success means that the kernel has taken all the bytes, not that the peer has
                // received them.
                done.push_back(std::move(item.completion));
                outgoing.pop_front();
            }
            drained = outgoing.empty();
        }
        // Posted before a failure is handled, so sends that were fully written report success
        // ahead of the errors of the rest.
        for (auto& completion : done) {
            completeSend(std::move(completion), std::nullopt);
        }
        if (failure) {
            // Has to stay outside the block above: `fail` locks the same mutex again.
            fail(*failure);
            return;
        }
        if (writeNotifier) {
            // Enabled only while bytes wait. An idle socket is nearly always writable and would
            // keep the event loop busy.
            writeNotifier->setEnabled(!drained);
        }
        if (drained && closing) {
            flushed();
        }
    }

    void shutDownWriting() {
        // A final send and the later close both come here; the second call does nothing.
        if (!writeShut && fd >= 0) {
            ::shutdown(fd, SHUT_WR);
            writeShut = true;
        }
    }

    // ---- receiving ----------------------------------------------------------------------

    void readable() {
        if (fd < 0) {
            return;
        }
        std::array<std::uint8_t, readChunk> buffer;
        ssize_t count;
        do {
            count = ::read(fd, buffer.data(), buffer.size());
        } while (count < 0 && errno == EINTR);
        if (count < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                // Nobody is left to hear of a read error during the close, so it just ends the
                // close.
                if (closing) {
                    finalClose();
                } else {
                    fail(NetworkError::fromErrno(errno));
                }
            }
            return;
        }
        if (closing) {
            // Thrown away: the peer's bytes only need to leave the kernel's buffer.
            if (count == 0) {
                finalClose();
            }
            return;
        }
        if (count == 0) {
            // Only the peer's sending side has ended; the state stays `ready` and sends still go
            // out.
            peerEnded = true;
        } else {
            inbound.insert(inbound.end(), buffer.begin(), buffer.begin() + count);
        }
        deliverReceives();
    }

    // Serves receives in the order they were armed. With 10 bytes waiting, a receive of 4 to 6
    // bytes gets 6, and a second one like it gets the other 4. A receive of at least 5 would wait
    // instead, unless the peer has ended.
    void deliverReceives() {
        while (!receives.empty()) {
            auto& front = receives.front();
            // A minimum of 0 counts as 1, so an open stream does not complete a receive with
            // nothing.
            std::size_t wanted = std::max<std::size_t>(front.minimum, 1);
            if (inbound.size() < wanted && !peerEnded) {
                break;
            }
            std::size_t take = std::min(inbound.size(), front.maximum);
            std::optional<Bytes> content;
            if (take > 0) {
                content = Bytes(inbound.begin(), inbound.begin() + static_cast<long>(take));
                inbound.erase(inbound.begin(), inbound.begin() + static_cast<long>(take));
            }
            // Set only once the last waiting byte is handed out; receives armed after that
            // complete without content.
            bool complete = peerEnded && inbound.empty();
            runtime.post([completion = std::move(front.completion), content = std::move(content),
                          complete] { completion(content, complete, std::nullopt); });
            receives.pop_front();
        }
        updateReading();
    }

    void updateReading() {
        if (!readNotifier || fd < 0) {
            return;
        }
        // In normal running the socket is read only while a receive is armed, so unread bytes fill
        // the kernel's buffer and TCP slows the peer down. During a close, reading starts once
        // writing is shut down.
        bool wanted = closing
                          ? writeShut
                          : (state == ConnectionState::ready && !peerEnded && !receives.empty());
        readNotifier->setEnabled(wanted);
    }

    // ---- ending -------------------------------------------------------------------------

    void fail(const NetworkError& error) {
        // An error during a close ends it early and is not reported as `failed`.
        if (fd < 0 || closing) {
            finalClose();
            return;
        }
        setState(ConnectionState::failed, error);
        failReceives(error);
        failSends(error);
        closeDescriptor();
    }

    // Graceful close: flush, shut down the write side, discard until the peer is done.
    void beginClose() {
        if (closing || fd < 0) {
            return;
        }
        closing = true;
        // The Core holds itself while it closes, as its connection may be gone already;
        // `finalClose` breaks this cycle.
        keepAlive = shared_from_this();
        failReceives(NetworkError::fromErrno(ECANCELED));
        // Bounds the close for a peer that takes no more data or never ends its side. The weak
        // reference keeps the task from prolonging the Core's life.
        lingerTask = runtime.startTask(
            [&rt = runtime, weak = weak_from_this()](CancellationToken token) -> QCoro::Task<void> {
                try {
                    co_await rt.sleep(lingerLimit, Clock::media, token);
                } catch (const CancellationError&) {
                    // Runtime shutdown or the close has ended: either way nothing waits longer.
                }
                if (auto core = weak.lock()) {
                    core->finalClose();
                }
            });
        // With nothing queued this goes straight on to `flushed`; otherwise the write notifier
        // carries on. It needs `closing` set first, or a connection not yet started would return
        // early.
        pump();
    }

    void flushed() {
        // Comes before updateReading, which looks at `writeShut` to begin discarding input.
        shutDownWriting();
        if (state != ConnectionState::cancelled) {
            setState(ConnectionState::cancelled);
        }
        updateReading();
    }

    void finalClose() {
        // Cancelling the linger task below makes it call this method once more; that second call
        // stops here.
        if (fd < 0 && !keepAlive) {
            return;
        }
        lingerTask.cancel();
        // A state that is already final has been reported and is left alone.
        if (state != ConnectionState::cancelled && state != ConnectionState::failed) {
            setState(ConnectionState::cancelled);
        }
        // Sends are still queued here when the linger limit or an error cut the flush short.
        failSends(NetworkError::fromErrno(ECANCELED));
        closeDescriptor();
        // Released from the main queue, not from inside a notifier's signal.
        runtime.post([keep = std::move(keepAlive)] {});
        keepAlive = nullptr;
    }

    void closeDescriptor() {
        // Notifiers go before the descriptor, whose number the system may give to another file as
        // soon as it is closed.
        readNotifier.reset();
        writeNotifier.reset();
        std::lock_guard lock(mutex);
        closedForSending = true;
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    Runtime& runtime;
    // Owned by the Core; -1 once closed, which the other methods take as the sign to do nothing.
    int fd;
    std::optional<Endpoint> remote;
    NotifierPointer readNotifier;
    NotifierPointer writeNotifier;

    // Main thread only.
    ConnectionState state = ConnectionState::setup;
    StateHandler stateHandler;
    std::deque<PendingReceive> receives;
    // Bytes read from the socket that no receive has taken yet.
    Bytes inbound;
    bool peerEnded = false;
    bool closing = false;
    bool writeShut = false;
    std::shared_ptr<Core> keepAlive;
    TaskHandle lingerTask;

    // Any thread, under `mutex` (fd is written under it too, read freely on the main thread).
    std::mutex mutex;
    std::deque<Outgoing> outgoing;
    bool closedForSending = false;
    bool pumpPosted = false;
};

// Takes over the descriptor, which must be in non-blocking mode already: `pump` writes until the
// kernel reports that it is full, and a blocking socket would hold up the main thread there.
std::shared_ptr<TcpConnection> TcpConnection::adopt(Runtime& runtime, int descriptor) {
    runtime.assertMainThread("TcpConnection::adopt");
    auto core = std::make_shared<Core>(runtime, descriptor);
    core->setUp();
    return std::shared_ptr<TcpConnection>(new TcpConnection(std::move(core)));
}

TcpConnection::TcpConnection(std::shared_ptr<Core> core)
    : core_(std::move(core)) {}

TcpConnection::~TcpConnection() {
    // Nobody listens any more, but the socket still closes gracefully, on the main queue.
    auto release = [](const std::shared_ptr<Core>& core) {
        // Cleared first, so neither the close nor a report still in the queue calls the handler.
        core->stateHandler = nullptr;
        core->beginClose();
    };
    // Fetched before `core_` is moved into the job below.
    Runtime& runtime = core_->runtime;
    if (runtime.isMainThread()) {
        release(core_);
    } else {
        runtime.post([core = std::move(core_), release] { release(core); });
    }
}

void TcpConnection::setStateHandler(StateHandler handler) {
    core_->runtime.assertMainThread("TcpConnection::setStateHandler");
    core_->stateHandler = std::move(handler);
}

void TcpConnection::start() {
    core_->runtime.assertMainThread("TcpConnection::start");
    if (core_->state != ConnectionState::setup || core_->closing) {
        return;
    }
    // `ready` has to be set before the next two calls: `pump` does nothing during setup, and
    // reading is enabled only in `ready`. They then take up the sends and receives that were
    // waiting.
    core_->setState(ConnectionState::ready);
    core_->pump();
    core_->deliverReceives();
}

void TcpConnection::cancel() {
    core_->runtime.assertMainThread("TcpConnection::cancel");
    // After a failure the descriptor is closed and beginClose would return at once, so `cancelled`
    // is reported here, which also releases the state handler.
    if (core_->state == ConnectionState::failed) {
        core_->setState(ConnectionState::cancelled);
        return;
    }
    core_->beginClose();
}

ConnectionState TcpConnection::state() const {
    return core_->state;
}

void TcpConnection::receive(std::size_t minimum, std::size_t maximum,
                            ReceiveCompletion completion) {
    core_->runtime.assertMainThread("TcpConnection::receive");
    auto& core = *core_;
    if (core.fd < 0 || core.closing || core.state == ConnectionState::failed ||
        core.state == ConnectionState::cancelled) {
        core.runtime.post([completion = std::move(completion)] {
            completion(std::nullopt, false, NetworkError::fromErrno(ECANCELED));
        });
        return;
    }
    core.receives.push_back(
        Core::PendingReceive{minimum, std::max(maximum, minimum), std::move(completion)});
    if (core.state == ConnectionState::ready) {
        core.deliverReceives();
    }
}

void TcpConnection::send(Bytes head, ImmutableBytes body, SendCompletion completion, bool isFinal) {
    // The plain port carries short messages only: one buffer is simplest.
    if (body) {
        head.insert(head.end(), body->begin(), body->end());
    }
    // Touches only what the mutex guards, so any thread may send.
    core_->enqueue(std::move(head), std::move(completion), isFinal);
}

std::optional<Endpoint> TcpConnection::remoteEndpoint() const {
    // Looked up once when the socket was adopted, so it stays available after the close.
    return core_->remote;
}

} // namespace orvane::platform
