// orvane-e2e-video-host: the whole video path on a simulated display, for the end-to-end tests.
// A simulated display of --size pixels whose picture moves, captured by the capture controller,
// encoded by the encode controller (libx264, the default H.264 setup), sent by the real packet
// sink on the real stream server's TLS connection. The first tablet is paired without asking;
// each admitted tablet gets its video opened on the running encoder, as a tablet without
// decoder reports does. Quits on SIGTERM or after --end-after seconds.
//
// Its own events go to stdout as JSON lines ("listening" first, "encoding" once the encoder
// runs); the log goes to stderr.

#include "Orvane/link/HostIdentityError.hpp"
#include "Orvane/link/TransportError.hpp"
#include "Orvane/link/VideoStreamServer.hpp"
#include "Orvane/pipeline/CaptureController.hpp"
#include "Orvane/pipeline/EncodeController.hpp"
#include "Orvane/pipeline/NetworkPacketSink.hpp"
#include "Orvane/settings/TabletDisplayChoicesStore.hpp"
#include "Platform/capture/SimulatedCaptureSystem.hpp"
#include "Platform/displays/SimulatedDisplayServer.hpp"
#include "Platform/keychain/FileKeychain.hpp"
#include "Platform/network/RecordingServiceAdvertiser.hpp"
#include "Platform/runtime/QtRuntime.hpp"
#include "Platform/system/ApplicationSupportFolder.hpp"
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

// The signal handler does nothing but set this flag. A timer in main polls it on the event loop
// and does the real stopping there, because Qt calls, locks and allocation are not allowed inside
// a signal handler.
std::atomic<bool> terminationAsked{false};

void askTermination(int) {
    terminationAsked = true;
}

// Indent -1 keeps each event on one line, and std::endl flushes it, so a reader of a redirected
// stdout sees it at once. The replace handler swaps invalid UTF-8, say in an error text, for
// U+FFFD; the default handler would throw.
void report(const json& event) {
    std::cout << event.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

struct Options {
    std::int64_t width = 1280;
    std::int64_t height = 800;
    // Left empty, the host runs until a signal or a failed start ends it.
    std::optional<double> endAfterSeconds;
};

// Arguments are read in pairs, name then value. An unknown name prints the usage and exits with
// status 2; a number that cannot be read makes std::stoll or std::stod throw.
Options parse(const std::vector<std::string>& arguments) {
    Options options;
    for (std::size_t i = 0; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == "--size") {
            // For "1280x800" the x is at index 4, so the width is read from "1280" and the height
            // from the text after it, "800".
            const auto x = arguments[i + 1].find('x');
            options.width = std::stoll(arguments[i + 1].substr(0, x));
            options.height = std::stoll(arguments[i + 1].substr(x + 1));
        } else if (arguments[i] == "--end-after") {
            options.endAfterSeconds = std::stod(arguments[i + 1]);
        } else {
            std::cerr << "usage: orvane-e2e-video-host [--size WxH] [--end-after SECONDS]\n";
            std::exit(2);
        }
    }
    return options;
}

class VideoHost {
public:
    VideoHost(platform::QtRuntime& runtime, const Options& options)
        : runtime_(runtime)
        , defaults_(platform::JsonFileUserDefaults::defaultFile())
        , displays_(runtime, {platform::SimulatedDisplayServer::defaultBuiltinScreen()})
        , capture_(runtime, displays_)
        , sink_(NetworkPacketSink::make(runtime)) {
        platform::SimulatedDisplaySpec tablet;
        tablet.name = "Orvane Display";
        tablet.modes = {
            {options.width, options.height, options.width, options.height, 60, true, false}};
        // Index into modes, which holds just the one built from the options.
        tablet.currentMode = 0;
        tablet.x = 1512;
        display_ = displays_.plugIn(tablet);

        captureController_ =
            CaptureController::make(runtime, displays_, capture_, {[] { return true; }, [] {}});
        encodeController_ = EncodeController::make(runtime, displays_, captureController_);
        // Both callbacks are set before start() runs the encoder. They only report; neither ends
        // the program, so the test has to look for these events.
        encodeController_->onEncoderFailure = [](std::uint64_t generation,
                                                 const std::string& reason) {
            report({{"event", "encoderFailure"}, {"generation", generation}, {"reason", reason}});
        };
        encodeController_->onEncoderHang = [](std::uint64_t generation) {
            report({{"event", "encoderHang"}, {"generation", generation}});
        };

        auto choices = std::make_shared<TabletDisplayChoicesStore>(
            TabletDisplayChoicesStore::defaultFileLocation(folder_));
        VideoStreamServer::Collaborators collaborators;
        // Port 0 lets the system pick a free port, so parallel runs do not collide. The chosen one
        // is read back from the listener and reported with "listening".
        collaborators.port = 0;
        collaborators.makeListener = VideoStreamServer::tlsListenerFactory(runtime);
        collaborators.hostIdentity = VideoStreamServer::keychainIdentity(
            std::make_shared<platform::FileKeychain>(folder_), defaults_);
        collaborators.advertiser = std::make_shared<platform::RecordingServiceAdvertiser>();
        // This is the same sink that start() hands to the encode controller, and it is what joins
        // the encoder's output to the server's connections.
        collaborators.packetSink = sink_;
        collaborators.trustedStore =
            TrustedDeviceStore(TrustedDeviceStore::load(folder_, defaults_), choices);
        collaborators.saveDevices = VideoStreamServer::savingTo(folder_, defaults_);
        server_ = VideoStreamServer::make(runtime, std::move(collaborators));
        server_->onApprovalRequest = [](const PairingRequest&) { return PairingDecision::allow; };
        server_->onClientProfile = [this](const ClientProfile& profile) { admit(profile); };
        server_->onVideoOpened = [] { report({{"event", "videoOpened"}}); };
    }

    // Also covers the ways out that never pass through end(), such as a failed start. After end()
    // this is a second stop of the same server.
    ~VideoHost() { server_->stop(); }

    // Streams first, as the host does before any tablet is known; then listens.
    void start() {
        // The task uses the host through this, so the host has to outlive it; main keeps it in
        // scope until the event loop has returned.
        runtime_.startTask([this](platform::CancellationToken) -> QCoro::Task<void> {
            try {
                co_await encodeController_->start(
                    display_, EncoderConfiguration::legacy(VideoCodec::h264), sink_);
            } catch (const EncodeError& error) {
                report({{"event", "startFailed"}, {"error", error.description()}});
                // Becomes the return value of exec() and so the exit status. The server is not
                // started in this case, and no "listening" follows.
                QCoreApplication::exit(1);
                co_return;
            }
            const auto running = *encodeController_->running();
            report({{"event", "encoding"},
                    {"generation", running.generation},
                    {"setup", running.setup.label()},
                    {"width", running.encodeSize.width},
                    {"height", running.encodeSize.height}});
            try {
                server_->start();
            } catch (const TransportError& error) {
                report({{"event", "startFailed"}, {"error", error.description()}});
                QCoreApplication::exit(1);
                co_return;
            } catch (const HostIdentityError& error) {
                report({{"event", "startFailed"}, {"error", error.description()}});
                QCoreApplication::exit(1);
                co_return;
            }
            // Reported only once the server has started, since the port is not known earlier. A
            // test that waits for this line can rely on "encoding" being there already.
            report({{"event", "listening"}, {"port", server_->listener()->port()}});
        });
    }

    // The poll timer keeps calling this every 20 ms once a signal has come, and --end-after may
    // call it too. ending_ lets only the first call through, so "stopped" is reported once.
    void end() {
        if (ending_) {
            return;
        }
        ending_ = true;
        server_->stop();
        runtime_.startTask([this](platform::CancellationToken) -> QCoro::Task<void> {
            // The loop must keep running until the encoder has stopped, so quit() comes after the
            // await. It makes exec() return 0.
            co_await encodeController_->stop();
            report({{"event", "stopped"}});
            QCoreApplication::quit();
        });
    }

private:
    void admit(const ClientProfile& profile) {
        report({{"event", "clientProfile"}, {"serial", profile.admission.connectionSerial}});
        // The tablet asks for keyframes when it needs one; the running generation follows.
        encodeController_->currentClientProfile =
            profile.isLoopback ? TuningProfile::cable : TuningProfile::wireless;
        encodeController_->currentClientRequestsKeyframes = true;
        TuningStore::load(*encodeController_->currentClientProfile).apply(*encodeController_, true);
        server_->openVideoWithoutMode(profile.admission);
    }

    platform::QtRuntime& runtime_;
    platform::ApplicationSupportFolder folder_;
    platform::JsonFileUserDefaults defaults_;
    // Members are built in this order and destroyed in reverse. The capture system takes a
    // reference to the displays, so the displays must stay declared before it.
    platform::SimulatedDisplayServer displays_;
    platform::SimulatedCaptureSystem capture_;
    platform::DisplayID display_ = 0;
    std::shared_ptr<CaptureController> captureController_;
    std::shared_ptr<EncodeController> encodeController_;
    std::shared_ptr<NetworkPacketSink> sink_;
    std::shared_ptr<VideoStreamServer> server_;
    bool ending_ = false;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const Options options = parse(std::vector<std::string>(argv + 1, argv + argc));
    // Writing to a connection the tablet has closed then fails with an error instead of killing
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTERM, askTermination);
    std::signal(SIGINT, askTermination);
    int status = 0;
    {
        // The inner scope destroys the timer, the host and the runtime, in that order, while the
        // application object still exists.
        platform::QtRuntime runtime;
        VideoHost host(runtime, options);
        host.start();
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&host] {
            if (terminationAsked) {
                host.end();
            }
        });
        // A signal that arrives before the loop runs is not lost: the flag stays set and the first
        // tick sees it.
        watch.start(20);
        if (options.endAfterSeconds) {
            // Seconds become whole milliseconds, so 1.5 gives 1500.
            QTimer::singleShot(static_cast<int>(*options.endAfterSeconds * 1000),
                               [&host] { host.end(); });
        }
        status = QCoreApplication::exec();
    }
    return status;
}
