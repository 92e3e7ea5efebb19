// orvane-e2e-stream-host: the stream host with its real parts, for the end-to-end tests. The
// virtual display controller makes its display, the capture controller captures it, the encode
// controller encodes it with libx264 (through the stream host's encoder seam) and the real
// packet sink and stream server send it over TLS; the stream host's own reconciler plans the
// mode. The display reconfiguration coordinator supervises the display and watches the display
// operations and screen arrangements, as in the application. Pairing requests are answered at
// once as --approval says.
//
// The platform is chosen as the host's is (--platform=x11|simulated|auto): on an X server the
// display is a RandR output, capture reads the root window and the tablet's input moves the
// server's pointer through the input injector; on the simulated platform the display server is
// simulated and input is dropped. With --screen moving the simulated display shows a picture
// that changes all the time, 30 times a second (MovingScreenCapture).
//
// The tablets' stored display choices are applied when they connect (the display settings
// admission, with the move-over snapshot taken before the first display comes up);
// --display-settings on also offers the tablet the display-settings capability and the full
// list of display modes, so that a stored rotation can be applied.
//
// With --settings-commands on, the display settings controller is made as the application makes
// it, and each JSON line on stdin is one edit of the display-settings window for the connected
// tablet: {"rotation": N}, {"textSize": hundredths} or {"edge": "right", "offset": N} (a position
// against the main screen); the edits of one line are made one after another.
// When the controller has applied it, "settingsApplied" reports what the window shows.
//
// Starts streaming at launch; SIGUSR1 stops the stream host, SIGUSR2 starts it again, SIGTERM
// ends the program. Its own events go to stdout as JSON lines ("started" with the port after
// each start, "stopped" after each stop, "streamEnded" with the error the host state would show
// when supervision ended the stream); the log goes to stderr.

#include "Orvane/display/DisplayConfigurator.hpp"
#include "Orvane/display/DisplayOperationRunner.hpp"
#include "Orvane/display/DisplayReconfigurationCoordinator.hpp"
#include "Orvane/display/PointerKeeper.hpp"
#include "Orvane/display/TodaysDisplayReader.hpp"
#include "Orvane/display/VirtualDisplayController.hpp"
#include "Orvane/host/CoordinatorSupervision.hpp"
#include "Orvane/host/EncodeControllerStreamEncoding.hpp"
#include "Orvane/host/StreamHost.hpp"
#include "Orvane/input/InputInjector.hpp"
#include "Orvane/pipeline/CaptureController.hpp"
#include "Orvane/pipeline/EncodeController.hpp"
#include "Orvane/pipeline/NetworkPacketSink.hpp"
#include "Orvane/settings/DisplaySettingsAdmission.hpp"
#include "Orvane/settings/MoveOverSnapshotter.hpp"
#include "Orvane/settings/ScreenArrangementRunner.hpp"
#include "Orvane/settings/TabletDisplayChoicesStore.hpp"
#include "Orvane/settings/TimingLine.hpp"
#include "Orvane/ui-settings/StreamHostDisplaySettings.hpp"
#include "Platform/PlatformChoice.hpp"
#include "Platform/capture/SimulatedCaptureSystem.hpp"
#include "Platform/capture/X11CaptureSystem.hpp"
#include "Platform/displays/SimulatedDisplayServer.hpp"
#include "Platform/displays/X11DisplayServices.hpp"
#include "Platform/events/X11EventPoster.hpp"
#include "Platform/keychain/FileKeychain.hpp"
#include "Platform/network/RecordingServiceAdvertiser.hpp"
#include "Platform/runtime/CancellableSleeps.hpp"
#include "Platform/runtime/QtRuntime.hpp"
#include "Platform/system/ApplicationSupportFolder.hpp"
#include "Platform/system/JsonFileUserDefaults.hpp"
#include "tests/e2e/MovingScreenCapture.hpp"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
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

// A busy screen, as moving blocks or a playing video.
constexpr int movingScreenFramesPerSecond = 30;

struct Options {
    PairingDecision approval = PairingDecision::deny;
    platform::PlatformPreference platform = platform::PlatformPreference::automatic;
    bool displaySettings = false;
    bool settingsCommands = false;
    // Whether the first start waits until the encoders' figures are known (kept or measured),
    // so that a tablet is planned once; without it the host serves at once, as the
    // application does.
    bool waitForEncoderFigures = true;
    // The simulated display shows a picture that changes all the time (MovingScreenCapture).
    bool movingScreen = false;
};

[[noreturn]] void usage() {
    std::cerr << "usage: orvane-e2e-stream-host [--approval allow|deny] "
                 "[--display-settings on|off] [--settings-commands on|off] "
                 "[--encoder-figures wait|serve] [--screen moving|calm] "
                 "[--platform=x11|simulated|auto]\n";
    std::exit(2);
}

Options parse(std::vector<std::string> arguments) {
    Options options;
    const auto preference = platform::platformPreferenceFromArguments(arguments);
    if (!preference) {
        usage();
    }
    options.platform = *preference;
    std::erase_if(arguments,
                  [](const std::string& argument) { return argument.starts_with("--platform="); });
    if (arguments.size() % 2 != 0) {
        usage();
    }
    for (std::size_t i = 0; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == "--approval" && arguments[i + 1] == "allow") {
            options.approval = PairingDecision::allow;
        } else if (arguments[i] == "--approval" && arguments[i + 1] == "deny") {
            options.approval = PairingDecision::deny;
        } else if (arguments[i] == "--display-settings" &&
                   (arguments[i + 1] == "on" || arguments[i + 1] == "off")) {
            options.displaySettings = arguments[i + 1] == "on";
        } else if (arguments[i] == "--encoder-figures" &&
                   (arguments[i + 1] == "wait" || arguments[i + 1] == "serve")) {
            options.waitForEncoderFigures = arguments[i + 1] == "wait";
        } else if (arguments[i] == "--screen" &&
                   (arguments[i + 1] == "moving" || arguments[i + 1] == "calm")) {
            options.movingScreen = arguments[i + 1] == "moving";
        } else if (arguments[i] == "--settings-commands" &&
                   (arguments[i + 1] == "on" || arguments[i + 1] == "off")) {
            options.settingsCommands = arguments[i + 1] == "on";
        } else {
            usage();
        }
    }
    return options;
}

// Input where the platform posts none.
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

// The display, capture and input services of the chosen platform.
struct PlatformServices {
    std::unique_ptr<platform::DisplayServices> displays;
    std::unique_ptr<platform::CaptureSystem> capture;
    ScreenRecordingAuthorization screenRecording;
    std::shared_ptr<TabletInput> input;
};

PlatformServices simulatedPlatform(platform::Runtime& runtime, bool secondScreen,
                                   bool movingScreen) {
    PlatformServices services;
    std::vector<platform::SimulatedDisplaySpec> screens{
        platform::SimulatedDisplayServer::defaultBuiltinScreen()};
    if (secondScreen) {
        // A monitor above the built-in screen, which the screen commands move.
        platform::SimulatedDisplaySpec monitor;
        monitor.uuid = "5B0C1E77-4A2D-4C1B-9E3F-0D2C6A8B1F40";
        monitor.name = "Desk Monitor";
        monitor.sizeInMillimetres = {597, 336};
        monitor.modes = {{1920, 1080, 1920, 1080, 60, true, false}};
        monitor.currentMode = 0;
        monitor.x = -204;
        monitor.y = -1080;
        screens.push_back(monitor);
    }
    services.displays = std::make_unique<platform::SimulatedDisplayServer>(runtime, screens);
    if (movingScreen) {
        services.capture = std::make_unique<testsupport::MovingScreenCapture>(
            runtime, *services.displays, movingScreenFramesPerSecond);
    } else {
        services.capture =
            std::make_unique<platform::SimulatedCaptureSystem>(runtime, *services.displays);
    }
    services.screenRecording = {[] { return true; }, [] {}};
    services.input = std::make_shared<InertInput>();
    return services;
}

// Null when the X server cannot be opened; the reason is logged.
std::optional<PlatformServices> x11Platform(platform::Runtime& runtime,
                                            const std::string& displayName) {
    std::string why;
    std::unique_ptr<platform::X11DisplayServices> displays =
        platform::X11DisplayServices::open(runtime, displayName, &why);
    if (!displays) {
        std::cerr << "cannot use the X server " << displayName << ": " << why << "\n";
        return std::nullopt;
    }
    platform::X11DisplayServices& services = *displays;
    auto capture = std::make_unique<platform::X11CaptureSystem>(
        runtime, services, displayName, [&services] { return services.originInRoot(); });
    platform::X11CaptureSystem& captureSystem = *capture;

    PlatformServices result;
    result.screenRecording = {
        [&captureSystem] { return captureSystem.preflightScreenCaptureAccess(); },
        [&captureSystem] { captureSystem.requestScreenCaptureAccess(); }};
    std::shared_ptr<platform::EventPosting> poster = platform::X11EventPoster::open(
        runtime, displayName,
        [&services] {
            const auto origin = services.originInRoot();
            return platform::EventPoint{origin.x, origin.y};
        },
        &why);
    if (poster) {
        result.input = InputInjector::make(
            runtime, poster, AccessibilityAuthorization{[] { return true; }, [] {}},
            [&services](std::uint32_t id) -> std::optional<InputInjector::DisplayRect> {
                const platform::DisplayRect bounds = services.bounds(id);
                if (bounds.width <= 0 || bounds.height <= 0) {
                    return std::nullopt;
                }
                return InputInjector::DisplayRect{bounds.x, bounds.y, bounds.width, bounds.height};
            });
    } else {
        std::cerr << "no input on the X server: " << why << "\n";
        result.input = std::make_shared<InertInput>();
    }
    result.displays = std::move(displays);
    result.capture = std::move(capture);
    return result;
}

class StreamHostProgram {
public:
    StreamHostProgram(platform::QtRuntime& runtime, const Options& options,
                      PlatformServices services)
        : runtime_(runtime)
        , defaults_(platform::JsonFileUserDefaults::defaultFile())
        , services_(std::move(services))
        , displays_(*services_.displays)
        , mirroring_(displays_)
        , virtualDisplay_(runtime, displays_,
                          VirtualDisplayController::virtualDisplayClassPresent(displays_),
                          mirroring_, options.displaySettings)
        , sink_(NetworkPacketSink::make(runtime))
        , configurator_(displays_)
        , pointerControl_(displays_)
        , pointer_(pointerControl_)
        , todaysDisplay_(runtime, displays_)
        , reconfiguration_(DisplayReconfigurationCoordinator::make(
              runtime, displays_, DisplayReconfigurationCoordinator::systemReadDisplay(displays_),
              DisplayReconfigurationCoordinator::systemIsActive(displays_)))
        , timing_(TimingLine::defaultMicros(runtime))
        , waits_(
              std::make_shared<platform::CancellableSleeps>(runtime, platform::Clock::continuous)) {
        captureController_ = CaptureController::make(runtime, displays_, *services_.capture,
                                                     services_.screenRecording);
        // Kept in the data folder or measured in a child process, as the application does; the
        // plans and the encoders' setups follow it.
        capabilities_ = std::make_shared<EncoderCapabilitiesProbe>(
            runtime, EncoderCapabilitiesProbe::thisMachine(folder_));
        capabilities_->whenChanged([this] {
            const auto figures = capabilities_->capabilities();
            report({{"event", "encoderFigures"},
                    {"provisional", figures->provisional},
                    {"figures", capabilitiesJson(*figures)}});
        });
        waitForEncoderFigures_ = options.waitForEncoderFigures;
        EncodeControllerOptions encoding;
        encoding.capabilities = capabilities_;
        encoding_ = std::make_shared<EncodeControllerStreamEncoding>(
            EncodeController::make(runtime, displays_, captureController_, std::move(encoding)));

        choices_ = std::make_shared<TabletDisplayChoicesStore>(
            TabletDisplayChoicesStore::defaultFileLocation(folder_));
        VideoStreamServer::Collaborators collaborators;
        collaborators.port = 0;
        collaborators.displaySettingsOn = options.displaySettings;
        collaborators.makeListener = VideoStreamServer::tlsListenerFactory(runtime);
        collaborators.hostIdentity = VideoStreamServer::keychainIdentity(
            std::make_shared<platform::FileKeychain>(folder_), defaults_);
        collaborators.advertiser = std::make_shared<platform::RecordingServiceAdvertiser>();
        collaborators.packetSink = sink_;
        collaborators.trustedStore =
            TrustedDeviceStore(TrustedDeviceStore::load(folder_, defaults_), choices_);
        collaborators.saveDevices = VideoStreamServer::savingTo(folder_, defaults_);
        server_ = VideoStreamServer::make(runtime, std::move(collaborators));

        const std::weak_ptr<VideoStreamServer> server = server_;
        const auto isCurrent = [server](AdmissionTicket ticket) {
            const auto current = server.lock();
            return current && current->isClientConnected() &&
                   current->connectionSerial() == ticket.connectionSerial;
        };
        const auto sleep = [waits = waits_](platform::Duration duration) {
            return waits->sleep(duration);
        };
        const auto now = [&runtime] { return runtime.now(platform::Clock::continuous); };
        runner_ = std::make_unique<DisplayOperationRunner>(
            reconfiguration_, configurator_, *services_.input, isCurrent, sleep, now, &timing_);
        moveOver_ = std::make_unique<MoveOverSnapshotter>(todaysDisplay_, *choices_);
        admission_ = std::make_unique<DisplaySettingsAdmission>(*choices_, *moveOver_,
                                                                configurator_, *runner_, pointer_);
        arrangement_ = std::make_unique<ScreenArrangementRunner>(reconfiguration_, configurator_,
                                                                 *services_.input, *choices_,
                                                                 isCurrent, pointer_, sleep, now);

        host_ = StreamHost::make({
            .runtime = runtime,
            .virtualDisplay = virtualDisplay_,
            .encoder = encoding_,
            .server = server_,
            .packetSink = sink_,
            .supervision = std::make_shared<CoordinatorSupervision>(reconfiguration_),
            .input = services_.input,
            .displaySize = [this](std::uint32_t id) -> std::optional<PixelSize> {
                const auto mode = displays_.currentMode(id);
                if (!mode) {
                    return std::nullopt;
                }
                return PixelSize{mode->pixelWidth, mode->pixelHeight};
            },
            .sleepSide = StreamHost::sleepSideOver(displays_),
            .moveOverSnapshot =
                [this](const VideoStreamServer& server, platform::CancellationToken token) {
                    return moveOver_->snapshotIfNeeded(server, std::move(token));
                },
            .displaySettings = admission_.get(),
            .timing = &timing_,
            .screenArrangement = arrangement_.get(),
            .choicesStore = options.settingsCommands ? choices_ : nullptr,
            .anchorScreens =
                [this](std::uint32_t excluding) { return configurator_.anchorScreens(excluding); },
            .displayWaits = waits_,
            .encoderCapabilities = capabilities_,
        });
        // After the host's own wiring, so that these reports are this program's.
        host_->modeReconciler()->onConnectedDisplayChanged = [this] { reportDisplay(); };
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
        if (options.settingsCommands) {
            // After this program's hook, which keeps running first.
            settings_ = makeDisplaySettingsController(*host_, displays_);
            commands_ = std::make_unique<QSocketNotifier>(0, QSocketNotifier::Read);
            QObject::connect(commands_.get(), &QSocketNotifier::activated,
                             [this] { readCommand(); });
        }
    }

    ~StreamHostProgram() {
        reconfiguration_->stop();
        server_->stop();
    }

    // What the host state's poll would take: the error of a stream that supervision ended.
    void reportStreamEnd() {
        if (auto error = host_->takeStreamEndError()) {
            report({{"event", "streamEnded"}, {"error", *error}});
        }
    }

    void start() {
        runtime_.startTask([this](platform::CancellationToken) -> QCoro::Task<void> {
            const auto host = host_;
            if (waitForEncoderFigures_) {
                const auto capabilities = capabilities_;
                co_await capabilities->measure();
            }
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
                    {"display", virtualDisplay_.currentDisplayID().value_or(0)},
                    {"mainKey", configurator_.displayKey(displays_.mainDisplay()).value_or("")}});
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

    // Where the virtual display stands, its mode and the main screen's bounds.
    void reportDisplay() const {
        const auto id = virtualDisplay_.currentDisplayID();
        if (!id) {
            return;
        }
        const auto state = configurator_.readState(*id);
        if (!state) {
            return;
        }
        const platform::DisplayRect main = displays_.bounds(displays_.mainDisplay());
        report({{"event", "display"},
                {"display", *id},
                {"points", {state->mode.points.width, state->mode.points.height}},
                {"backing", {state->mode.backing.width, state->mode.backing.height}},
                {"origin", {state->origin.x, state->origin.y}},
                {"rotation", state->rotationDegrees},
                {"main", {main.x, main.y, main.width, main.height}}});
    }

    void readCommand() {
        std::string line;
        if (!std::getline(std::cin, line)) {
            commands_->setEnabled(false);
            return;
        }
        const json command = json::parse(line, nullptr, false);
        if (!command.is_object()) {
            return;
        }
        settings_->reload();
        // Edits made together, as quick edits in the window: each is stored, the queue merges
        // them.
        std::vector<PanelChange> changes;
        if (command.contains("textSize")) {
            changes.emplace_back(TextSizeChange{ScaledTextSize{command["textSize"].get<int>()}});
        }
        if (command.contains("rotation")) {
            changes.emplace_back(RotationChange{
                static_cast<transport::WireRotation>(command["rotation"].get<int>())});
        }
        if (command.contains("edge")) {
            const auto edge = screenEdgeFromText(command.value("edge", ""));
            const auto key = configurator_.displayKey(displays_.mainDisplay());
            if (edge && key) {
                changes.emplace_back(
                    PositionChange{AnchoredPosition{*key, *edge, command.value("offset", 0)}});
            }
        }
        if (command.contains("screenEdge") || command.contains("undo")) {
            moveScreen(command);
            return;
        }
        std::optional<platform::TaskHandle> drain;
        for (const PanelChange& change : changes) {
            drain = settings_->apply(change);
        }
        if (!drain) {
            report({{"event", "settingsIgnored"}});
            return;
        }
        const platform::TaskHandle task = *drain;
        runtime_.startTask([this, task](platform::CancellationToken) -> QCoro::Task<void> {
            co_await task.finished();
            const PanelTablet* tablet = connectedTabletOf(settings_->connection.get());
            json event{{"event", "settingsApplied"}, {"connected", tablet != nullptr}};
            if (tablet) {
                event["moveFailed"] = tablet->moveFailed;
                event["rotation"] = static_cast<int>(tablet->applied.rotation);
            }
            if (const auto shown = settings_->tablet.get()) {
                event["origin"] = {shown->bounds.x, shown->bounds.y};
                event["size"] = {shown->bounds.width, shown->bounds.height};
            }
            report(event);
        });
    }

    // Moves the first screen that is not the main one beside the main screen, or undoes the last
    // move; "screenMoved" reports the line and where the screens stand afterwards.
    void moveScreen(const json& command) {
        const auto mainKey = configurator_.displayKey(displays_.mainDisplay());
        const ArrangementSituation situation = settings_->arrangementSituation();
        std::optional<std::string> movedKey;
        for (const MacScreen& screen : situation.screens) {
            if (screen.key != mainKey) {
                movedKey = screen.key;
                break;
            }
        }
        const auto edge = screenEdgeFromText(command.value("screenEdge", ""));
        const std::weak_ptr<DisplaySettingsController> weak = settings_;
        const std::function<void()> done = [weak] {
            const auto settings = weak.lock();
            if (!settings) {
                return;
            }
            settings->reload();
            const auto& line = settings->arrangement().line.get();
            json screens = json::array();
            for (const MacScreen& screen : settings->screens.get()) {
                screens.push_back({{"key", screen.key},
                                   {"bounds",
                                    {screen.bounds.x, screen.bounds.y, screen.bounds.width,
                                     screen.bounds.height}}});
            }
            report({{"event", "screenMoved"},
                    {"line", line ? line->text("en") : ""},
                    {"offersUndo", settings->arrangement().offersUndo.get()},
                    {"screens", screens}});
        };
        std::optional<platform::TaskHandle> task;
        if (command.contains("undo")) {
            task = settings_->arrangement().undoLastMove(situation, done);
        } else if (movedKey && mainKey && edge) {
            task = settings_->arrangement().moveScreenToSide(*movedKey, *edge, *mainKey, situation,
                                                             done);
        }
        if (!task) {
            report({{"event", "settingsIgnored"}});
        }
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
    PlatformServices services_;
    platform::DisplayServices& displays_;
    SystemDisplayMirroring mirroring_;
    VirtualDisplayController virtualDisplay_;
    std::shared_ptr<CaptureController> captureController_;
    std::shared_ptr<EncodeControllerStreamEncoding> encoding_;
    std::shared_ptr<NetworkPacketSink> sink_;
    std::shared_ptr<EncoderCapabilitiesProbe> capabilities_;
    bool waitForEncoderFigures_ = true;
    std::shared_ptr<TabletDisplayChoicesStore> choices_;
    std::shared_ptr<VideoStreamServer> server_;
    DisplayConfigurator configurator_;
    SystemPointer pointerControl_;
    PointerKeeper pointer_;
    TodaysDisplayReader todaysDisplay_;
    std::shared_ptr<DisplayReconfigurationCoordinator> reconfiguration_;
    TimingLine timing_;
    std::shared_ptr<platform::CancellableSleeps> waits_;
    std::unique_ptr<DisplayOperationRunner> runner_;
    std::unique_ptr<MoveOverSnapshotter> moveOver_;
    std::unique_ptr<DisplaySettingsAdmission> admission_;
    std::unique_ptr<ScreenArrangementRunner> arrangement_;
    std::shared_ptr<StreamHost> host_;
    std::shared_ptr<DisplaySettingsController> settings_;
    std::unique_ptr<QSocketNotifier> commands_;
    bool ending_ = false;
};

} // namespace

int main(int argc, char** argv) {
    if (const auto measured = EncoderCapabilitiesProbe::runChildIfAsked(argc, argv)) {
        return *measured;
    }
    QCoreApplication application(argc, argv);
    const Options options = parse(std::vector<std::string>(argv + 1, argv + argc));
    const platform::PlatformChoice choice =
        platform::choosePlatform(options.platform, std::getenv("DISPLAY"));
    if (choice.failure) {
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTERM, askTermination);
    std::signal(SIGINT, askTermination);
    std::signal(SIGUSR1, askStop);
    std::signal(SIGUSR2, askStart);
    int status = 0;
    {
        platform::QtRuntime runtime;
        std::optional<PlatformServices> services =
            choice.kind == platform::PlatformKind::x11
                ? x11Platform(runtime, choice.displayName)
                : simulatedPlatform(runtime, options.settingsCommands, options.movingScreen);
        if (!services) {
            return 1;
        }
        StreamHostProgram host(runtime, options, std::move(*services));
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
            host.reportStreamEnd();
        });
        watch.start(20);
        status = QCoreApplication::exec();
    }
    return status;
}
