/*
 * Builds the host's components, wires them to one another, and runs the launch and the quit. The
 * constructor makes a first group; the other components come from accessors that make their object
 * on first call and keep it, each calling the accessors it depends on, so asking for the host
 * state builds most of the graph. The launch hangs callbacks on the stream server and the stream
 * host before it starts the services, and those that reach back to the delegate hold it weakly. A
 * quit runs from terminate() through shouldTerminate(), finishTermination() and willTerminate() to
 * terminated(), with flags that make repeated calls harmless. The quit and the const status
 * queries read the fields rather than the accessors, so they never build a component just to stop
 * or question it.
 */
#include "Orvane/app/AppDelegate.hpp"

#include "Orvane/display/DisplayOperationRunner.hpp"
#include "Orvane/display/PointerKeeper.hpp"
#include "Orvane/display/TodaysDisplayReader.hpp"
#include "Orvane/host/CoordinatorSupervision.hpp"
#include "Orvane/host/PairingApproval.hpp"
#include "Orvane/host/SelfRelaunch.hpp"
#include "Orvane/host/SystemPermissions.hpp"
#include "Orvane/input/InputInjector.hpp"
#include "Orvane/link/TransportError.hpp"
#include "Orvane/pipeline/TuningStore.hpp"
#include "Orvane/settings/ScreenArrangementRunner.hpp"
#include "Orvane/settings/TimingLine.hpp"
#include "Orvane/ui-settings/DisplaySettingsView.hpp"
#include "Orvane/ui-settings/StreamHostDisplaySettings.hpp"
#include "Platform/network/Connection.hpp"
#include "Platform/runtime/CancellableSleeps.hpp"

#include <algorithm>
#include <exception>

namespace orvane {

namespace {

// Input when the platform cannot post any: every event is dropped.
class DroppedInput final : public TabletInput {
public:
    explicit DroppedInput(AccessibilityAuthorization authorization)
        : authorization_(std::move(authorization)) {}
    void pause() override {}
    void resume() override {}
    void inject(const transport::InputEvent&) override {}
    void releaseAll() override {}
    // The id is remembered although no event is posted, so activeDisplayID() still reads back what
    // was last set.
    void setActiveDisplayID(std::optional<std::uint32_t> id) override { active_ = id; }
    std::optional<std::uint32_t> activeDisplayID() const override { return active_; }
    const AccessibilityAuthorization& authorization() const override { return authorization_; }

private:
    AccessibilityAuthorization authorization_;
    std::optional<std::uint32_t> active_;
};

// Whether the tablet admitted with a ticket is still the one connected.
ScreenArrangementRunner::IsCurrent isCurrentOn(std::weak_ptr<VideoStreamServer> server) {
    // The server is held weakly, so a runner that keeps this check does not keep the server alive;
    // once the server is gone, every ticket counts as stale.
    return [server = std::move(server)](AdmissionTicket ticket) {
        const auto current = server.lock();
        // A connected client is not enough: the serial must match too. A ticket with serial 4
        // fails once the server reports serial 5, even though a tablet is connected again.
        return current && current->isClientConnected() &&
               current->connectionSerial() == ticket.connectionSerial;
    };
}

// The runners' read-back waits, which a stop or the quit ends through `waits`.
ScreenArrangementRunner::Sleep sleepOn(const std::shared_ptr<platform::CancellableSleeps>& waits) {
    // The function shares ownership of the sleeps, so they exist for as long as a runner can still
    // wait. Both runners' functions refer to one object, which is why a single cancelAll() ends
    // the waits of both.
    return [waits](platform::Duration duration) { return waits->sleep(duration); };
}

// Reads the same continuous clock that the cancellable sleeps are built on, so times read and
// times slept are on one scale. The runtime is captured by reference and must outlive the returned
// function.
ScreenArrangementRunner::Now nowOn(platform::Runtime& runtime) {
    return [&runtime] { return runtime.now(platform::Clock::continuous); };
}

} // namespace

// What applies a connecting tablet's stored display settings: the admission over the display
// operations (watched by the reconfiguration coordinator) and the move-over snapshot; what moves
// the computer's screens from the display-settings window (watched by the same coordinator); the
// timing line that the display operations and the stream host's reconciler write; and the sleeps
// of both runners, which a stop or the quit cancels.
struct AppDelegate::DisplaySettingsParts {
    // `server` is copied for the first runner and moved only into `arrangement`, the last member
    // to be initialised. A member added after that one must not use the parameter, which is empty
    // by then.
    DisplaySettingsParts(platform::Runtime& runtime, platform::DisplayServices& displays,
                         const TabletDisplayChoicesStore& store,
                         const std::shared_ptr<DisplayReconfigurationCoordinator>& watcher,
                         InputPausing& input, std::weak_ptr<VideoStreamServer> server)
        : configurator(displays)
        , systemPointer(displays)
        , pointer(systemPointer)
        , todaysDisplay(runtime, displays)
        , timing(TimingLine::defaultMicros(runtime))
        , waits(std::make_shared<platform::CancellableSleeps>(runtime, platform::Clock::continuous))
        , runner(watcher, configurator, input, isCurrentOn(server), sleepOn(waits), nowOn(runtime),
                 &timing)
        , moveOver(todaysDisplay, store)
        , admission(store, moveOver, configurator, runner, pointer)
        , arrangement(watcher, configurator, input, store, isCurrentOn(std::move(server)), pointer,
                      sleepOn(waits), nowOn(runtime)) {}

    // The order of these fields matters: members are initialised in declaration order, and later
    // ones are handed earlier ones. The runner takes the configurator, the waits and the timing;
    // the admission takes the snapshotter, the runner and the pointer. Moving `waits` below
    // `runner`, for instance, would build the sleep function from a pointer that is not yet
    // constructed.
    DisplayConfigurator configurator;
    SystemPointer systemPointer;
    PointerKeeper pointer;
    TodaysDisplayReader todaysDisplay;
    TimingLine timing;
    // Shared because the sleep functions of both runners own it too, and streamHost() passes it on
    // to the stream host.
    std::shared_ptr<platform::CancellableSleeps> waits;
    DisplayOperationRunner runner;
    MoveOverSnapshotter moveOver;
    DisplaySettingsAdmission admission;
    ScreenArrangementRunner arrangement;
};

std::shared_ptr<AppDelegate> AppDelegate::make(AppEnvironment environment,
                                               std::vector<std::string> arguments) {
    // The object is owned by a shared_ptr from the start because the callbacks rely on
    // weak_from_this(), which yields an empty pointer for an object that no shared_ptr owns. For
    // the same reason the constructor cannot use it yet.
    return std::make_shared<AppDelegate>(Passkey{}, std::move(environment), std::move(arguments));
}

// `env_` is declared first and so initialised first. The initialisers after it must read `env_`
// and not `environment`, which has already been moved from.
AppDelegate::AppDelegate(Passkey, AppEnvironment environment, std::vector<std::string> arguments)
    : env_(std::move(environment))
    , arguments_(std::move(arguments))
    , notices_(env_.notifications)
    , openAppWindows_(env_.shell)
    , mirroring_(env_.displays)
    , choicesStore_(std::make_shared<TabletDisplayChoicesStore>(
          TabletDisplayChoicesStore::defaultFileLocation(env_.folder))) {
    auto& runtime = env_.runtime;
    auto& displays = env_.displays;

    // Each tablet's display settings are applied at admission: the large limits and the full
    // mode ladder.
    virtualDisplay_ = std::make_unique<VirtualDisplayController>(
        runtime, displays, VirtualDisplayController::virtualDisplayClassPresent(displays),
        mirroring_, true);

    captureController_ = CaptureController::make(
        runtime, displays, env_.capture, systemScreenRecordingAuthorization(env_.permissions));

    // Read once and given to whichever input object is made below, so both kinds report the same
    // authorization.
    const AccessibilityAuthorization inputAuthorization =
        systemAccessibilityAuthorization(env_.permissions);
    if (env_.eventPoster) {
        inputInjector_ = InputInjector::make(
            runtime, env_.eventPoster, inputAuthorization,
            [&displays](std::uint32_t id) -> std::optional<InputInjector::DisplayRect> {
                const platform::DisplayRect bounds = displays.bounds(id);
                // An empty rectangle counts as no display. One side is enough: bounds of 1920 by 0
                // give nullopt just as 0 by 0 does, so the injector never gets a rectangle without
                // area.
                if (bounds.width <= 0 || bounds.height <= 0) {
                    return std::nullopt;
                }
                return InputInjector::DisplayRect{bounds.x, bounds.y, bounds.width, bounds.height};
            });
    } else {
        // An object that drops events rather than a null pointer, because streamHost()
        // dereferences `inputInjector_` without checking it.
        inputInjector_ = std::make_shared<DroppedInput>(inputAuthorization);
    }

    displayReconfiguration_ = DisplayReconfigurationCoordinator::make(
        runtime, displays, DisplayReconfigurationCoordinator::systemReadDisplay(displays),
        DisplayReconfigurationCoordinator::systemIsActive(displays));

    usbForwardCoordinator_ = UsbForwardCoordinator::make(
        runtime, {UsbForwardCoordinator::streamPort, UsbForwardCoordinator::readinessPort},
        env_.adb);

    // Both presenters work on the same `openAppWindows_`, whose `inTray` value the launch code
    // reads to decide whether a window is needed.
    mainWindowPresenter_ =
        std::make_unique<MainWindowPresenter>(openAppWindows_, env_.shell, runtime);
    displaySettingsPresenter_ =
        std::make_unique<DisplaySettingsWindowPresenter>(openAppWindows_, env_.shell, runtime);

    loginItemSetting_ = std::make_unique<LoginItemSetting>(env_.loginItems);
}

// Defaulted here and not in the header because DisplaySettingsParts is complete only in this file,
// and destroying the unique_ptr that holds it needs the full type.
AppDelegate::~AppDelegate() = default;

// ---- Fields built on first use ----------------------------------------------------------------

const std::shared_ptr<EncodeController>& AppDelegate::encodeController() {
    if (!encodeController_) {
        // A host that cannot serve has no use for the figures: the measurement would load
        // every processor at each launch for nothing.
        if (env_.encoderMeasurement && !env_.cannotServe) {
            // This is the only place that sets `encoderCapabilities_`. Whoever reads the field
            // must call encodeController() first; the field stays null when there is no
            // measurement or the host cannot serve.
            encoderCapabilities_ =
                std::make_shared<EncoderCapabilitiesProbe>(env_.runtime, *env_.encoderMeasurement);
        }
        EncodeControllerOptions options;
        options.capabilities = encoderCapabilities_;
        encodeController_ = EncodeController::make(env_.runtime, env_.displays, captureController_,
                                                   std::move(options));
    }
    return encodeController_;
}

const std::shared_ptr<NetworkPacketSink>& AppDelegate::packetSink() {
    if (!packetSink_) {
        // One sink for the whole process: the server and the stream host are given the same
        // object, and the host state takes its statistics from it. A second sink would leave those
        // figures describing only part of the traffic.
        packetSink_ = NetworkPacketSink::make(env_.runtime);
    }
    return packetSink_;
}

const std::shared_ptr<VideoStreamServer>& AppDelegate::videoStreamServer() {
    if (!videoStreamServer_) {
        VideoStreamServer::Collaborators collaborators;
        collaborators.port = env_.streamPort;
        collaborators.displaySettingsOn = true;
        collaborators.makeListener = env_.streamListeners;
        collaborators.hostIdentity =
            VideoStreamServer::keychainIdentity(env_.keychain, env_.defaults);
        collaborators.advertiser = env_.advertiser;
        collaborators.packetSink = packetSink();
        // The device store is joined to `choicesStore_`, the same object that the display-settings
        // parts and the stream host work on, so all of them see one set of stored choices.
        collaborators.trustedStore =
            TrustedDeviceStore(TrustedDeviceStore::load(env_.folder, env_.defaults), choicesStore_);
        // Must name the same folder and defaults as the load above, or devices saved in this run
        // would not be found at the next launch.
        collaborators.saveDevices = VideoStreamServer::savingTo(env_.folder, env_.defaults);
        videoStreamServer_ = VideoStreamServer::make(env_.runtime, std::move(collaborators));
    }
    return videoStreamServer_;
}

const std::shared_ptr<StreamHost>& AppDelegate::streamHost() {
    if (!streamHost_) {
        auto& displays = env_.displays;
        // Calling encodeController() here, before the host's options are filled in, is also what
        // sets `encoderCapabilities_`, which is passed to the host below.
        auto encoding = std::make_shared<EncodeControllerStreamEncoding>(encodeController());
        const auto& server = videoStreamServer();
        // Made before the stream host, which receives plain pointers and references into these
        // parts. They must therefore never be replaced while the host exists. The header declares
        // `displaySettings_` before `streamHost_`, so the delegate lets go of the host first when
        // it is destroyed.
        displaySettings_ = std::make_unique<DisplaySettingsParts>(
            env_.runtime, displays, *choicesStore_, displayReconfiguration_, *inputInjector_,
            server);
        MoveOverSnapshotter& moveOver = displaySettings_->moveOver;
        streamHost_ = StreamHost::make({
            .runtime = env_.runtime,
            .virtualDisplay = *virtualDisplay_,
            .encoder = std::move(encoding),
            .server = server,
            .packetSink = packetSink(),
            .supervision = std::make_shared<CoordinatorSupervision>(displayReconfiguration_),
            .input = inputInjector_,
            .displaySize = [&displays](std::uint32_t id) -> std::optional<PixelSize> {
                // A display without a current mode gives no size at all rather than a size of
                // zero. Otherwise the size is the mode's pixel width and height.
                const auto mode = displays.currentMode(id);
                if (!mode) {
                    return std::nullopt;
                }
                return PixelSize{mode->pixelWidth, mode->pixelHeight};
            },
            .sleepSide = StreamHost::sleepSideOver(displays),
            .moveOverSnapshot =
                [&moveOver](const VideoStreamServer& server, platform::CancellationToken token) {
                    return moveOver.snapshotIfNeeded(server, std::move(token));
                },
            .displaySettings = &displaySettings_->admission,
            .timing = &displaySettings_->timing,
            .screenArrangement = &displaySettings_->arrangement,
            .choicesStore = choicesStore_,
            .anchorScreens =
                [&configurator = displaySettings_->configurator](std::uint32_t excluding) {
                    return configurator.anchorScreens(excluding);
                },
            .displayWaits = displaySettings_->waits,
            .encoderCapabilities = encoderCapabilities_,
            .refusal = env_.cannotServe,
            .refusalNow = env_.folderRefusal,
        });
    }
    return streamHost_;
}

const std::shared_ptr<SleepWakeCoordinator>& AppDelegate::sleepWakeCoordinator() {
    if (!sleepWakeCoordinator_) {
        // The host is made first and handed over as an object, not as a shared pointer.
        // `streamHost_` is never reset and is declared before `sleepWakeCoordinator_`, so the
        // delegate's own references are released in the right order.
        const auto& host = streamHost();
        sleepWakeCoordinator_ = SleepWakeCoordinator::make(
            {env_.runtime, *host, env_.sleepWake, env_.networkPath, env_.notifications});
    }
    return sleepWakeCoordinator_;
}

UpdateController& AppDelegate::updateController() {
    if (!updateController_) {
        // The update controller's question about a live session holds the host weakly; a host that
        // is gone counts as no session. The test is the same as in isSessionActive(), so a change
        // to what counts as live belongs in sessionCountsAsLive().
        std::weak_ptr<StreamHost> host = streamHost();
        updateController_ = std::make_unique<UpdateController>(
            env_.makeUpdater,
            [host] {
                const auto strong = host.lock();
                return strong != nullptr &&
                       sessionCountsAsLive(strong->isStarting(), strong->hasEncoder(),
                                           strong->servingState());
            },
            env_.shell);
    }
    return *updateController_;
}

const std::shared_ptr<UsbReadinessServer>& AppDelegate::usbReadinessServer() {
    if (!usbReadinessServer_) {
        // The server asks for the sharing status through this weak pointer, so it does not keep
        // its owner alive. After the delegate is gone the answer is `stopped`.
        Weak weak = weak_from_this();
        usbReadinessServer_ = UsbReadinessServer::make(
            env_.runtime, env_.readinessPort,
            [weak] {
                const auto self = weak.lock();
                return self ? self->usbSharingStatus() : UsbSharingStatus::stopped;
            },
            UsbReadinessServer::standardRestartDelays(), env_.readinessListeners);
    }
    return usbReadinessServer_;
}

HostFirstRunStore& AppDelegate::firstRunStore() {
    if (!firstRunStore_) {
        // A computer with paired tablets has met a tablet before: it never shows the guide.
        const bool paired = !videoStreamServer()->trustedStore().devicesById().empty();
        // The paired flag is worked out once, when the store is first built. A tablet paired later
        // in the same run does not change it.
        firstRunStore_.emplace(env_.defaults, paired);
    }
    return *firstRunStore_;
}

const std::shared_ptr<HostStateModel>& AppDelegate::hostState() {
    if (!hostState_) {
        const auto& host = streamHost();
        const auto& sleepWake = sleepWakeCoordinator();
        // The callbacks below capture the update controller by reference. It is held by a
        // unique_ptr that is never replaced and is declared before `hostState_`, so the delegate
        // releases the model first.
        UpdateController& updates = updateController();
        const auto& forward = usbForwardCoordinator_;
        // Called only for its effect: the first-run flags have to be migrated before the model,
        // which is given the same defaults, can read them.
        firstRunStore();
        const auto& sink = packetSink();
        Weak weak = weak_from_this();

        // The model's restart callback holds the coordinator weakly, so a restart asked for after
        // it is gone does nothing.
        std::weak_ptr<SleepWakeCoordinator> weakSleepWake = sleepWake;
        SelfRelaunch::Collaborators relaunch{
            .store = AutoRelaunchStore(env_.defaults),
            .updateOwnsRestart = [&updates] { return updates.updateOwnsRestart(); },
            .launchHelper = env_.launchRelaunchHelper,
            .quitForRelaunch =
                [weak, armHardExit = env_.armHardExit] {
                    quitForRelaunch(armHardExit, [weak] {
                        if (const auto self = weak.lock()) {
                            // A relaunch goes through the ordinary quit. shouldTerminate() then
                            // finds relaunchRequested() set on the model and does not stop to tell
                            // the tablet that sharing has ended.
                            self->terminate();
                        }
                    });
                },
            .tick = {},
            .now = env_.now,
        };
        hostState_ = HostStateModel::make({
            .runtime = env_.runtime,
            .streamHost = *host,
            .server = videoStreamServer(),
            .sendStats = [sink] { return sink->statsSnapshot(); },
            .forwardState = [forward] { return forward->state(); },
            .canCheckForUpdates = [&updates] { return updates.canCheckForUpdates(); },
            .updateOwnsRestart = [&updates] { return updates.updateOwnsRestart(); },
            .releaseDeferredUpdate = [&updates] { updates.releaseDeferredUpdate(); },
            .restartRecovery =
                [weakSleepWake] {
                    if (const auto coordinator = weakSleepWake.lock()) {
                        // The attempt count is reset before the recovery begins, so a restart
                        // asked for through the model does not carry on from the count of an
                        // earlier recovery.
                        coordinator->setAttempt(0);
                        coordinator->beginRecovery();
                    }
                },
            .firstRunDefaults = env_.defaults,
            .authorization = systemScreenRecordingAuthorization(env_.permissions),
            .inputAuthorization = systemAccessibilityAuthorization(env_.permissions),
            .preferredLanguage = env_.preferredLanguage,
            .relaunch = std::move(relaunch),
        });
    }
    return hostState_;
}

const DisplaySettingsEntry& AppDelegate::displaySettingsEntry() {
    if (!displaySettingsEntry_) {
        DisplaySettingsEntry entry;
        // The own window needs the controller, which needs the tablets' choices store.
        entry.opensOwnWindow = displaySettingsController() != nullptr;
        // A plain pointer is enough here: the presenter is made in the constructor and never
        // replaced.
        WindowPresenter* presenter = displaySettingsPresenter_.get();
        entry.showOwnWindow = [presenter] { presenter->open(); };
        platform::ApplicationShell& shell = env_.shell;
        entry.openURL = [&shell, log = log_](std::string_view url) {
            const bool opened = shell.openUrl(std::string(url));
            if (!opened) {
                log.notice("no program here opens %{public}s", std::string(url));
            }
            return opened;
        };
        displaySettingsEntry_ = std::move(entry);
    }
    return *displaySettingsEntry_;
}

const std::shared_ptr<DisplaySettingsController>& AppDelegate::displaySettingsController() {
    // A separate flag is needed because null is a valid result. Testing the pointer alone would
    // repeat the making on every call when there is no controller to have.
    if (!displaySettingsControllerMade_) {
        displaySettingsControllerMade_ = true;
        displaySettingsController_ = makeDisplaySettingsController(*streamHost(), env_.displays);
    }
    return displaySettingsController_;
}

// ---- Handed-out callbacks ---------------------------------------------------------------------

bool AppDelegate::isSessionActive() const {
    // Without a stream host there can be no session, and asking must not build one; this method is
    // const and cannot call the accessor.
    if (!streamHost_) {
        return false;
    }
    return sessionCountsAsLive(streamHost_->isStarting(), streamHost_->hasEncoder(),
                               streamHost_->servingState());
}

UsbSharingStatus AppDelegate::usbSharingStatus() const {
    if (!videoStreamServer_) {
        return UsbSharingStatus::stopped;
    }
    const auto state = videoStreamServer_->listenerState();
    if (!state) {
        return UsbSharingStatus::stopped;
    }
    // A ready listener is `sharing` and a listener in any other state is `unknown`. `stopped` is
    // kept for having no server or no listener state, as the checks above return it.
    return *state == platform::ListenerState::ready ? UsbSharingStatus::sharing
                                                    : UsbSharingStatus::unknown;
}

void AppDelegate::handleEncoderRestartRequired() {
    hostState()->relaunchAfterEncoderHang();
}

// ---- Launch -------------------------------------------------------------------------------------

void AppDelegate::didFinishLaunching() {
    // The handlers are set before the services further down are started, so that a pairing
    // request, a blocked device or a refusal finds someone to take it.
    const auto& server = videoStreamServer();
    Weak weak = weak_from_this();
    server->onApprovalRequest = [weak](const PairingRequest& request) {
        const auto self = weak.lock();
        // Once the quit has begun, a request is denied without an alert. terminate() closes only
        // the alert that is open at that moment, so a new one would be left waiting for an answer.
        if (!self || self->terminating_) {
            return PairingDecision::deny;
        }
        return self->askApproval(request);
    };
    // The withdrawal handler below closes the alert with -1, which is no button's index, as those
    // start at 0. The quit closes it with the index of Deny, so pairingDecisionForButton() can
    // tell the two apart.
    platform::ApplicationShell& shell = env_.shell;
    // A question whose tablet has gone closes by itself, answering nothing.
    server->onApprovalWithdrawn = [&shell] { shell.endModalAlert(-1); };
    notices_.requestAuthorization();
    AppNotices& notices = notices_;
    server->onBlockedDevice = [&notices](const std::string& name) {
        notices.noticeBlockedDevice(name);
    };
    streamHost()->onEncoderRestartRequired = [weak] {
        if (const auto self = weak.lock()) {
            self->handleEncoderRestartRequired();
        }
    };
    streamHost()->onRefused = [weak](const std::string& reason) {
        if (const auto self = weak.lock()) {
            self->stopServing(reason);
        }
    };
    sleepWakeCoordinator()->start();
    // A launch that serves no tablet leaves the cable's ports alone: another host may be using
    // them.
    const bool serves = !env_.cannotServe;
    if (serves) {
        startReadinessServer();
    }

    const bool resumeAsked =
        std::ranges::find(arguments_, std::string(resumeStreamArgument)) != arguments_.end();
    // All three conditions must hold. With the resume argument but no screen-recording permission,
    // for example, `resuming_` is false: USB forwarding starts at once and the window is handled
    // as in an ordinary launch.
    resuming_ =
        serves && resumeAsked && hostState()->permission() == ScreenRecordingStatus::granted;
    if (resuming_) {
        env_.runtime.startTask([weak](platform::CancellationToken) -> QCoro::Task<void> {
            // The resume and the forwarding that follows it.
            auto self = weak.lock();
            if (!self) {
                co_return;
            }
            // The model and the forwarder are copied out so that `self` can be dropped before the
            // wait; otherwise the suspended task would keep the delegate alive for as long as the
            // resume takes.
            const auto model = self->hostState();
            const auto forward = self->usbForwardCoordinator_;
            self.reset();
            // During this wait the stream host may call onRefused, and stopServing() then sets
            // `refusedAfterLaunch_`. That is why the flag is read after the wait and not before
            // it.
            co_await model->resumeAfterRelaunch();
            // A resume refused for the folders leaves the cable's ports alone, as a launch
            // refused does.
            const auto after = weak.lock();
            if (after && after->refusedAfterLaunch_) {
                co_return;
            }
            forward->start();
        });
    } else if (serves) {
        usbForwardCoordinator_->start();
    }
    updateController().startUpdater();
    TuningStore::purgeLegacyOverrides(env_.defaults);
    hostState()->startPolling();
    if (env_.cannotServe) {
        // What the user must mend before any tablet is served: the window says it at every
        // launch, a resume or one at login too.
        hostState()->showProblem(*env_.cannotServe);
        // Opened after the problem has been set on the model, so the window does not come up first
        // without it.
        mainWindowPresenter_->open();
    } else if (!resuming_) {
        showWelcomeIfNeeded();
    } else if (!openAppWindows_.inTray.get()) {
        // Without a tray the window is the only sign that the host runs, and the way to stop it.
        mainWindowPresenter_->open();
    }
}

PairingDecision AppDelegate::askApproval(const PairingRequest& request) {
    // Deny must be the last of the alert's buttons, because its index is taken as the count minus
    // one: with three buttons, 2 is kept. If another button came last, a quit would answer with
    // that one.
    const platform::ModalAlert alert = pairingApprovalAlert(request);
    // The alert runs its own event loop: the quit may begin while it waits.
    openApprovalDenyButton_ = static_cast<int>(alert.buttons.size()) - 1;
    const int button = env_.shell.runModalAlert(alert);
    // Cleared as soon as the alert returns, since terminate() takes a set value to mean that an
    // alert is open.
    openApprovalDenyButton_.reset();
    return pairingDecisionForButton(button, request.hasPairedNamesake);
}

void AppDelegate::startReadinessServer() {
    const auto& readiness = usbReadinessServer();
    // A server that already has its listener is left as it is, so calling this again does not
    // start it twice.
    if (readiness->hasListener()) {
        return;
    }
    try {
        // A failure to start is logged and goes no further, so the launch carries on without the
        // readiness server.
        readiness->start();
    } catch (const TransportError& error) {
        log_.error("USB readiness server failed to start: %{public}s", error.description());
    } catch (const std::exception& error) {
        log_.error("USB readiness server failed to start: %{public}s", std::string(error.what()));
    }
}

void AppDelegate::stopServing(const std::string& reason) {
    log_.error("no tablet can be served from now on: %{public}s", reason);
    // Set before anything is stopped: the resume task reads it after its wait and then leaves the
    // forwarding off instead of starting it again.
    refusedAfterLaunch_ = true;
    // As a launch that cannot serve: the cable's ports are left to whoever serves.
    usbForwardCoordinator_->stop();
    // After the rules are gone: their removal needs the server.
    if (env_.stopAdbServer) {
        env_.stopAdbServer();
    }
    // The field is tested, not the accessor, which would make a server only to stop it.
    if (usbReadinessServer_) {
        usbReadinessServer_->stop();
    }
    hostState()->showProblem(reason);
    mainWindowPresenter_->open();
}

bool AppDelegate::launchedAsLoginItem() const {
    return std::ranges::find(arguments_, std::string(platform::loginLaunchArgument)) !=
           arguments_.end();
}

void AppDelegate::showWelcomeIfNeeded() {
    // A launch at login leaves the host in the tray; with no tray to show it, it opens its
    // window as every other launch does.
    const bool atLogin = launchedAsLoginItem() && openAppWindows_.inTray.get();
    // Three outcomes for a launch that is not at login: welcome already shown opens the plain
    // window; not shown and no tablet ever connected opens it with the guide; not shown but a
    // tablet has connected opens it without.
    HostFirstRunStore& store = firstRunStore();
    if (store.welcomeShown()) {
        if (!atLogin) {
            mainWindowPresenter_->open();
        }
        return;
    }
    const bool everConnected = store.tabletEverConnected();
    if (atLogin) {
        // Nothing has been marked as shown on this path, so the guide remains available to a later
        // launch by the user.
        return;
    }
    if (!everConnected) {
        // Set before the window opens, so that it comes up with the guide in place.
        mainWindowPresenter_->showsFirstRun.set(true);
    }
    mainWindowPresenter_->open();
}

void AppDelegate::handleReopen() {
    log_.notice("opened again: bringing the main window up");
    mainWindowPresenter_->open();
}

// ---- Quit ---------------------------------------------------------------------------------------

AppDelegate::TerminateReply AppDelegate::shouldTerminate(std::function<void()> replyToTerminate) {
    // Nothing to tell when nothing was built.
    const bool relaunching = hostState_ && hostState_->relaunchRequested();
    if (!videoStreamServer_) {
        return TerminateReply::now;
    }
    // Taken before dropClient() below, because the farewell is sent on this very connection after
    // the server has let its client go.
    const auto connection = videoStreamServer_->connection();
    if (!connection) {
        return TerminateReply::now;
    }
    // The farewell is skipped for a tablet that does not understand it and for a relaunch, where
    // the host is about to come back.
    if (!videoStreamServer_->clientFeatures().understandsSessionEnd || relaunching) {
        return TerminateReply::now;
    }
    // The listener goes first, so the tablet cannot connect again between being dropped and the
    // end of the process.
    videoStreamServer_->cancelListener();
    videoStreamServer_->dropClient();
    log_.notice("telling the tablet that sharing stopped before quitting");
    // The reply is handed on to the send, and the termination steps wait until it is called. The
    // `later` returned below tells terminate() not to run them itself.
    videoStreamServer_->sendSessionEnd(transport::SessionEndReason::sharingStopped,
                                       transport::HostSide::unknown, connection,
                                       std::move(replyToTerminate));
    return TerminateReply::later;
}

void AppDelegate::willTerminate() {
    // Stopped first, so that it begins no recovery while the other services are being taken down.
    if (sleepWakeCoordinator_) {
        sleepWakeCoordinator_->stop();
    }
    usbForwardCoordinator_->stop();
    // After the rules are gone: their removal needs the server.
    if (env_.stopAdbServer) {
        env_.stopAdbServer();
    }
    if (usbReadinessServer_) {
        usbReadinessServer_->stop();
    }
    displayReconfiguration_->stop();
    // A start (or a parked display's restore) under way gives up: it makes nothing more, and
    // what it made goes as it unwinds. The process ends once it has ended, so that no display
    // outlives the host on the screen.
    std::optional<platform::Completion<void>> startEnded;
    if (streamHost_) {
        startEnded = streamHost_->endForQuit();
    }
    // Stopping the encoder takes time, so a task does it, holding the controller itself and the
    // delegate only weakly. It reports the end after both the encoder and any start under way have
    // finished. streamHost() always makes the encode controller first, so there is never a start
    // to wait for without this branch being taken.
    if (encodeController_) {
        Weak weak = weak_from_this();
        const auto controller = encodeController_;
        encoderStopTask_ = env_.runtime.startTask(
            [controller, weak, startEnded](platform::CancellationToken) -> QCoro::Task<void> {
                co_await controller->stop();
                if (startEnded) {
                    co_await *startEnded;
                }
                if (const auto self = weak.lock()) {
                    self->terminated();
                }
            });
    }
    if (videoStreamServer_) {
        videoStreamServer_->stop();
    }
    // Does not wait for the encoder task, which may still be running at this point.
    virtualDisplay_->remove();
    terminationStepsDone_ = true;
}

void AppDelegate::terminate() {
    if (terminating_) {
        return;
    }
    terminating_ = true;
    log_.notice("quitting");
    // An open pairing question is answered now: nothing waits for a user who is quitting, and
    // the tablet is not paired behind the quit.
    if (openApprovalDenyButton_) {
        // Passing the Deny index makes the alert return as if that button had been pressed, and
        // askApproval() then finishes normally.
        env_.shell.endModalAlert(*openApprovalDenyButton_);
    }
    // A display operation or screen move reading the displays back ends now: nothing holds
    // the quit or leaves the tablet's input paused.
    if (displaySettings_) {
        displaySettings_->waits->cancelAll();
    }
    Weak weak = weak_from_this();
    // With `now` the callback is not used and the steps run directly below; with `later` they run
    // from the callback once the farewell is done.
    const auto reply = shouldTerminate([weak] {
        if (const auto self = weak.lock()) {
            self->finishTermination();
        }
    });
    if (reply == TerminateReply::now) {
        finishTermination();
    }
}

void AppDelegate::finishTermination() {
    if (terminationStepsDone_) {
        return;
    }
    willTerminate();
    // Without an encode controller willTerminate() has started no task, so nothing is left to wait
    // for and the end is reported at once.
    if (!encodeController_) {
        terminated();
        return;
    }
    Weak weak = weak_from_this();
    exitLimitTask_ =
        env_.runtime.startTask([weak](platform::CancellationToken token) -> QCoro::Task<void> {
            auto self = weak.lock();
            if (!self) {
                co_return;
            }
            platform::Runtime& runtime = self->env_.runtime;
            self.reset();
            // This limit races the encoder's stop task. If the encoder stops after half a second,
            // that task reports the end and cancels this one; if it hangs, this one reports the
            // end after two seconds. Only the runtime reference is kept across the sleep, not the
            // delegate.
            co_await runtime.sleep(encoderStopAtExitLimit, platform::Clock::media, token);
            if (const auto again = weak.lock()) {
                // The flag is already set if the sleep ends because terminated() cancelled this
                // task. No error is logged then, and the call below returns at once.
                if (!again->terminatedReported_) {
                    again->log_.error(
                        "the encoder did not stop within %{public}d seconds; quitting "
                        "without it",
                        static_cast<int>(encoderStopAtExitLimit.count()));
                }
                again->terminated();
            }
        });
}

void AppDelegate::terminated() {
    if (terminatedReported_) {
        return;
    }
    // Set before the cancel and before `onTerminated`, so that anything they set off that leads
    // back here returns immediately and the callback runs at most once.
    terminatedReported_ = true;
    exitLimitTask_.cancel();
    // An encoder that did not stop may live on in its stuck call; its watchdog must not tick
    // once the runtime has ended.
    if (encodeController_) {
        encodeController_->stopWatchdogs();
    }
    if (onTerminated) {
        onTerminated();
    }
}

} // namespace orvane
