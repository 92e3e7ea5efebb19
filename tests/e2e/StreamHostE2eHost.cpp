// orvane-e2e-stream-host: the stream host with its real parts on a simulated display, for the
// end-to-end tests. The virtual display controller makes its display on a simulated display
// server, the capture controller captures it, the encode controller encodes it with libx264
// (through the stream host's encoder seam) and the real packet sink and stream server send it
// over TLS; the stream host's own reconciler plans the mode. Display supervision and input are
// inert stand-ins. Pairing requests are answered at once as --approval says.
//
// Starts streaming at launch; SIGUSR1 stops the stream host, SIGUSR2 starts it again, SIGTERM
// ends the program. Its own events go to stdout as JSON lines ("started" with the port after
// each start, "stopped" after each stop); the log goes to stderr.

#include "Orvane/display/DisplayConfigurator.hpp"
#include "Orvane/display/VirtualDisplayController.hpp"
#include "Orvane/host/EncodeControllerStreamEncoding.hpp"
#include "Orvane/host/StreamHost.hpp"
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

std::atomic<bool> terminationAsked{false};
std::atomic<bool> stopAsked{false};
std::atomic<bool> startAsked{false};

void askTermination(int) {
    terminationAsked = true;
}
void askStop(int) {
    stopAsked = true;
}
void askStart(int) {
    startAsked = true;
}

void report(const json& event) {
    std::cout << event.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

struct Options {
    PairingDecision approval = PairingDecision::deny;
};

Options parse(const std::vector<std::string>& arguments) {
    Options options;
    for (std::size_t i = 0; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == "--approval" && arguments[i + 1] == "allow") {
            options.approval = PairingDecision::allow;
        } else if (arguments[i] == "--approval" && arguments[i + 1] == "deny") {
            options.approval = PairingDecision::deny;
        } else {
            std::cerr << "usage: orvane-e2e-stream-host [--approval allow|deny]\n";
            std::exit(2);
        }
    }
    if (arguments.size() % 2 != 0) {
        std::cerr << "usage: orvane-e2e-stream-host [--approval allow|deny]\n";
        std::exit(2);
    }
    return options;
}

// Supervision and input have no part in what this program shows.
class InertSupervision final : public DisplaySupervising {
public:
    void start(std::uint32_t) override {}
    void stop() override {}
    void setPipelineControls(RestartPipeline, StopPipeline) override {}
    void setOutsideEdits(std::optional<OutsideEditRecording>) override {}
};

class InertInput final : public TabletInput {
public:
    InertInput() {
        authorization_.preflight = [] { return false; };
        authorization_.requestAccess = [] {};
    }
    void pause() override {}
    void resume() override {}
    void inject(const transport::InputEvent&) override {}
    void releaseAll() override {}
    void setActiveDisplayID(std::optional<std::uint32_t> id) override { active_ = id; }
    std::optional<std::uint32_t> activeDisplayID() const override { return active_; }
    const AccessibilityAuthorization& authorization() const override { return authorization_; }

private:
    AccessibilityAuthorization authorization_;
    std::optional<std::uint32_t> active_;
};

class StreamHostProgram {
public:
    StreamHostProgram(platform::QtRuntime& runtime, const Options& options)
        : runtime_(runtime)
        , defaults_(platform::JsonFileUserDefaults::defaultFile())
        , displays_(runtime, {platform::SimulatedDisplayServer::defaultBuiltinScreen()})
        , capture_(runtime, displays_)
        , mirroring_(displays_)
        , virtualDisplay_(runtime, displays_,
                          VirtualDisplayController::virtualDisplayClassPresent(displays_),
                          mirroring_, false)
        , sink_(NetworkPacketSink::make(runtime)) {
        captureController_ =
            CaptureController::make(runtime, displays_, capture_, {[] { return true; }, [] {}});
        encoding_ = std::make_shared<EncodeControllerStreamEncoding>(
            EncodeController::make(runtime, displays_, captureController_));

        auto choices = std::make_shared<TabletDisplayChoicesStore>(
            TabletDisplayChoicesStore::defaultFileLocation(folder_));
        VideoStreamServer::Collaborators collaborators;
        collaborators.port = 0;
        collaborators.displaySettingsOn = false;
        collaborators.makeListener = VideoStreamServer::tlsListenerFactory(runtime);
        collaborators.hostIdentity = VideoStreamServer::keychainIdentity(
            std::make_shared<platform::FileKeychain>(folder_), defaults_);
        collaborators.advertiser = std::make_shared<platform::RecordingServiceAdvertiser>();
        collaborators.packetSink = sink_;
        collaborators.trustedStore =
            TrustedDeviceStore(TrustedDeviceStore::load(folder_, defaults_), choices);
        collaborators.saveDevices = VideoStreamServer::savingTo(folder_, defaults_);
        server_ = VideoStreamServer::make(runtime, std::move(collaborators));

        host_ = StreamHost::make({
            .runtime = runtime,
            .virtualDisplay = virtualDisplay_,
            .encoder = encoding_,
            .server = server_,
            .packetSink = sink_,
            .supervision = std::make_shared<InertSupervision>(),
            .input = std::make_shared<InertInput>(),
            .displaySize = [this](std::uint32_t id) -> std::optional<PixelSize> {
                const auto mode = displays_.currentMode(id);
                if (!mode) {
                    return std::nullopt;
                }
                return PixelSize{mode->pixelWidth, mode->pixelHeight};
            },
            .sleepSide = StreamHost::sleepSideOver(displays_),
        });
        // After the host's own wiring, so that these reports are this program's.
        const auto controller = encoding_->controller();
        const auto relayFailure = controller->onEncoderFailure;
        controller->onEncoderFailure = [relayFailure](std::uint64_t generation,
                                                      const std::string& reason) {
            report({{"event", "encoderFailure"}, {"generation", generation}, {"reason", reason}});
            if (relayFailure) {
                relayFailure(generation, reason);
            }
        };
        const auto relayHang = controller->onEncoderHang;
        controller->onEncoderHang = [relayHang](std::uint64_t generation) {
            report({{"event", "encoderHang"}, {"generation", generation}});
            if (relayHang) {
                relayHang(generation);
            }
        };
        server_->onApprovalRequest = [approval = options.approval](const PairingRequest&) {
            report({{"event", "approvalRequest"}});
            return approval;
        };
    }

    ~StreamHostProgram() { server_->stop(); }

    void start() {
        runtime_.startTask([this](platform::CancellationToken) -> QCoro::Task<void> {
            const auto host = host_;
            try {
                co_await host->start(VideoCodec::h264);
            } catch (const std::exception& error) {
                report({{"event", "startFailed"}, {"error", error.what()}});
                co_return;
            }
            const auto running = encoding_->running();
            report({{"event", "started"},
                    {"port", server_->listener() ? server_->listener()->port() : 0},
                    {"encoding", running.has_value()},
                    {"display", virtualDisplay_.currentDisplayID().value_or(0)}});
        });
    }

    void stop(bool thenQuit) {
        runtime_.startTask([this, thenQuit](platform::CancellationToken) -> QCoro::Task<void> {
            const auto host = host_;
            co_await host->stop(StreamStopReason::user);
            report({{"event", "stopped"}, {"encoding", encoding_->hasEncoder()}});
            if (thenQuit) {
                co_await encoding_->stop();
                QCoreApplication::quit();
            }
        });
    }

    void end() {
        if (ending_) {
            return;
        }
        ending_ = true;
        stop(true);
    }

private:
    platform::QtRuntime& runtime_;
    platform::ApplicationSupportFolder folder_;
    platform::JsonFileUserDefaults defaults_;
    platform::SimulatedDisplayServer displays_;
    platform::SimulatedCaptureSystem capture_;
    SystemDisplayMirroring mirroring_;
    VirtualDisplayController virtualDisplay_;
    std::shared_ptr<CaptureController> captureController_;
    std::shared_ptr<EncodeControllerStreamEncoding> encoding_;
    std::shared_ptr<NetworkPacketSink> sink_;
    std::shared_ptr<VideoStreamServer> server_;
    std::shared_ptr<StreamHost> host_;
    bool ending_ = false;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const Options options = parse(std::vector<std::string>(argv + 1, argv + argc));
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTERM, askTermination);
    std::signal(SIGINT, askTermination);
    std::signal(SIGUSR1, askStop);
    std::signal(SIGUSR2, askStart);
    int status = 0;
    {
        platform::QtRuntime runtime;
        StreamHostProgram host(runtime, options);
        host.start();
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&host] {
            if (terminationAsked) {
                host.end();
            } else if (stopAsked.exchange(false)) {
                host.stop(false);
            } else if (startAsked.exchange(false)) {
                host.start();
            }
        });
        watch.start(20);
        status = QCoreApplication::exec();
    }
    return status;
}
