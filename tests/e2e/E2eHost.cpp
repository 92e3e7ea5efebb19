// orvane-e2e-host: the stream server as the host runs it, for the end-to-end tests. A real TLS
// listener with the host identity from the keychain folder, the real trusted-device and
// display-choices stores (all under $XDG_DATA_HOME / $XDG_CONFIG_HOME), the real packet sink and
// the USB readiness port with its status taken from the server's listener.
//
// It answers approval requests at once as --approval says, can open video for each tablet and
// feed the sink a few made-up pictures, and ends the session politely after --end-after seconds
// or on SIGTERM. Its own events go to stdout as JSON lines ("listening" first, with the ports);
// the log goes to stderr.

#include "Orvane/link/HostIdentityError.hpp"
#include "Orvane/link/TransportError.hpp"
#include "Orvane/link/UsbReadinessServer.hpp"
#include "Orvane/link/VideoStreamServer.hpp"
#include "Orvane/pipeline/NetworkPacketSink.hpp"
#include "Orvane/settings/TabletDisplayChoicesStore.hpp"
#include "Platform/keychain/FileKeychain.hpp"
#include "Platform/network/AvahiServiceAdvertiser.hpp"
#include "Platform/network/RecordingServiceAdvertiser.hpp"
#include "Platform/network/TcpListener.hpp"
#include "Platform/runtime/QtRuntime.hpp"
#include "Platform/system/ApplicationSupportFolder.hpp"
#include "Platform/system/DescriptorLimit.hpp"
#include "Platform/system/JsonFileUserDefaults.hpp"

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <csignal>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using namespace orvane;
using nlohmann::json;
namespace wire = orvane::transport;

// Set from a signal handler and read by the polling timer in main. Nothing sets it back to false,
// so later polls keep seeing it.
std::atomic<bool> terminationAsked{false};

// Does nothing but store the flag, because a signal can arrive in the middle of an allocation or a
// write. Reporting and dropping the client have to wait until the event loop runs endSession.
void askTermination(int) {
    terminationAsked = true;
}

struct Options {
    // Port 0 lets the system pick a free port; start reports the one really bound.
    std::uint16_t port = 0;
    // Empty means no USB readiness server at all, which differs from 0, where one is started on a
    // port the system picks.
    std::optional<std::uint16_t> usbPort;
    PairingDecision approval = PairingDecision::deny;
    // False after "--approval none": no approval callback is installed then, and the decision
    // above goes unused.
    bool approvalInstalled = true;
    bool displaySettingsOn = true;
    bool openVideo = false;
    // Takes effect only together with openVideo, since feedPictures is started from there.
    int frames = 0;
    std::optional<double> endAfterSeconds;
    bool advertise = false;
};

// Ends the process with status 2, so callers need no return path after it. A failed start gives
// status 1 instead.
[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "orvane-e2e-host: " << problem << "\n"
              << "usage: orvane-e2e-host [--port N] [--usb-port N] "
                 "[--approval allow|deny|replace|none] [--display-settings on|off] "
                 "[--open-video] [--frames N] [--end-after SECONDS] [--advertise]\n";
    std::exit(2);
}

Options parse(const std::vector<std::string>& arguments) {
    Options options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        // This reference keeps naming the flag after value() has moved i on to the flag's
        // argument, so the error texts below still name the right flag.
        const std::string& flag = arguments[i];
        // Steps i forward as it reads, so the loop does not take the value for a flag. With
        // "--port 5000", i goes from 0 to 1 here and the loop goes on at 2. Call it once per flag
        // at most.
        const auto value = [&]() -> const std::string& {
            if (i + 1 >= arguments.size()) {
                usage(flag + " wants a value");
            }
            return arguments[++i];
        };
        try {
            if (flag == "--port") {
                options.port = static_cast<std::uint16_t>(std::stoul(value()));
            } else if (flag == "--usb-port") {
                options.usbPort = static_cast<std::uint16_t>(std::stoul(value()));
            } else if (flag == "--approval") {
                const std::string& answer = value();
                if (answer == "allow") {
                    options.approval = PairingDecision::allow;
                } else if (answer == "replace") {
                    options.approval = PairingDecision::allowReplacingNamesakes;
                } else if (answer == "deny") {
                    options.approval = PairingDecision::deny;
                } else if (answer == "none") {
                    options.approvalInstalled = false;
                } else {
                    usage("unknown approval " + answer);
                }
            } else if (flag == "--display-settings") {
                options.displaySettingsOn = value() != "off";
            } else if (flag == "--open-video") {
                options.openVideo = true;
            } else if (flag == "--frames") {
                options.frames = std::stoi(value());
            } else if (flag == "--end-after") {
                options.endAfterSeconds = std::stod(value());
            } else if (flag == "--advertise") {
                options.advertise = true;
            } else {
                usage("unknown flag " + flag);
            }
        } catch (const std::logic_error&) {
            usage("bad value for " + flag);
        }
    }
    return options;
}

// Writes one event per line: dump without indentation adds no line breaks and escapes those inside
// strings. Device names come from the tablet, so bytes that are not valid UTF-8 are replaced
// instead of making dump throw. std::endl flushes, so a test reading through a pipe gets each
// event at once.
void report(const json& event) {
    std::cout << event.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

const char* causeName(ClientDropCause cause) {
    // There is no default case, so compilers that check enum switches can warn when a cause is
    // added without a name here.
    switch (cause) {
    case ClientDropCause::transportLost:
        return "transportLost";
    case ClientDropCause::replaced:
        return "replaced";
    case ClientDropCause::droppedByHost:
        return "droppedByHost";
    }
    return "?";
}

// Whatever is neither Negotiated nor Legacy is reported as limitsUnknown, so a new alternative in
// the variant needs its own test here.
const char* negotiationName(const ClientFeatureNegotiation::DecoderNegotiation& negotiation) {
    if (std::holds_alternative<ClientFeatureNegotiation::Negotiated>(negotiation)) {
        return "negotiated";
    }
    return std::holds_alternative<ClientFeatureNegotiation::Legacy>(negotiation) ? "legacy"
                                                                                 : "limitsUnknown";
}

// The mode the host would pick for the tablet's first decoder at the smallest ladder size.
wire::EffectiveMode firstMode(const wire::DecoderCapabilities& capabilities) {
    wire::EffectiveMode mode;
    // A token of 0 counts as missing and becomes 1; otherwise the tablet's own token is used.
    mode.sessionToken = capabilities.sessionToken != 0 ? capabilities.sessionToken : 1;
    mode.episode = 1;
    mode.attempt = 1;
    // The codec, profile and level set here are fallbacks. A component without profiles replaces
    // the codec and the index but leaves profile 100 and level 51.
    mode.codec = 1;
    mode.profile = 100;
    mode.level = 51;
    mode.ladderIndex = 7;
    mode.frameRate = 60;
    mode.componentIndex = 0;
    if (!capabilities.components.empty()) {
        const auto& component = capabilities.components.front();
        mode.codec = component.codec;
        mode.componentIndex = component.index;
        if (!component.profiles.empty()) {
            mode.profile = component.profiles.front().profile;
            mode.level = component.profiles.front().maxLevel;
        }
    }
    mode.avgBitrateCeilingBps = 4'000'000;
    mode.peakBitrateCeilingBps = 8'000'000;
    return mode;
}

class Host {
public:
    // Builds the server and installs the callbacks, but opens no port; that waits for start, so no
    // client can connect before the callbacks are in place.
    Host(platform::QtRuntime& runtime, Options options)
        : runtime_(runtime)
        , options_(options)
        , defaults_(platform::JsonFileUserDefaults::defaultFile())
        , sink_(NetworkPacketSink::make(runtime)) {
        auto choices = std::make_shared<TabletDisplayChoicesStore>(
            TabletDisplayChoicesStore::defaultFileLocation(folder_));
        VideoStreamServer::Collaborators collaborators;
        collaborators.port = options.port;
        collaborators.displaySettingsOn = options.displaySettingsOn;
        collaborators.makeListener = VideoStreamServer::tlsListenerFactory(runtime);
        // The keychain, the defaults and the trusted devices all hang on folder_ and defaults_, so
        // a second run with the same folders can find the identity and pairings of the first.
        collaborators.hostIdentity = VideoStreamServer::keychainIdentity(
            std::make_shared<platform::FileKeychain>(folder_), defaults_);
        if (options.advertise) {
            collaborators.advertiser = std::make_shared<platform::AvahiServiceAdvertiser>();
        } else {
            collaborators.advertiser = std::make_shared<platform::RecordingServiceAdvertiser>();
        }
        // Shared with feedPictures: pictures put into sink_ there go out through this server.
        collaborators.packetSink = sink_;
        collaborators.trustedStore =
            TrustedDeviceStore(TrustedDeviceStore::load(folder_, defaults_), choices);
        collaborators.saveDevices = VideoStreamServer::savingTo(folder_, defaults_);
        server_ = VideoStreamServer::make(runtime, std::move(collaborators));
        installCallbacks();
    }

    // The USB server goes first because its status comes from the stream server. This also runs
    // after a failed start and after endSession, so stop has to cope with a server that never
    // started or has already stopped.
    ~Host() {
        if (usb_) {
            usb_->stop();
        }
        server_->stop();
    }

    // Starts listening; false (reported) when it could not.
    bool start() {
        try {
            server_->start();
        } catch (const TransportError& error) {
            report({{"event", "startFailed"}, {"error", error.description()}});
            return false;
        } catch (const HostIdentityError& error) {
            report({{"event", "startFailed"}, {"error", error.description()}});
            return false;
        }
        // Read from the listener and not from the options, where the port may be 0.
        json listening{{"event", "listening"}, {"port", server_->listener()->port()}};
        if (options_.usbPort) {
            // The status callback holds the server weakly, so the USB server does not keep it
            // alive. Once it is gone, the status is worked out from an empty listener state.
            std::weak_ptr<VideoStreamServer> weak = server_;
            usb_ = UsbReadinessServer::make(
                runtime_, *options_.usbPort,
                [weak] {
                    const auto server = weak.lock();
                    return usbSharingStatusFor(server ? server->listenerState() : std::nullopt);
                },
                UsbReadinessServer::standardRestartDelays(),
                [this](const std::string& host, std::uint16_t port) {
                    // Keeps a handle on the listener so that its port can be read below. Each
                    // later call, such as for a restart, replaces it.
                    usbListener_ = platform::TcpListener::make(runtime_, host, port);
                    return usbListener_;
                });
            // The stream server is already listening here. On failure, main returns and the
            // destructor stops both.
            try {
                usb_->start();
            } catch (const TransportError& error) {
                report({{"event", "startFailed"}, {"error", error.description()}});
                return false;
            }
            listening["usbPort"] = usbListener_->port();
        }
        // Reported once every requested port is open, so a test can connect as soon as it reads
        // this line.
        report(listening);
        return true;
    }

    // Ends the session as the host does when the user stops sharing, then quits.
    void endSession() {
        // The --end-after timer and the signal poll can both get here, and the poll does so again
        // every 20 ms after a signal. Only the first call may act, or "stopped" would be reported
        // more than once.
        if (ending_) {
            return;
        }
        ending_ = true;
        const auto quit = [] {
            report({{"event", "stopped"}});
            QCoreApplication::quit();
        };
        if (server_->isClientConnected() && server_->clientFeatures().understandsSessionEnd) {
            // The connection is taken before dropClient so that the end message still has
            // somewhere to go. Quitting is left to the callback of sendSessionEnd; calling quit
            // right here could end the event loop before the message is sent.
            auto connection = server_->connection();
            server_->cancelListener();
            server_->dropClient();
            server_->sendSessionEnd(wire::SessionEndReason::sharingStopped, wire::HostSide::unknown,
                                    connection, quit);
            return;
        }
        // With no client, or one that does not understand the end message, there is nothing to
        // wait for.
        server_->stop();
        quit();
    }

private:
    void installCallbacks() {
        if (options_.approvalInstalled) {
            server_->onApprovalRequest = [this](const PairingRequest& request) {
                report({{"event", "approvalRequest"},
                        {"deviceId", request.identity.deviceId},
                        {"deviceName", request.identity.deviceName},
                        {"hasPairedNamesake", request.hasPairedNamesake}});
                // The answer is returned on the spot, so the pairing never waits for a person.
                return options_.approval;
            };
        }
        server_->onBlockedDevice = [](const std::string& name) {
            report({{"event", "blockedDevice"}, {"name", name}});
        };
        server_->onClientDropped = [this](ClientDropCause cause) {
            report({{"event", "clientDropped"},
                    {"cause", causeName(cause)},
                    {"serial", server_->connectionSerial()}});
        };
        server_->onClientProfile = [this](const ClientProfile& profile) {
            report({{"event", "clientProfile"},
                    {"deviceId", profile.deviceId},
                    {"tabletName", profile.tabletName},
                    {"serial", profile.admission.connectionSerial},
                    {"isLoopback", profile.isLoopback},
                    {"decoders", negotiationName(profile.decoderNegotiation)},
                    {"rotationOpen", profile.rotationChannel.isOpen()}});
            // The countdown starts with the first client profile, not at launch, and a
            // reconnecting tablet does not restart it. A value of 1.5 becomes 1500 ms.
            if (options_.endAfterSeconds && !endTimerStarted_) {
                endTimerStarted_ = true;
                QTimer::singleShot(static_cast<int>(*options_.endAfterSeconds * 1000),
                                   [this] { endSession(); });
            }
            if (options_.openVideo) {
                openVideo(profile);
            }
        };
        server_->onInputEvent = [](const wire::InputEvent& event) {
            report({{"event", "inputEvent"}, {"kind", event.kind}, {"x", event.x}, {"y", event.y}});
        };
        server_->onDecoderReport = [](const wire::DecoderReport& decoderReport) {
            report({{"event", "decoderReport"}, {"kind", decoderReport.kind}});
        };
        server_->onVideoOpened = [] { report({{"event", "videoOpened"}}); };
    }

    // A mode can be chosen only from negotiated decoder capabilities; legacy clients and those
    // with unknown limits get video without one. Pictures are fed only if the server agreed to
    // open.
    void openVideo(const ClientProfile& profile) {
        const auto* negotiated =
            std::get_if<ClientFeatureNegotiation::Negotiated>(&profile.decoderNegotiation);
        const bool opened =
            negotiated ? server_->openVideo(profile.admission, firstMode(negotiated->capabilities))
                       : server_->openVideoWithoutMode(profile.admission);
        if (opened && options_.frames > 0) {
            feedPictures(profile.admission, 0);
        }
    }

    // Made-up pictures, one every 20 ms (the tablet only decodes them when asked to).
    void feedPictures(AdmissionTicket ticket, int index) {
        // The ticket ties this chain to one admission. When it is no longer current the chain
        // ends, and a reconnected tablet gets its own, starting from 0. With --frames 3, pictures
        // 0, 1 and 2 are sent and the call with index 3 stops.
        if (index >= options_.frames || !server_->isCurrent(ticket)) {
            return;
        }
        EncodedPacket packet;
        std::vector<std::uint8_t> bytes{0, 0, 0, 1, 0x65};
        // Size and filler both follow the index, so pictures can be told apart: picture 3 has 67
        // bytes, the five above and then 62 bytes of value 3.
        bytes.resize(64 + static_cast<std::size_t>(index), static_cast<std::uint8_t>(index));
        packet.data = SharedBytes(std::move(bytes));
        packet.presentationTime = MediaTime::make(index, 60);
        packet.decodeTime = packet.presentationTime;
        packet.isKeyframe = index == 0;
        packet.width = 640;
        packet.height = 400;
        // Nothing is really encoded, so the capture and encode times are two readings taken one
        // right after the other.
        packet.captureWallClockMicros = runtime_.mediaMicros();
        packet.encodeDoneWallClockMicros = runtime_.mediaMicros();
        sink_->send(std::move(packet));
        // The next picture comes from a timer and not a loop, so the event loop can handle network
        // traffic and signals in between.
        QTimer::singleShot(20, [this, ticket, index] { feedPictures(ticket, index + 1); });
    }

    // Not owned: the runtime must outlive this object, which main ensures by declaring it first.
    platform::QtRuntime& runtime_;
    Options options_;
    platform::ApplicationSupportFolder folder_;
    platform::JsonFileUserDefaults defaults_;
    std::shared_ptr<NetworkPacketSink> sink_;
    std::shared_ptr<VideoStreamServer> server_;
    // Null unless --usb-port was given and the stream server started.
    std::shared_ptr<UsbReadinessServer> usb_;
    std::shared_ptr<platform::Listener> usbListener_;
    bool ending_ = false;
    bool endTimerStarted_ = false;
};

} // namespace

int main(int argc, char** argv) {
    // As the host does at start.
    platform::raiseDescriptorLimit();
    QCoreApplication application(argc, argv);
    const Options options = parse(std::vector<std::string>(argv + 1, argv + argc));
    // Writing to a socket the tablet has closed would otherwise kill the process; now the write
    // fails with an error.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTERM, askTermination);
    std::signal(SIGINT, askTermination);
    int status = 0;
    {
        // The inner scope destroys the timer, the host and the runtime, in that order, while the
        // QCoreApplication still exists.
        platform::QtRuntime runtime;
        Host host(runtime, options);
        if (!host.start()) {
            return 1;
        }
        QTimer watch;
        // Carries the signal over into the event loop, where endSession may safely use the server;
        // the delay is about 20 ms at most when the loop is idle.
        QObject::connect(&watch, &QTimer::timeout, [&host] {
            if (terminationAsked) {
                host.endSession();
            }
        });
        watch.start(20);
        status = QCoreApplication::exec();
    }
    return status;
}
