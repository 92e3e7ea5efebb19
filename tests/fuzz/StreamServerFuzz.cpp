// Fuzzes the stream server's receive path: a server on the in-memory twin and virtual time,
// driven by a script of steps read from the input. Tablets connect (with one of a few client
// certificates), bytes arrive in chunks of the input's choosing on any of them, time passes,
// sends complete or fail, peers go away, and the host opens video, drops the client or stops
// and starts again. The approval callback answers from the input too.
//
// Properties, each a crash when broken (after every step):
// - nothing but the checks below aborts, and no sanitizer fires;
// - the connection serial never decreases;
// - a connected tablet has a current connection whose handshake certificate is pinned in the
//   trusted-device store (it was admitted by its pin or after approval), and a name;
// - open video implies a connected tablet, and the sink carries only the current connection;
// - bytes delivered on one connection close no other connection, except the session it
//   replaced when those bytes got it admitted (and the serial then grew by one); the admitted
//   connection may itself be closed by later bytes of the same chunk (a bad frame).
//
// Script (every step starts with a byte; missing bytes read as 0):
//   op % 8 == 0  connect: certificate byte (A, B, C, none), validity byte (unreadable, valid,
//                expired); the handshake finishes and the hello is written
//   1  deliver: connection byte, length byte, that many bytes
//   2  time passes: byte × 50 ms
//   3  sends: connection byte, then complete all / fail the next
//   4  the peer goes: connection byte, then failed / cancelled / end of stream
//   5  host: operation byte (open video, open without mode, terminal mode, drop, drop client,
//      stop and start, session end)
//   6, 7 deliver a whole message built by the harness: connection byte, kind byte
// The first byte chooses whether the host negotiates display settings.

#include "Orvane/link/VideoStreamServer.hpp"
#include "OrvaneTransport/FrameCodec.hpp"
#include "Platform/network/MemoryConnection.hpp"
#include "Platform/network/MemoryListener.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"
#include "Platform/system/Log.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace orvane;
namespace wire = orvane::transport;
using platform::Bytes;
using platform::MemoryConnection;

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

class Script {
public:
    explicit Script(std::span<const std::uint8_t> bytes)
        : bytes_(bytes) {}
    bool done() const { return position_ >= bytes_.size(); }
    std::uint8_t next() { return done() ? 0 : bytes_[position_++]; }
    Bytes take(std::size_t count) {
        count = std::min(count, bytes_.size() - std::min(position_, bytes_.size()));
        Bytes taken(bytes_.begin() + static_cast<std::ptrdiff_t>(position_),
                    bytes_.begin() + static_cast<std::ptrdiff_t>(position_ + count));
        position_ += count;
        return taken;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

class Sink final : public PacketSinkAttaching {
public:
    void attach(std::shared_ptr<platform::Connection> connection) override {
        attached = std::move(connection);
    }
    void requestRecovery(wire::RecoveryReason) override {}
    std::shared_ptr<platform::Connection> attached;
};

const Bytes certificates[] = {{0x30, 0x01, 0xAA}, {0x30, 0x01, 0xBB}, {0x30, 0x01, 0xCC}};

class Harness {
public:
    Harness(Script& script, bool displaySettingsOn)
        : script_(script) {
        VideoStreamServer::Collaborators collaborators;
        collaborators.displaySettingsOn = displaySettingsOn;
        collaborators.makeListener = [this](std::uint16_t port, const platform::TlsIdentity&) {
            listener_ = platform::MemoryListener::make(runtime_, port);
            return listener_;
        };
        collaborators.hostIdentity = [] {
            return std::optional(platform::TlsIdentity{Bytes{1}, Bytes{2}});
        };
        collaborators.packetSink = sink_;
        collaborators.trustedStore =
            TrustedDeviceStore({TrustedDevice{"a", "Tablet", referenceDate(1), certificates[0]},
                                TrustedDevice{"n", "Tablet", referenceDate(2), std::nullopt}});
        collaborators.saveDevices = [](const std::vector<TrustedDevice>&) { return true; };
        server_ = VideoStreamServer::make(runtime_, std::move(collaborators));
        server_->onApprovalRequest = [this](const PairingRequest&) {
            return static_cast<PairingDecision>(script_.next() % 3);
        };
        server_->onClientProfile = [this](const ClientProfile&) {
            lastAdmitted_ = server_->connection();
        };
        server_->start();
        runtime_.runUntilIdle();
    }

    ~Harness() {
        server_->stop();
        runtime_.runUntilIdle();
    }

    void step() {
        const std::uint8_t op = script_.next();
        switch (op % 8) {
        case 0:
            connect();
            break;
        case 1: {
            auto connection = pick();
            const std::size_t length = script_.next();
            deliver(connection, script_.take(length));
            break;
        }
        case 2:
            runtime_.advance(50ms * script_.next());
            break;
        case 3: {
            auto connection = pick();
            if (connection && script_.next() % 2 == 0) {
                connection->completeAllSends();
            } else if (connection) {
                connection->failNextSend(platform::NetworkError(EPIPE, "Broken pipe"));
            }
            break;
        }
        case 4: {
            auto connection = pick();
            const std::uint8_t how = script_.next() % 3;
            if (connection && how == 0) {
                connection->setState(platform::ConnectionState::failed);
            } else if (connection && how == 1) {
                connection->setState(platform::ConnectionState::cancelled);
            } else if (connection) {
                connection->deliverEndOfStream();
            }
            break;
        }
        case 5:
            host(script_.next());
            break;
        default: {
            auto connection = pick();
            deliver(connection, message(script_.next()));
            break;
        }
        }
        runtime_.runUntilIdle();
        checkInvariants();
    }

private:
    void connect() {
        const std::uint8_t which = script_.next() % 4;
        const std::uint8_t validity = script_.next() % 3;
        auto connection = MemoryConnection::make(runtime_);
        if (!listener_->accept(connection)) {
            return;
        }
        runtime_.runUntilIdle();
        if (which < 3) {
            std::optional<std::chrono::system_clock::time_point> notAfter;
            if (validity == 1) {
                notAfter = runtime_.wallTime() + 24h;
            } else if (validity == 2) {
                notAfter = runtime_.wallTime() - 24h;
            }
            connection->setPeerCertificate(
                platform::PeerCertificate{certificates[which], notAfter});
        }
        connection->setState(platform::ConnectionState::ready);
        runtime_.runUntilIdle();
        connection->completeAllSends();
        connections_.push_back(connection);
    }

    std::shared_ptr<MemoryConnection> pick() {
        if (connections_.empty()) {
            return nullptr;
        }
        return connections_[script_.next() % connections_.size()];
    }

    // A well-formed message, so that sessions get far without the fuzzer having to find frames.
    Bytes message(std::uint8_t kind) {
        const Bytes& certificate = certificates[(kind >> 4) % 3];
        switch (kind % 8) {
        case 0:
            return wire::FrameCodec::encode(wire::ClockSyncRequest{kind});
        case 1:
            return wire::FrameCodec::encode(wire::ClientIdentity{"a", "Tablet", certificate});
        case 2:
            return wire::FrameCodec::encode(
                wire::ClientIdentity{kind & 0x80 ? "n" : "new", "Tablet", certificate});
        case 3: {
            wire::ClientFeatures features;
            features.flags = 0x1B;
            features.decoderCapabilities =
                wire::DecoderCapabilities{1, 5, {{0, 1, 0, 0, 1000, {{100, 51, 0xFF}}}}};
            features.display = wire::DisplaySection{2560, 1600, 2500, 1560, {0xFF}};
            features.flags |= 0x04;
            return wire::FrameCodec::encode(features);
        }
        case 4:
            return wire::FrameCodec::encode(wire::InputEvent{1, kind, kind});
        case 5:
            return wire::FrameCodec::encode(
                wire::DecoderReport{5, 1, 1, static_cast<std::uint8_t>(kind % 9)});
        case 6:
            return wire::FrameCodec::encode(
                wire::RecoveryRequest{0, wire::RecoveryReason::decoderError});
        default:
            return Bytes{0x63, 0, 0, 0, 0}; // an unknown tag
        }
    }

    void host(std::uint8_t operation) {
        const AdmissionTicket ticket{server_->connectionSerial()};
        wire::EffectiveMode mode;
        mode.sessionToken = 5;
        mode.episode = 1;
        mode.attempt = 1;
        switch (operation % 7) {
        case 0:
            server_->openVideo(ticket, mode);
            break;
        case 1:
            server_->openVideoWithoutMode(ticket);
            break;
        case 2:
            mode.terminal = 1;
            server_->sendEffectiveMode(ticket, mode);
            break;
        case 3:
            server_->drop(ticket);
            break;
        case 4:
            server_->dropClient();
            break;
        case 5:
            server_->stop();
            server_->start();
            break;
        default: {
            auto connection = server_->connection();
            server_->cancelListener();
            server_->dropClient();
            server_->sendSessionEnd(wire::SessionEndReason::sharingStopped, wire::HostSide::unknown,
                                    connection, nullptr);
            server_->start();
            break;
        }
        }
    }

    void deliver(const std::shared_ptr<MemoryConnection>& connection, Bytes bytes) {
        if (!connection) {
            return;
        }
        const auto current = server_->connection();
        const std::uint64_t serial = server_->connectionSerial();
        lastAdmitted_ = nullptr;
        std::vector<bool> before;
        for (const auto& each : connections_) {
            before.push_back(each->isCancelled());
        }
        connection->deliver(std::move(bytes));
        runtime_.runUntilIdle();
        for (std::size_t i = 0; i < connections_.size(); ++i) {
            const auto& each = connections_[i];
            if (before[i] || !each->isCancelled() || each == connection) {
                continue;
            }
            // Only the session that the delivering connection replaced may have closed; the
            // newcomer's own later bytes may have closed it again since.
            check(each == current && server_->connectionSerial() == serial + 1 &&
                  lastAdmitted_ == connection);
        }
    }

    void checkInvariants() {
        check(server_->connectionSerial() >= lastSerial_);
        lastSerial_ = server_->connectionSerial();
        if (server_->isClientConnected()) {
            const auto connection = server_->connection();
            check(connection != nullptr);
            check(server_->connectedDeviceName().has_value());
            const auto certificate = connection->peerCertificate();
            check(certificate.has_value());
            bool pinned = false;
            for (const auto& device : server_->trustedStore().allDevices()) {
                pinned = pinned || device.certDer == certificate->der;
            }
            check(pinned);
        }
        if (server_->videoOpened()) {
            check(server_->isClientConnected());
        }
        if (sink_->attached) {
            check(sink_->attached == server_->connection() && server_->videoOpened());
        }
    }

    Script& script_;
    platform::VirtualRuntime runtime_;
    std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
    std::shared_ptr<platform::MemoryListener> listener_;
    std::shared_ptr<VideoStreamServer> server_;
    std::vector<std::shared_ptr<MemoryConnection>> connections_;
    std::uint64_t lastSerial_ = 0;
    // The connection whose session began last during the current delivery.
    std::shared_ptr<platform::Connection> lastAdmitted_;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Log lines are formatted (and captured by tests) but not written: every refusal would
    // otherwise print a line per run.
    platform::Logger::setOutputLevel(
        static_cast<platform::LogLevel>(static_cast<int>(platform::LogLevel::error) + 1));
    // A run walks through much of the runtime and the twin, and the entropic scheduler's
    // bookkeeping of those tens of thousands of features costs ten times the run itself. Plain
    // scheduling, unless the command line asks otherwise.
    static std::vector<char*> arguments(*argv, *argv + *argc);
    static char plain[] = "-entropic=0";
    const bool chosen = std::any_of(arguments.begin(), arguments.end(), [](const char* argument) {
        return std::string_view(argument).starts_with("-entropic=");
    });
    if (!chosen) {
        arguments.insert(arguments.begin() + 1, plain);
        arguments.push_back(nullptr);
        *argc = static_cast<int>(arguments.size() - 1);
        *argv = arguments.data();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Script script({data, size});
    Harness harness(script, script.next() % 2 == 0);
    for (int steps = 0; steps < 128 && !script.done(); ++steps) {
        harness.step();
    }
    return 0;
}
