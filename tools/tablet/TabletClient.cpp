/*
 * Connects to a host as a tablet would, over TLS or a bare socket, and writes what happens as one
 * JSON object per line, ending in an exit status. One thread does everything: a poll loop sends
 * scripted and timed messages, and reads bytes into a buffer that is cut into messages and picture
 * payloads. The host's hello starts the script clock and makes the client introduce itself. Any
 * step may return an Ending, which travels up unchanged through the callers to the final close
 * event. An empty optional means carry on.
 */
#include "tools/tablet/TabletClient.hpp"

#include "OrvaneTransport/FrameCodec.hpp"
#include "OrvaneTransport/VideoLadder.hpp"
#include "OrvaneTransport/WireError.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace orvane::tablet {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The frame of an unknown type that --misbehave garbage sends.
const std::vector<std::uint8_t> garbageFrame{0xEE, 0x00, 0x00, 0x00, 0x04, 0xDE, 0xAD, 0xBE, 0xEF};

// Takes the oldest queued error, usually the root cause, and clears the rest. Entries left in
// OpenSSL's per-thread queue would make a later SSL_get_error or ERR_peek_error report a failure
// that belongs to an earlier call.
std::string openSslError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return "unknown TLS error";
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

const char* codecName(transport::CodecId codec) {
    return codec == transport::CodecId::hevc ? "hevc" : "h264";
}

// The NAL unit types of an Annex B picture in order, so that a test can see the parameter
// sets in front of a keyframe.
std::vector<int> nalTypes(transport::CodecId codec, const std::vector<std::uint8_t>& picture) {
    std::vector<int> types;
    // Looks for the three-byte start code 00 00 01. The four-byte form is found too, because its
    // leading zero is simply stepped over. The bound keeps the header byte at k + 3 inside the
    // picture, so an empty or very short picture gives an empty list.
    for (std::size_t k = 0; k + 3 < picture.size(); ++k) {
        if (picture[k] != 0 || picture[k + 1] != 0 || picture[k + 2] != 1) {
            continue;
        }
        const std::uint8_t header = picture[k + 3];
        // H.264 keeps the type in the low five bits, HEVC in the six bits above the lowest one.
        // For example 0x67 in H.264 gives 7, a sequence parameter set, and 0x40 in HEVC gives 32,
        // a video parameter set.
        types.push_back(codec == transport::CodecId::hevc ? (header >> 1) & 0x3F : header & 0x1F);
        // Together with the loop's own increment this moves on four bytes, past the start code and
        // the header byte.
        k += 3;
    }
    return types;
}

const char* sideName(transport::HostSide side) {
    switch (side) {
    case transport::HostSide::left:
        return "left";
    case transport::HostSide::right:
        return "right";
    case transport::HostSide::top:
        return "top";
    case transport::HostSide::bottom:
        return "bottom";
    case transport::HostSide::unknown:
        break;
    }
    return "unknown";
}

// With a read rate, the socket's receive buffer (and so the window the host may fill) stays this
// small, so that the host's sends wait for the tablet's reads as they would for a slow link.
constexpr int slowReadReceiveBuffer = 8 * 1024;

// True also when poll reports an error or hang-up on the descriptor, so the read or write that
// follows is what finds the cause. False covers both a timeout and a failed poll.
bool waitFor(int descriptor, short events, int timeoutMs) {
    pollfd entry{descriptor, events, 0};
    return ::poll(&entry, 1, timeoutMs) > 0;
}

} // namespace

// The byte stream to the host: TLS over the socket, or the bare socket for --misbehave plain
// and silent. Non-blocking once connected.
class TabletClient::Link {
public:
    // The outcome of one read: bytes arrived, nothing is there yet, or the stream ended. For a
    // non-zero size exactly one of count, wouldBlock and endReason is set, and readAvailable
    // relies on that when it dereferences endReason.
    struct Read {
        std::size_t count = 0;
        bool wouldBlock = false;
        // Set when the stream ended: why, and the system's or the TLS library's text.
        std::optional<std::string> endReason;
        std::optional<std::string> error;
    };

    // Takes ownership of a connected descriptor, which the destructor closes.
    explicit Link(int descriptor)
        : descriptor_(descriptor) {}
    // The TLS objects go before the descriptor they use, and SSL_set_fd leaves closing that
    // descriptor to us. This sends no TLS close; the orderly end is close(), which tabletEnds
    // calls.
    ~Link() {
        if (ssl_ != nullptr) {
            SSL_free(ssl_);
        }
        if (context_ != nullptr) {
            SSL_CTX_free(context_);
        }
        ::close(descriptor_);
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    int descriptor() const { return descriptor_; }
    SSL* ssl() const { return ssl_; }

    // The TLS handshake, blocking with a bound; an error text when it failed.
    std::optional<std::string> handshake(const TabletCredentials* credentials) {
        // Both TLS objects are stored in members at once, so the early returns below need no
        // cleanup of their own.
        context_ = SSL_CTX_new(TLS_client_method());
        if (context_ == nullptr) {
            return openSslError();
        }
        // The host's certificate is self-signed; the tablet shows its fingerprint instead.
        SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
        // The host speaks TLS 1.3 only.
        SSL_CTX_set_min_proto_version(context_, TLS1_3_VERSION);
        // Null credentials mean that no client certificate is offered, which is how the
        // noCertificate misbehaviour reaches the host.
        if (credentials != nullptr &&
            (SSL_CTX_use_certificate(context_, credentials->certificate()) != 1 ||
             SSL_CTX_use_PrivateKey(context_, credentials->key()) != 1)) {
            return openSslError();
        }
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, descriptor_);
        // The socket is still blocking here. Ten seconds limit each single receive or send inside
        // SSL_connect, not the handshake as a whole.
        timeval limit{10, 0};
        ::setsockopt(descriptor_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(descriptor_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        const int result = SSL_connect(ssl_);
        if (result != 1) {
            const int error = SSL_get_error(ssl_, result);
            // A system-level failure with an empty OpenSSL queue has its reason in errno. If errno
            // is zero as well, the peer ended the stream in the middle of the handshake.
            if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
                return errno != 0 ? std::string(std::strerror(errno))
                                  : std::string("the host closed the connection");
            }
            return openSslError();
        }
        // From here on the poll loop decides when to wait, so a read must return at once when
        // nothing is there.
        makeNonBlocking();
        return std::nullopt;
    }

    // Zero timeouts turn the handshake's limits off again. Connections without TLS skip the
    // handshake, so run() calls this directly for them.
    void makeNonBlocking() {
        timeval none{0, 0};
        ::setsockopt(descriptor_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
        ::setsockopt(descriptor_, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
        ::fcntl(descriptor_, F_SETFL, ::fcntl(descriptor_, F_GETFL) | O_NONBLOCK);
    }

    // Bytes that OpenSSL has already decrypted but not handed out. Poll can't see them, since they
    // have left the socket, so the loop has to ask here before it sleeps.
    bool hasBuffered() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }

    Read read(std::uint8_t* data, std::size_t size) {
        Read result;
        if (ssl_ == nullptr) {
            const ssize_t count = ::recv(descriptor_, data, size, 0);
            if (count > 0) {
                result.count = static_cast<std::size_t>(count);
            } else if (count == 0) {
                result.endReason = "eof";
            } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                result.wouldBlock = true;
            } else {
                result.endReason = errno == ECONNRESET ? "reset" : "error";
                result.error = std::strerror(errno);
            }
            return result;
        }
        const int count = SSL_read(ssl_, data, static_cast<int>(size));
        if (count > 0) {
            result.count = static_cast<std::size_t>(count);
            return result;
        }
        // Saved at once, because the OpenSSL calls that follow may change errno.
        const int savedErrno = errno;
        switch (SSL_get_error(ssl_, count)) {
        case SSL_ERROR_WANT_READ:
        // TLS may need to write before it can go on reading. Both cases mean that no data is
        // ready, and the caller tries again later.
        case SSL_ERROR_WANT_WRITE:
            result.wouldBlock = true;
            break;
        // The host ended TLS properly with a close_notify, which is told apart from a bare end of
        // the TCP stream.
        case SSL_ERROR_ZERO_RETURN:
            result.endReason = "closeNotify";
            break;
        case SSL_ERROR_SYSCALL:
            if (ERR_peek_error() == 0 && count == 0) {
                result.endReason = "eof";
            } else if (savedErrno == ECONNRESET) {
                result.endReason = "reset";
                result.error = std::strerror(savedErrno);
            } else {
                result.endReason = "error";
                result.error = ERR_peek_error() != 0 ? openSslError() : std::strerror(savedErrno);
            }
            break;
        default:
            // OpenSSL can report a stream that stops without close_notify as a protocol error. It
            // is turned into the same "eof" as above, and the queue is cleared so that the entry
            // does not colour the next call.
            if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                ERR_clear_error();
                result.endReason = "eof";
            } else {
                result.endReason = "tlsError";
                result.error = openSslError();
            }
            break;
        }
        return result;
    }

    // Writes all of `bytes`, waiting for the socket as needed; an error text when it failed.
    std::optional<std::string> write(const std::vector<std::uint8_t>& bytes) {
        // Counts what has been accepted so far, since one call may take just part of the bytes.
        // With 10,000 bytes and a first send of 4,000, the next one starts at offset 4,000 with
        // 6,000 left. Empty input returns success without touching the socket.
        std::size_t written = 0;
        while (written < bytes.size()) {
            if (ssl_ == nullptr) {
                const ssize_t count = ::send(descriptor_, bytes.data() + written,
                                             bytes.size() - written, MSG_NOSIGNAL);
                if (count >= 0) {
                    written += static_cast<std::size_t>(count);
                } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                    // The ten seconds apply to each wait and not to the whole write, so a slow
                    // host that keeps taking some bytes does not time out.
                    if (!waitFor(descriptor_, POLLOUT, 10'000)) {
                        return std::string("write timed out");
                    }
                } else {
                    return std::string(std::strerror(errno));
                }
                continue;
            }
            const int count =
                SSL_write(ssl_, bytes.data() + written, static_cast<int>(bytes.size() - written));
            if (count > 0) {
                written += static_cast<std::size_t>(count);
                continue;
            }
            const int savedErrno = errno;
            const int error = SSL_get_error(ssl_, count);
            // TLS may have to read before it can write, hence the choice of poll event. OpenSSL
            // wants a write that was put off to be repeated with the same data, and this holds
            // because `written` has not moved.
            if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
                if (!waitFor(descriptor_, error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN,
                             10'000)) {
                    return std::string("write timed out");
                }
                continue;
            }
            return ERR_peek_error() != 0 ? openSslError() : std::string(std::strerror(savedErrno));
        }
        return std::nullopt;
    }

    // Our side's end: TLS close, write side shut down, then what the host still sends is read
    // and dropped for a moment, so that closing does not reset the connection under it.
    void close() {
        // Called once, so it sends our close_notify without waiting for the host's. After this the
        // socket is read directly, and under TLS the dropped bytes are still encrypted.
        if (ssl_ != nullptr) {
            SSL_shutdown(ssl_);
        }
        ::shutdown(descriptor_, SHUT_WR);
        const auto until = std::chrono::steady_clock::now() + 500ms;
        std::uint8_t scratch[16384];
        while (std::chrono::steady_clock::now() < until) {
            // Short waits let the 500 ms limit be checked about every 50 ms when the host is
            // quiet. The host's own end of stream finishes the loop sooner.
            if (!waitFor(descriptor_, POLLIN, 50)) {
                continue;
            }
            const ssize_t count = ::recv(descriptor_, scratch, sizeof scratch, 0);
            if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) {
                break;
            }
        }
    }

private:
    int descriptor_;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
};

TabletClient::TabletClient(TabletOptions options, std::vector<ScriptStep> script,
                           std::ostream& events)
    : options_(std::move(options))
    , script_(std::move(script))
    , events_(events) {}

// Defined here, where Link is a complete type, because the owning pointer to it has to be able to
// delete it.
TabletClient::~TabletClient() = default;

// Flushes after each line, so that a program reading the events through a pipe sees them as they
// happen.
void TabletClient::emit(const std::string& line) {
    events_ << line << std::endl;
}

// The tablet's time as sent on the wire. Clock sync requests carry it out and their responses
// bring it back, so both ends of a round trip are measured on this one clock.
std::uint64_t TabletClient::clientMicros() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
            .count());
}

// Sets up in order: credentials, output file, decoder, connection, handshake, loop. Local problems
// are thus reported before the host is contacted. Each return goes through finish, so a close
// event is written for early failures too.
ExitStatus TabletClient::run() {
    // The duration limit counts from here and therefore includes the time spent connecting.
    started_ = Clock::now();
    readBudget_.emplace(options_.readRate, started_);
    const Misbehaviour misbehaviour = options_.misbehaviour;
    tls_ = misbehaviour != Misbehaviour::plain && misbehaviour != Misbehaviour::silent;
    // The credentials are needed just when a client certificate will be offered. In that case
    // certificateFolder must hold a value, because it is dereferenced without a check.
    if (tls_ && misbehaviour != Misbehaviour::noCertificate) {
        try {
            credentials_.emplace(TabletCredentials::loadOrCreate(
                *options_.certificateFolder, options_.deviceName, options_.certificateDays));
        } catch (const CredentialsError& error) {
            return finish({"tablet", "credentials", error.what(), ExitStatus::credentials});
        }
    }
    if (options_.saveVideo) {
        video_.open(*options_.saveVideo, std::ios::binary | std::ios::trunc);
        if (!video_) {
            return finish({"tablet", "saveVideo", "cannot write " + options_.saveVideo->string(),
                           ExitStatus::usage});
        }
    }
    if (options_.decode) {
        decoder_ = std::make_unique<VideoDecoder>();
    }

    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(options_.port);
    if (const int resolved = getaddrinfo(options_.host.c_str(), port.c_str(), &hints, &found);
        resolved != 0) {
        return finish(
            {"tablet", "cannotConnect", gai_strerror(resolved), ExitStatus::cannotConnect});
    }
    int descriptor = -1;
    std::string connectError = "no address";
    // Tries the resolved addresses in order and stops at the first that connects. A failed one
    // resets the descriptor to -1, so a negative value after the loop means that none worked, and
    // connectError holds the last failure.
    for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
        descriptor = ::socket(address->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (descriptor < 0) {
            connectError = std::strerror(errno);
            continue;
        }
        if (readBudget_->limits()) {
            // Before connecting: the window is agreed in the handshake.
            ::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &slowReadReceiveBuffer,
                         sizeof slowReadReceiveBuffer);
        }
        if (::connect(descriptor, address->ai_addr, address->ai_addrlen) == 0) {
            break;
        }
        connectError = std::strerror(errno);
        ::close(descriptor);
        descriptor = -1;
    }
    freeaddrinfo(found);
    if (descriptor < 0) {
        return finish({"tablet", "cannotConnect", connectError, ExitStatus::cannotConnect});
    }
    // Turns off Nagle's algorithm, so that small messages such as input events and clock sync
    // requests leave at once instead of waiting to be merged.
    const int one = 1;
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    link_ = std::make_unique<Link>(descriptor);

    if (tls_) {
        if (auto error = link_->handshake(credentials_ ? &*credentials_ : nullptr)) {
            return finish({"host", "handshakeFailed", *error, ExitStatus::handshakeFailed});
        }
    } else {
        link_->makeNonBlocking();
        // Plain sends its bytes straight away, without waiting for a hello. Silent sends nothing
        // here and goes on to the loop.
        if (misbehaviour == Misbehaviour::plain) {
            if (auto ending = sendBytes(options_.raw.empty() ? garbageFrame : options_.raw)) {
                return finish(*ending);
            }
        }
    }
    // The loop has no exit other than returning an ending, so the dereference below is valid.
    const std::optional<Ending> ending = loop();
    return finish(*ending);
}

// Each pass does what is due, works out the next moment at which something will be due, and sleeps
// in poll until then or until the host sends.
std::optional<TabletClient::Ending> TabletClient::loop() {
    for (;;) {
        const auto now = Clock::now();
        if (options_.duration && now - started_ >= *options_.duration) {
            return tabletEnds("duration");
        }
        if (helloAt_) {
            // Step times count from the hello, and nothing scripted is sent before it. Several due
            // steps run in one pass. The script must be sorted by time, because a step waits for
            // all those in front of it.
            while (nextStep_ < script_.size() && now >= *helloAt_ + script_[nextStep_].at) {
                if (auto ending = perform(script_[nextStep_++].action)) {
                    return ending;
                }
            }
            if (options_.clockSyncInterval.count() > 0 && now >= nextClockSync_) {
                // Moves on from the planned time and not from now, so small delays don't add up.
                // After a long delay one request goes out per pass, with a poll timeout of zero,
                // until the plan has caught up.
                nextClockSync_ += options_.clockSyncInterval;
                if (auto ending = perform(SendClockSync{})) {
                    return ending;
                }
            }
        }
        std::optional<Clock::time_point> deadline;
        auto consider = [&](Clock::time_point moment) {
            if (!deadline || moment < *deadline) {
                deadline = moment;
            }
        };
        if (options_.duration) {
            consider(started_ + *options_.duration);
        }
        if (helloAt_ && nextStep_ < script_.size()) {
            consider(*helloAt_ + script_[nextStep_].at);
        }
        if (helloAt_ && options_.clockSyncInterval.count() > 0) {
            consider(nextClockSync_);
        }
        // Out of read budget: nothing is read (the host's bytes wait) until it has grown again.
        const bool mayRead = readBudget_->allowance(now) > 0;
        if (!mayRead) {
            consider(readBudget_->resumeAt(now));
        }
        // With no deadline at all, poll waits until the host sends something or closes.
        int timeoutMs = -1;
        if (deadline) {
            // Rounded up, since rounding 0.4 ms down to 0 would spin until the deadline. A past
            // deadline gives 0. A wait of 90 s is cut to 60 s, and the next pass works out the
            // remaining 30 s.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            timeoutMs = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
        }
        if (mayRead && link_->hasBuffered()) {
            timeoutMs = 0;
        }
        pollfd entry{link_->descriptor(), POLLIN, 0};
        // When the budget is spent the socket is left out and poll is a plain sleep. Otherwise
        // unread bytes would wake it at once, again and again.
        const int ready = ::poll(&entry, mayRead ? 1 : 0, timeoutMs);
        if (mayRead && (ready > 0 || link_->hasBuffered())) {
            if (auto ending = readAvailable()) {
                return ending;
            }
        }
    }
}

// Reads until nothing is waiting, the budget is spent or the run ends, and hands each chunk to
// processBuffer before reading the next.
std::optional<TabletClient::Ending> TabletClient::readAvailable() {
    std::uint8_t chunk[65536];
    for (;;) {
        // The allowance is asked for again before each read, because spend lowers it and time
        // raises it. With 3,000 bytes allowed, no more than 3,000 are requested although the chunk
        // holds 65,536.
        const std::size_t allowed = std::min(sizeof chunk, readBudget_->allowance(Clock::now()));
        if (allowed == 0) {
            return std::nullopt;
        }
        const Link::Read read = link_->read(chunk, allowed);
        if (read.count > 0) {
            readBudget_->spend(read.count);
            buffer_.insert(buffer_.end(), chunk, chunk + read.count);
            if (auto ending = processBuffer()) {
                return ending;
            }
            continue;
        }
        if (read.wouldBlock) {
            return std::nullopt;
        }
        return hostEnded(*read.endReason, read.error);
    }
}

// Switches between two states. Without a pending frame the buffer holds encoded messages; after a
// video header the next payloadLength bytes are raw picture data and must not be decoded as
// messages.
std::optional<TabletClient::Ending> TabletClient::processBuffer() {
    std::size_t offset = 0;
    std::optional<Ending> ending;
    while (!ending && offset < buffer_.size()) {
        if (pendingFrame_) {
            // At least 1 here, since handle finishes a frame with an empty payload itself, so the
            // loop always moves forward. For a payload of 5,000 with 3,000 bytes buffered, all
            // 3,000 are taken and the remaining 2,000 come from later reads.
            const std::size_t wanted = pendingFrame_->payloadLength - picture_.size();
            const std::size_t taking = std::min(wanted, buffer_.size() - offset);
            picture_.insert(picture_.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset),
                            buffer_.begin() + static_cast<std::ptrdiff_t>(offset + taking));
            offset += taking;
            if (picture_.size() == pendingFrame_->payloadLength) {
                ending = finishVideoFrame();
            }
            continue;
        }
        try {
            const auto decoded =
                transport::FrameCodec::decode(buffer_, static_cast<std::int64_t>(offset));
            offset += static_cast<std::size_t>(decoded.bytesConsumed);
            ending = handle(decoded.message);
        } catch (const transport::WireError& error) {
            // The message has not fully arrived. Its first bytes stay in the buffer and are
            // decoded again from the start after the next read.
            if (error.errorCase() == transport::WireError::Case::truncated) {
                break;
            }
            // tabletEnds closes the link and returns an ok ending, which is then changed into a
            // protocol error with the decoder's description.
            ending = tabletEnds("protocolError");
            ending->error = error.description();
            ending->status = ExitStatus::protocolError;
        }
    }
    // Consumed bytes are removed once per call and not per message, which avoids moving the rest
    // of the buffer for each small message.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset));
    return ending;
}

std::optional<TabletClient::Ending> TabletClient::handle(const transport::Message& message) {
    using namespace transport;
    if (const auto* hello = std::get_if<Hello>(&message)) {
        return onHello(*hello);
    }
    if (const auto* response = std::get_if<ClockSyncResponse>(&message)) {
        // Taken before the event is built, so that formatting does not count. Sent at 1,000 and
        // received at 4,500 gives 3,500, the host's own handling time included. An origin later
        // than now gives 0 instead of wrapping around.
        const std::uint64_t now = clientMicros();
        emit(json{{"event", "clockSyncResponse"},
                  {"originClientMicros", response->originClientMicros},
                  {"serverRecvMicros", response->serverRecvMicros},
                  {"serverSendMicros", response->serverSendMicros},
                  {"roundTripMicros",
                   now >= response->originClientMicros ? now - response->originClientMicros : 0}}
                 .dump());
        return std::nullopt;
    }
    if (const auto* mode = std::get_if<EffectiveMode>(&message)) {
        json history = json::array();
        for (const auto& attempt : mode->history) {
            history.push_back({{"codec", attempt.codec},
                               {"profile", attempt.profile},
                               {"ladderIndex", attempt.ladderIndex},
                               {"frameRate", attempt.frameRate},
                               {"componentIndex", attempt.componentIndex},
                               {"outcome", attempt.outcome}});
        }
        json event{{"event", "effectiveMode"},
                   {"sessionToken", mode->sessionToken},
                   {"episode", mode->episode},
                   {"attempt", mode->attempt},
                   {"codec", mode->codec},
                   {"profile", mode->profile},
                   {"level", mode->level},
                   {"ladderIndex", mode->ladderIndex},
                   {"frameRate", mode->frameRate},
                   {"componentIndex", mode->componentIndex},
                   {"avgBitrateCeilingBps", mode->avgBitrateCeilingBps},
                   {"peakBitrateCeilingBps", mode->peakBitrateCeilingBps},
                   {"reason", mode->reason},
                   {"terminal", mode->terminal},
                   {"remainingMs", mode->remainingMs},
                   {"history", history},
                   {"rotation", mode->rotation ? json(rawValue(*mode->rotation)) : json()}};
        // The size is added just for a mode that is not terminal and whose index lies inside the
        // ladder table, as the index comes from the host.
        if (mode->terminal == 0 && mode->ladderIndex < VideoLadder::sizes.size()) {
            event["width"] = VideoLadder::sizes[mode->ladderIndex].width;
            event["height"] = VideoLadder::sizes[mode->ladderIndex].height;
        }
        emit(event.dump());
        // Stored before any report is sent, because sendReport copies the session token, episode
        // and attempt from it.
        lastMode_ = *mode;
        // A report still waiting for frames of the previous mode is dropped; the new mode arms its
        // own below.
        reportAtFrame_.reset();
        if (options_.autoReportKind && mode->terminal == 0) {
            if (options_.autoReportAfterFrames == 0) {
                DecoderReport report;
                report.kind = *options_.autoReportKind;
                report.componentIndex = WireFormat::unspecifiedComponentIndex;
                report.alternatesLeft = options_.alternatesLeft;
                return sendReport(report);
            }
            // Counted from the frames seen so far: with 40 received and a setting of 5, the report
            // goes out once frame 45 is finished.
            reportAtFrame_ = frames_ + options_.autoReportAfterFrames;
        }
        return std::nullopt;
    }
    if (const auto* header = std::get_if<VideoFrameHeader>(&message)) {
        // The picture follows the header as raw bytes, so this switches processBuffer to
        // collecting them. With an empty payload there is nothing to collect, and the frame is
        // finished at once.
        pendingFrame_ = *header;
        picture_.clear();
        picture_.reserve(header->payloadLength);
        if (header->payloadLength == 0) {
            return finishVideoFrame();
        }
        return std::nullopt;
    }
    if (const auto* end = std::get_if<SessionEnd>(&message)) {
        // Does not end the run. It makes hostEnded treat the close that follows as a normal end.
        sawSessionEnd_ = true;
        emit(json{{"event", "sessionEnd"},
                  {"reason", end->reason == SessionEndReason::goingToSleep ? "goingToSleep"
                                                                           : "sharingStopped"},
                  {"side", sideName(end->side)}}
                 .dump());
        return std::nullopt;
    }
    // What only a tablet sends; a host that sends it is reported, not obeyed.
    emit(json{{"event", "unexpectedMessage"}, {"tag", messageTag(message)}}.dump());
    return std::nullopt;
}

std::optional<TabletClient::Ending> TabletClient::finishVideoFrame() {
    // Copied because the pending header is cleared next, which returns processBuffer to decoding
    // messages.
    const transport::VideoFrameHeader header = *pendingFrame_;
    pendingFrame_.reset();
    ++frames_;
    // "decoded" stays null when no decoder runs, which differs from 0, where the decoder gave no
    // picture for this input.
    json event{{"event", "videoFrame"},
               {"sequence", header.sequenceNumber},
               {"keyframe", header.keyframe},
               {"codec", codecName(header.codec)},
               {"width", header.width},
               {"height", header.height},
               {"bytes", header.payloadLength},
               {"presentationTimestampMicros", header.presentationTimestampMicros},
               {"captureWallClockMicros", header.captureWallClockMicros},
               {"encodeDoneWallClockMicros", header.encodeDoneWallClockMicros},
               {"wireOutWallClockMicros", header.wireOutWallClockMicros},
               // On the clock of the host's media times (both the monotonic clock), so that
               // the delay from capture is plain arithmetic on one machine.
               {"receivedMicros", clientMicros()},
               {"decoded", nullptr}};
    event["nalTypes"] = nalTypes(header.codec, picture_);
    if (video_.is_open()) {
        video_.write(reinterpret_cast<const char*>(picture_.data()),
                     static_cast<std::streamsize>(picture_.size()));
        // Flushed per picture, so that the file can be read while the client is still running.
        video_.flush();
    }
    if (decoder_) {
        const VideoDecoder::Result result = decoder_->decode(header.codec, picture_);
        event["decoded"] = result.frames;
        event["decodedMicros"] = clientMicros();
        if (result.frames > 0) {
            event["decodedWidth"] = result.width;
            event["decodedHeight"] = result.height;
        }
        if (result.error) {
            event["decodeError"] = *result.error;
            // A decoding error does not stop the run. It is remembered, and finish turns an
            // otherwise good exit status into decodeFailed.
            decodeFailed_ = true;
        }
    }
    // The replace handler swaps invalid UTF-8 for a substitute character, where the default would
    // throw. The decoder's error text is outside text that may contain such bytes.
    emit(event.dump(-1, ' ', false, json::error_handler_t::replace));
    // Checked before the automatic report, so a report due at the very last frame is not sent.
    if (options_.frameLimit && frames_ >= *options_.frameLimit) {
        return tabletEnds("frameLimit");
    }
    if (reportAtFrame_ && frames_ >= *reportAtFrame_) {
        // Cleared before sending, so that each mode leads to at most one automatic report.
        reportAtFrame_.reset();
        transport::DecoderReport report;
        report.kind = *options_.autoReportKind;
        report.componentIndex = transport::WireFormat::unspecifiedComponentIndex;
        report.alternatesLeft = options_.alternatesLeft;
        return sendReport(report);
    }
    return std::nullopt;
}

// Reports the hello, then starts the clocks and sends the opening messages in a fixed order:
// garbage, raw bytes, then identity and features in the order the options ask for.
std::optional<TabletClient::Ending> TabletClient::onHello(const transport::Hello& hello) {
    json event{{"event", "hello"},
               {"receivedMicros", clientMicros()},
               {"protocolVersion", hello.protocolVersion},
               {"capabilities", hello.capabilities},
               {"hostCertSha256", nullptr},
               {"clientCertSha256", nullptr}};
    if (SSL* ssl = link_->ssl()) {
        // The certificate is borrowed from the TLS session and must not be freed. The encoded copy
        // is ours: given a null pointer, i2d_X509 allocates it, hence the OPENSSL_free below.
        if (X509* host = SSL_get0_peer_certificate(ssl)) {
            unsigned char* der = nullptr;
            const int length = i2d_X509(host, &der);
            if (length > 0) {
                event["hostCertSha256"] =
                    sha256Hex(std::span<const std::uint8_t>(der, static_cast<std::size_t>(length)));
            }
            OPENSSL_free(der);
        }
    }
    if (credentials_) {
        event["clientCertSha256"] = sha256Hex(credentials_->certificateDer());
    }
    emit(event.dump());
    // A second hello is reported and otherwise ignored; acting on it would restart the script
    // clock and introduce the tablet again.
    if (helloAt_) {
        return std::nullopt;
    }
    helloAt_ = Clock::now();
    // Makes the first clock sync due right away, in the loop's next pass.
    nextClockSync_ = *helloAt_;
    readBudget_->startSteps(*helloAt_);
    if (options_.misbehaviour == Misbehaviour::garbage) {
        if (auto ending = sendBytes(garbageFrame)) {
            return ending;
        }
    }
    if (!options_.raw.empty()) {
        if (auto ending = sendBytes(options_.raw)) {
            return ending;
        }
    }
    if (options_.identityFirst) {
        if (auto ending = sendIdentity()) {
            return ending;
        }
    }
    if (options_.sendFeatures) {
        if (auto ending = send(options_.features())) {
            return ending;
        }
    }
    if (!options_.identityFirst) {
        return sendIdentity();
    }
    return std::nullopt;
}

std::optional<TabletClient::Ending> TabletClient::sendIdentity() {
    // Sleeps on the one thread, so nothing is read and no scripted step runs during the delay. It
    // applies to scripted identities as well.
    if (options_.identityDelay.count() > 0) {
        std::this_thread::sleep_for(options_.identityDelay);
    }
    transport::ClientIdentity identity{options_.deviceId, options_.deviceName, std::nullopt};
    // Empty when the run has no credentials. Normal mode then sends a certificate field that is
    // present but empty, which is not the same as leaving it out.
    const std::vector<std::uint8_t> own =
        credentials_ ? credentials_->certificateDer() : std::vector<std::uint8_t>{};
    switch (options_.identity) {
    case IdentityMode::none:
        return std::nullopt;
    case IdentityMode::normal:
        identity.clientCert = own;
        break;
    case IdentityMode::omitCertificate:
        break;
    case IdentityMode::emptyCertificate:
        identity.clientCert = std::vector<std::uint8_t>{};
        break;
    case IdentityMode::corruptCertificate:
        identity.clientCert = own;
        // Flips every bit of the last byte, for example 0x3A to 0xC5, so that the length and all
        // bytes before it stay the same. The check is needed because back() on an empty vector is
        // undefined.
        if (!identity.clientCert->empty()) {
            identity.clientCert->back() ^= 0xFF;
        }
        break;
    case IdentityMode::otherCertificate:
        // A newly made certificate under the same device name, so it does not match the one shown
        // in the TLS handshake.
        identity.clientCert = TabletCredentials::make(options_.deviceName, 365).certificateDer();
        break;
    }
    return send(identity);
}

std::optional<TabletClient::Ending> TabletClient::sendReport(transport::DecoderReport report) {
    // Ties the report to the latest mode and overwrites whatever the script put into these three
    // fields. Before the first mode the report goes out with its own values.
    if (lastMode_) {
        report.sessionToken = lastMode_->sessionToken;
        report.episode = lastMode_->episode;
        report.attempt = lastMode_->attempt;
    }
    return send(report);
}

std::optional<TabletClient::Ending> TabletClient::perform(const ScriptAction& action) {
    if (std::holds_alternative<SendClockSync>(action)) {
        return send(transport::ClockSyncRequest{clientMicros()});
    }
    if (std::holds_alternative<SendFeatures>(action)) {
        return send(options_.features());
    }
    if (std::holds_alternative<SendIdentity>(action)) {
        return sendIdentity();
    }
    if (std::holds_alternative<CloseConnection>(action)) {
        return tabletEnds("script");
    }
    if (const auto* raw = std::get_if<SendRaw>(&action)) {
        return sendBytes(raw->bytes);
    }
    if (const auto* recovery = std::get_if<SendRecovery>(&action)) {
        return send(recovery->request);
    }
    if (const auto* report = std::get_if<SendReport>(&action)) {
        return sendReport(report->report);
    }
    // SendInput is what remains after the checks above; std::get throws for any other type, so a
    // new action needs its own branch before this. The time is stamped on a copy when the event is
    // sent, not when the script was read.
    transport::InputEvent event = std::get<SendInput>(action).event;
    event.timestampMicros = clientMicros();
    return send(event);
}

std::optional<TabletClient::Ending> TabletClient::send(const transport::Message& message) {
    return sendBytes(transport::FrameCodec::encode(message));
}

std::optional<TabletClient::Ending>
TabletClient::sendBytes(const std::vector<std::uint8_t>& bytes) {
    if (auto error = link_->write(bytes)) {
        // Why the host went away shows on the read side; without it, the write's error says it.
        std::uint8_t chunk[4096];
        // Up to 20 reads with waits of at most 10 ms, so about 200 ms of waiting in total. Data
        // found on the way is dropped and bypasses both the buffer and the read budget, since the
        // connection is ending.
        for (int tries = 0; tries < 20; ++tries) {
            const Link::Read read = link_->read(chunk, sizeof chunk);
            if (read.endReason) {
                return hostEnded(*read.endReason, read.error);
            }
            if (read.wouldBlock) {
                waitFor(link_->descriptor(), POLLIN, 10);
            }
        }
        return hostEnded("writeFailed", *error);
    }
    return std::nullopt;
}

std::optional<TabletClient::Ending> TabletClient::hostEnded(const std::string& reason,
                                                            std::optional<std::string> error) {
    ExitStatus status = sawSessionEnd_ ? ExitStatus::ok : ExitStatus::closedByHost;
    // An end before the hello is a refused handshake: with TLS 1.3 the host judges the client
    // certificate after the client's side of the handshake is done, and may just close.
    if (tls_ && !helloAt_ && buffer_.empty() && !sawSessionEnd_) {
        status = ExitStatus::handshakeFailed;
    }
    return Ending{"host", reason, std::move(error), status};
}

TabletClient::Ending TabletClient::tabletEnds(const std::string& reason) {
    // Needs an existing link, and can take about half a second while the host's last bytes are
    // drained. The close event is therefore written after the connection has been shut down.
    link_->close();
    return Ending{"tablet", reason, std::nullopt, ExitStatus::ok};
}

ExitStatus TabletClient::finish(const Ending& ending) {
    ExitStatus status = ending.status;
    // Replaces just an ok status, so that a more specific failure such as protocolError is kept.
    if (status == ExitStatus::ok && decodeFailed_) {
        status = ExitStatus::decodeFailed;
    }
    json event{{"event", "close"},
               {"by", ending.by},
               {"reason", ending.reason},
               {"videoFrames", frames_},
               {"exitStatus", static_cast<int>(status)}};
    if (ending.error) {
        event["error"] = *ending.error;
    }
    // Done at the end, when the decoder holds the last picture of the run. A failure to save is
    // noted in the event and leaves the exit status as it is.
    if (decoder_ && options_.savePicture) {
        if (const auto error = decoder_->saveLastPicture(*options_.savePicture)) {
            event["pictureError"] = *error;
        } else {
            event["picture"] = options_.savePicture->string();
        }
    }
    emit(event.dump(-1, ' ', false, json::error_handler_t::replace));
    return status;
}

} // namespace orvane::tablet
