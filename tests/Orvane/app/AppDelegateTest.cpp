// The composition root on the simulated platform and virtual time: the launch sequence, the
// welcome decision with the first-run migration, the quit decision with its session-end message
// and time limit, and the termination steps. The stream server listens on in-memory listeners and
// the test plays the tablet.

#include "Orvane/app/AppDelegate.hpp"

#include "Orvane/display/DisplayLists.hpp"
#include "Orvane/host/SelfRelaunch.hpp"
#include "Orvane/ui-settings/DisplaySettingsController.hpp"
#include "OrvaneTransport/FrameCodec.hpp"
#include "OrvaneTransport/WireFormat.hpp"
#include "Platform/capture/SimulatedCaptureSystem.hpp"
#include "Platform/displays/SimulatedDisplayServer.hpp"
#include "Platform/keychain/MemoryKeychain.hpp"
#include "Platform/network/MemoryConnection.hpp"
#include "Platform/network/MemoryListener.hpp"
#include "Platform/network/RecordingServiceAdvertiser.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"
#include "Platform/shell/RecordingApplicationShell.hpp"
#include "Platform/system/MemoryUserDefaults.hpp"

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using platform::MemoryConnection;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace wire = transport;

// A listener that notes its start and cancel in the test's trace.
class TracedListener final : public platform::Listener {
public:
    TracedListener(std::shared_ptr<platform::MemoryListener> inner, std::string name,
                   std::vector<std::string>& trace)
        : inner(std::move(inner))
        , name_(std::move(name))
        , trace_(trace) {}

    void setStateHandler(StateHandler handler) override {
        inner->setStateHandler(std::move(handler));
    }
    void setNewConnectionHandler(NewConnectionHandler handler) override {
        inner->setNewConnectionHandler(std::move(handler));
    }
    std::optional<platform::NetworkError> start() override {
        trace_.push_back(name_ + ".listen");
        return inner->start();
    }
    void cancel() override {
        trace_.push_back(name_ + ".cancel");
        inner->cancel();
    }
    platform::ListenerState state() const override { return inner->state(); }
    std::uint16_t port() const override { return inner->port(); }

    std::shared_ptr<platform::MemoryListener> inner;

private:
    std::string name_;
    std::vector<std::string>& trace_;
};

class TracedNotifications final : public platform::UserNotificationCenter {
public:
    explicit TracedNotifications(std::vector<std::string>& trace)
        : trace_(trace) {}
    void requestAuthorization(Completion completion) override {
        trace_.push_back("notices.authorization");
        completion(std::nullopt);
    }
    void add(platform::UserNotice notice, Completion completion) override {
        notices.push_back(std::move(notice));
        completion(std::nullopt);
    }
    std::vector<platform::UserNotice> notices;

private:
    std::vector<std::string>& trace_;
};

class TracedSleepWake final : public platform::SleepWakeNotifier {
public:
    explicit TracedSleepWake(std::vector<std::string>& trace)
        : trace_(trace) {}
    void start(platform::SleepWakeHandlers) override { trace_.push_back("sleepWake.start"); }
    void stop() override { trace_.push_back("sleepWake.stop"); }

private:
    std::vector<std::string>& trace_;
};

class FixedLoginItems final : public platform::LoginItemService {
public:
    platform::LoginItemStatus status() const override {
        return platform::LoginItemStatus::notRegistered;
    }
    void registerItem() override {}
    void unregisterItem() override {}
};

class AppDelegateTest : public ::testing::Test {
protected:
    AppDelegateTest() {
        char pattern[] = "/tmp/orvane-app-test-XXXXXX";
        folderPath = ::mkdtemp(pattern);
    }
    ~AppDelegateTest() override {
        delegate.reset();
        runtime.runUntilIdle();
        std::error_code error;
        std::filesystem::remove_all(folderPath, error);
    }

    AppEnvironment environment() {
        return AppEnvironment{
            .runtime = runtime,
            .displays = displays,
            .capture = capture,
            .permissions = permissions,
            .eventPoster = nullptr,
            .defaults = defaults,
            .folder = platform::ApplicationSupportFolder(folderPath),
            .keychain = std::make_shared<platform::MemoryKeychain>(),
            .streamListeners =
                [this](std::uint16_t port, const platform::TlsIdentity&) {
                    auto listener = std::make_shared<TracedListener>(
                        platform::MemoryListener::make(runtime, port), "stream", trace);
                    streamListeners.push_back(listener);
                    return listener;
                },
            .readinessListeners =
                [this](const std::string&, std::uint16_t port) {
                    return std::make_shared<TracedListener>(
                        platform::MemoryListener::make(runtime, port), "readiness", trace);
                },
            .advertiser = std::make_shared<platform::RecordingServiceAdvertiser>(),
            .notifications = notifications,
            .sleepWake = sleepWake,
            .networkPath = networkPath,
            .loginItems = loginItems,
            .makeUpdater =
                [this](platform::SoftwareUpdaterDelegate& d) {
                    trace.push_back("updater.start");
                    return platform::PackageManagedUpdater::factory()(d);
                },
            .shell = shell,
            .adb = AdbRunner(
                [this](const std::vector<std::string>& arguments) -> std::optional<std::string> {
                    const std::lock_guard lock(adbMutex);
                    trace.push_back("adb " + arguments.front());
                    return std::string("List of devices attached\n\n");
                }),
            .streamPort = 9000,
            .readinessPort = 9001,
            .launchRelaunchHelper = [this] { ++helperLaunches; },
            .armHardExit = [this] { ++hardExitsArmed; },
            .now = [this] { return runtime.wallTime(); },
            .preferredLanguage = [] { return std::string("en"); },
        };
    }

    // `inTray`: whether a tray shows the application when it launches; `cannotServe`: why the
    // launch serves no tablet (the platform refused the host's folders, or no lock was taken).
    AppDelegate& launch(std::vector<std::string> arguments = {}, bool inTray = true,
                        std::optional<std::string> cannotServe = std::nullopt) {
        beginLaunch(std::move(arguments), inTray, std::move(cannotServe));
        runtime.runUntilIdle();
        return *delegate;
    }

    // The launch sequence, with nothing it started run yet.
    AppDelegate& beginLaunch(std::vector<std::string> arguments = {}, bool inTray = true,
                             std::optional<std::string> cannotServe = std::nullopt) {
        AppEnvironment made = environment();
        made.cannotServe = std::move(cannotServe);
        made.encoderMeasurement = measurement;
        made.folderRefusal = folderRefusal;
        if (stopAdbServer) {
            made.stopAdbServer = stopAdbServer;
        }
        delegate = AppDelegate::make(std::move(made), std::move(arguments));
        delegate->onTerminated = [this] { trace.push_back("terminated"); };
        delegate->openAppWindows().inTray.set(inTray);
        delegate->didFinishLaunching();
        return *delegate;
    }

    // What the first-run flags and the paired tablets say before the launch.
    void pairTablet() {
        const TrustedDevice device{"tab-1", "Studio Tab", referenceDate(100),
                                   std::vector<std::uint8_t>{0x30, 0x82, 0x01, 0xAA}};
        ASSERT_TRUE(TrustedDeviceStore::save(platform::ApplicationSupportFolder(folderPath),
                                             {device}, defaults));
    }

    // The main window as the presenter opens it once the tray item hands over the action.
    std::vector<std::string> openedWindows() {
        installWindowOpeners([this](std::string_view id) { opened.emplace_back(id); },
                             delegate->mainWindowPresenter().windowPresenter(),
                             delegate->displaySettingsPresenter());
        runtime.runUntilIdle();
        return opened;
    }

    // A paired tablet on the running listener; `flags` are its features.
    std::shared_ptr<MemoryConnection> connectTablet(std::uint32_t flags) {
        auto connection = offerTablet(flags);
        EXPECT_TRUE(delegate->videoStreamServer()->isClientConnected());
        return connection;
    }

    // The tablet "tab-1" on the running listener, paired or not.
    std::shared_ptr<MemoryConnection> offerTablet(std::uint32_t flags) {
        delegate->videoStreamServer()->start();
        runtime.runUntilIdle();
        auto connection =
            MemoryConnection::make(runtime, MemoryConnection::defaultRemoteEndpoint());
        EXPECT_TRUE(streamListeners.back()->inner->accept(connection));
        runtime.runUntilIdle();
        const std::vector<std::uint8_t> certificate{0x30, 0x82, 0x01, 0xAA};
        connection->setPeerCertificate(platform::PeerCertificate{certificate, std::nullopt});
        connection->setState(platform::ConnectionState::ready);
        runtime.runUntilIdle();
        connection->completeAllSends();
        runtime.runUntilIdle();
        wire::ClientFeatures features;
        features.flags = flags;
        std::vector<std::uint8_t> bytes = wire::FrameCodec::encode(features);
        const auto identity =
            wire::FrameCodec::encode(wire::ClientIdentity{"tab-1", "Studio Tab", certificate});
        bytes.insert(bytes.end(), identity.begin(), identity.end());
        connection->deliver(bytes);
        runtime.runUntilIdle();
        return connection;
    }

    std::vector<wire::SessionEnd> sessionEnds(const MemoryConnection& connection) {
        std::vector<wire::SessionEnd> found;
        for (const auto& send : connection.sends()) {
            const auto message = wire::FrameCodec::decode(send.bytes, 0).message;
            if (const auto* end = std::get_if<wire::SessionEnd>(&message)) {
                found.push_back(*end);
            }
        }
        return found;
    }

    std::vector<std::string> traceOf(std::string_view prefix) const {
        std::vector<std::string> found;
        for (const auto& entry : trace) {
            if (entry.starts_with(prefix)) {
                found.push_back(entry);
            }
        }
        return found;
    }

    std::filesystem::path folderPath;
    // Where the encoders are measured; none unless a test says.
    std::optional<EncoderCapabilitiesProbe::Source> measurement;
    // The folders judged again before a start, and the adb server's stop at quit; none unless a
    // test says.
    std::function<std::optional<std::string>()> folderRefusal;
    std::function<void()> stopAdbServer;
    platform::VirtualRuntime runtime;
    platform::SimulatedDisplayServer displays{
        runtime, std::vector{platform::SimulatedDisplayServer::defaultBuiltinScreen()}};
    platform::SimulatedCaptureSystem capture{runtime, displays};
    std::shared_ptr<platform::SimulatedPrivacyPermissions> permissions =
        std::make_shared<platform::SimulatedPrivacyPermissions>();
    platform::MemoryUserDefaults defaults;
    std::vector<std::string> trace;
    std::mutex adbMutex;
    TracedNotifications notifications{trace};
    TracedSleepWake sleepWake{trace};
    platform::ManualNetworkPath networkPath;
    FixedLoginItems loginItems;
    platform::RecordingApplicationShell shell;
    std::vector<std::shared_ptr<TracedListener>> streamListeners;
    std::vector<std::string> opened;
    int helperLaunches = 0;
    int hardExitsArmed = 0;
    std::shared_ptr<AppDelegate> delegate;
};

TEST_F(AppDelegateTest, ConstructionBuildsTheEagerFieldsAndStartsNothing) {
    delegate = AppDelegate::make(environment(), {});
    runtime.runUntilIdle();
    EXPECT_THAT(trace, IsEmpty());
    EXPECT_NE(delegate->captureController(), nullptr);
    EXPECT_NE(delegate->inputInjector(), nullptr);
    EXPECT_NE(delegate->displayReconfiguration(), nullptr);
    EXPECT_FALSE(delegate->usbForwardCoordinator()->isPolling());
    EXPECT_FALSE(delegate->mainWindowPresenter().openRequested());
    EXPECT_EQ(delegate->virtualDisplay().currentDisplayID(), std::nullopt);
}

TEST_F(AppDelegateTest, LaunchWiresTheServicesAndStartsThemInOrder) {
    AppDelegate& app = launch();

    EXPECT_THAT(trace, ElementsAre("notices.authorization", "sleepWake.start", "readiness.listen",
                                   "updater.start", "adb devices"));
    EXPECT_TRUE(app.videoStreamServer()->onApprovalRequest);
    EXPECT_TRUE(app.videoStreamServer()->onBlockedDevice);
    EXPECT_TRUE(app.streamHost()->onEncoderRestartRequired);
    EXPECT_TRUE(app.usbReadinessServer()->hasListener());
    EXPECT_TRUE(app.usbForwardCoordinator()->isPolling());
    EXPECT_TRUE(networkPath.started);
    EXPECT_TRUE(defaults.boolean("purgedLegacyTuningOverrides.v1"));
    EXPECT_FALSE(app.resumesStream());
    // Streaming starts only when the user asks.
    EXPECT_EQ(app.videoStreamServer()->listener(), nullptr);
    EXPECT_EQ(app.usbSharingStatus(), UsbSharingStatus::stopped);
    EXPECT_FALSE(app.isSessionActive());

    // The host state polls once a second.
    permissions->accessibility = false;
    runtime.advance(1s);
    EXPECT_EQ(app.hostState()->inputPermission(), AccessibilityStatus::notGranted);
}

// A screen dropped in the display-settings window reaches the display configuration: the move
// is carried out and offers its undo, which puts the screen back.
TEST_F(AppDelegateTest, AScreenDroppedInTheDisplaySettingsMovesAndUndoes) {
    AppDelegate& app = launch();
    platform::SimulatedDisplaySpec desk;
    desk.uuid = "6A1D4C2E-0000-4000-8000-000000000009";
    desk.name = "Desk";
    desk.modes = {{1920, 1080, 1920, 1080, 60, true, false}};
    desk.currentMode = 0;
    desk.x = 1512;
    displays.plugIn(desk);
    runtime.runUntilIdle();
    const auto& controller = app.displaySettingsController();
    ASSERT_NE(controller, nullptr);
    controller->reload();
    runtime.runUntilIdle();
    std::string deskKey;
    for (const MacScreen& screen : controller->screens.get()) {
        if (screen.name == "Desk") {
            deskKey = screen.key;
        }
    }
    ASSERT_FALSE(deskKey.empty());

    controller->arrangement().dropScreen(ScreenDrop{deskKey, Point{-1920, 0}, 0},
                                         controller->arrangementSituation(), {});
    runtime.advance(5s);
    const auto& line = controller->arrangement().line.get();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->kind, ArrangementLine::Kind::moved);
    ASSERT_TRUE(controller->arrangement().offersUndo.get());
    const auto movedAt = [&] {
        for (const MacScreen& screen : controller->screens.get()) {
            if (screen.key == deskKey) {
                return screen.bounds.origin();
            }
        }
        return Point{};
    };
    controller->reload();
    runtime.runUntilIdle();
    EXPECT_EQ(movedAt(), (Point{-1920, 0}));

    controller->arrangement().undoLastMove(controller->arrangementSituation(), {});
    runtime.advance(5s);
    controller->reload();
    runtime.runUntilIdle();
    EXPECT_EQ(movedAt(), (Point{1512, 0}));
}

// A screen move that the displays do not confirm waits up to 2 seconds (twice that with a roll
// back), with the tablet's input paused. The user's stop and the quit end it at once.
TEST_F(AppDelegateTest, AStopOrAQuitEndsAScreenMoveThatWaitsForTheDisplays) {
    for (const bool quit : {false, true}) {
        SCOPED_TRACE(quit ? "quit" : "stop");
        AppDelegate& app = launch();
        app.hostState()->start();
        runtime.advance(1s);
        ASSERT_EQ(app.streamHost()->servingState(), HostServingState::streaming);
        platform::SimulatedDisplaySpec deskSpec;
        deskSpec.uuid =
            quit ? "6A1D4C2E-0000-4000-8000-00000000000B" : "6A1D4C2E-0000-4000-8000-00000000000A";
        deskSpec.name = "Desk";
        deskSpec.modes = {{1920, 1080, 1920, 1080, 60, true, false}};
        deskSpec.currentMode = 0;
        deskSpec.x = 1512;
        const auto deskID = displays.plugIn(deskSpec);
        runtime.runUntilIdle();
        const auto& controller = app.displaySettingsController();
        controller->reload();
        runtime.runUntilIdle();
        std::optional<MacScreen> desk;
        for (const MacScreen& screen : controller->screens.get()) {
            if (screen.name == "Desk") {
                desk = screen;
            }
        }
        ASSERT_TRUE(desk.has_value());
        // Left of the main screen, or above it when it stands there already.
        const Point leftOfMain{-1920, 0};
        const Point to = desk->bounds.origin() == leftOfMain ? Point{0, -1080} : leftOfMain;
        // The displays show the move only long after the runner stops reading them back.
        displays.setTransactionDelay(10s);
        const auto move = controller->arrangement().dropScreen(
            ScreenDrop{desk->key, to, 0}, controller->arrangementSituation(), {});
        ASSERT_TRUE(move.has_value());
        runtime.advance(100ms);
        ASSERT_FALSE(move->isDone());

        if (quit) {
            app.terminate();
        } else {
            app.hostState()->stop();
        }
        runtime.runUntilIdle();
        EXPECT_TRUE(move->isDone());
        const auto& line = controller->arrangement().line.get();
        ASSERT_TRUE(line);
        EXPECT_EQ(line->kind, ArrangementLine::Kind::couldNotApply);
        if (quit) {
            EXPECT_THAT(traceOf("terminated"), ElementsAre("terminated"));
        } else {
            EXPECT_EQ(app.streamHost()->servingState(), HostServingState::idle);
        }
        displays.setTransactionDelay(0s);
        delegate.reset();
        runtime.advance(20s);
        displays.unplug(deskID);
        runtime.runUntilIdle();
        trace.clear();
    }
}

TEST_F(AppDelegateTest, APairingQuestionGoesToTheAlertAndABlockedTabletToANotice) {
    AppDelegate& app = launch();
    shell.answerAlert = [](const platform::ModalAlert&) { return 0; };
    PairingRequest request;
    request.identity = wire::ClientIdentity{"tab-9", "New Tab", std::nullopt};
    EXPECT_EQ(app.videoStreamServer()->onApprovalRequest(request), PairingDecision::allow);
    ASSERT_EQ(shell.alerts.size(), 1U);

    app.videoStreamServer()->onBlockedDevice("Old Tab");
    runtime.runUntilIdle();
    ASSERT_EQ(notifications.notices.size(), 1U);
}

// The pairing question runs its own event loop, and a quit or the tablet's leaving may come
// while it waits: neither leaves it open, and neither pairs the tablet.
TEST_F(AppDelegateTest, APairingQuestionEndsWithTheQuitOrWithItsTablet) {
    struct Case {
        const char* name;
        bool quit;
        int ending; // the answer the question is ended with
    };
    const Case cases[] = {
        {"the quit answers Deny", true, 1},
        {"the tablet's leaving answers nothing", false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        trace.clear();
        shell.endings.clear();
        AppDelegate& app = launch();
        std::shared_ptr<MemoryConnection> tablet;
        shell.answerAlert = [&](const platform::ModalAlert& alert) {
            EXPECT_EQ(alert.inputGuard, 1000ms);
            if (c.quit) {
                app.terminate();
            } else {
                // As the stream server tells when the tablet's connection ends.
                app.videoStreamServer()->onApprovalWithdrawn();
            }
            return 0; // Allow, had nothing ended the question first
        };
        tablet = offerTablet(wire::WireFormat::featureUnderstandsSessionEnd);
        runtime.runUntilIdle();

        ASSERT_EQ(shell.alerts.size(), 1U);
        ASSERT_FALSE(shell.endings.empty());
        EXPECT_EQ(shell.endings.front(), c.ending);
        EXPECT_FALSE(app.videoStreamServer()->trustedStore().device("tab-1").has_value());
        EXPECT_FALSE(app.videoStreamServer()->isClientConnected());
        EXPECT_TRUE(tablet->isCancelled());
        EXPECT_EQ(traceOf("terminated").size(), c.quit ? 1U : 0U);
        EXPECT_EQ(app.isTerminating(), c.quit);
        delegate.reset();
        runtime.runUntilIdle();
        shell.alerts.clear();
    }
}

TEST_F(AppDelegateTest, TheWelcomeFollowsTheFirstRunFlagsAndThePairedTablets) {
    struct Case {
        const char* name;
        bool welcomeShown;
        bool everConnected;
        bool paired;
        bool atLogin;
        bool opens;
        bool guide;
        bool everConnectedAfter;
    };
    const Case cases[] = {
        {"first launch", false, false, false, false, true, true, false},
        {"a paired tablet marks the first run", false, false, true, false, true, false, true},
        {"welcome shown", true, false, false, false, true, false, false},
        {"welcome shown, paired: no migration", true, false, true, false, true, false, false},
        {"a tablet connected before", false, true, false, false, true, false, true},
        {"at login, first launch", false, false, false, true, false, false, false},
        {"at login, welcome shown", true, true, true, true, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : std::filesystem::directory_iterator(folderPath)) {
            std::filesystem::remove_all(entry.path());
        }
        for (const auto& key : defaults.keys()) {
            defaults.remove(key);
        }
        opened.clear();
        if (c.paired) {
            pairTablet();
        }
        if (c.welcomeShown) {
            defaults.setBool("welcomeShown.v1", true);
        }
        if (c.everConnected) {
            defaults.setBool("tabletEverConnected.v1", true);
        }
        std::vector<std::string> arguments;
        if (c.atLogin) {
            arguments.emplace_back("--launched-at-login");
        }
        AppDelegate& app = launch(arguments);
        EXPECT_EQ(app.launchedAsLoginItem(), c.atLogin);
        EXPECT_EQ(openedWindows(),
                  c.opens ? std::vector<std::string>{"main"} : std::vector<std::string>{});
        EXPECT_EQ(app.mainWindowPresenter().showsFirstRun.get(), c.guide);
        EXPECT_EQ(defaults.boolean("tabletEverConnected.v1"), c.everConnectedAfter);
        delegate.reset();
        runtime.runUntilIdle();
    }
}

TEST_F(AppDelegateTest, AResumeLaunchOpensNoWindowAndForwardsUsbOnlyAfterTheAttempt) {
    // The display never settles, so the resume gives up after the settle limit.
    displays.scriptNextAppearance({platform::AppearanceStep::placeholder(0s)});
    AppDelegate& app = launch({"--resume-stream"});
    EXPECT_TRUE(app.resumesStream());
    EXPECT_THAT(traceOf("adb"), IsEmpty());
    EXPECT_THAT(traceOf("updater"), ElementsAre("updater.start"));
    runtime.advance(5s);
    EXPECT_THAT(traceOf("adb"), IsEmpty());
    runtime.advance(10s);
    EXPECT_THAT(traceOf("adb"), testing::Contains("adb devices"));
    EXPECT_THAT(openedWindows(), IsEmpty());
}

TEST_F(AppDelegateTest, AResumeWithoutScreenRecordingIsAnOrdinaryLaunch) {
    permissions->screenRecording = false;
    AppDelegate& app = launch({"--resume-stream"});
    EXPECT_FALSE(app.resumesStream());
    EXPECT_THAT(traceOf("adb"), ElementsAre("adb devices"));
    EXPECT_THAT(openedWindows(), ElementsAre("main"));
}

// Without a tray the main window is the only way in: every kind of launch opens it.
TEST_F(AppDelegateTest, WithoutATrayEveryLaunchOpensTheMainWindow) {
    defaults.setBool("welcomeShown.v1", true);
    displays.scriptNextAppearance({platform::AppearanceStep::placeholder(0s)});
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, {"--launched-at-login"}, {"--resume-stream"}}) {
        SCOPED_TRACE(arguments.empty() ? "plain" : arguments.front());
        opened.clear();
        launch(arguments, false);
        EXPECT_THAT(openedWindows(), ElementsAre("main"));
        // The resume attempt ends (the display never settles) before the next launch.
        runtime.advance(15s);
        delegate.reset();
        runtime.runUntilIdle();
    }
}

// Folders that others could change were refused at launch: whatever kind of launch it is, the
// main window opens, with the host's error saying why rather than the first-run guide.
TEST_F(AppDelegateTest, RefusedFoldersOpenTheMainWindowWithTheReason) {
    const std::string reason = "Orvane keeps its paired tablets, identity and settings only in "
                               "folders that are yours alone; it reads nothing from this one: "
                               "/tmp/shared/Orvane belongs to another user (nobody)";
    displays.scriptNextAppearance({platform::AppearanceStep::placeholder(0s)});
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, {"--launched-at-login"}, {"--resume-stream"}}) {
        SCOPED_TRACE(arguments.empty() ? "plain" : arguments.front());
        opened.clear();
        AppDelegate& app = launch(arguments, true, reason);
        EXPECT_THAT(openedWindows(), ElementsAre("main"));
        EXPECT_FALSE(app.mainWindowPresenter().showsFirstRun.get());
        EXPECT_FALSE(app.resumesStream());
        EXPECT_EQ(app.hostState()->errorMessage(), reason);
        runtime.advance(15s);
        delegate.reset();
        runtime.runUntilIdle();
    }
}

// A launch that serves no tablet (its folders are refused, or it could not take the lock while
// another host may serve): it measures no encoders, leaves the cable's ports to whoever serves,
// and its Start makes no display and says the same reason again, which stays in view.
TEST_F(AppDelegateTest, ALaunchThatCannotServeMeasuresNothingAndStartsNothing) {
    const std::string reason = "Orvane can’t take the lock that keeps it from running twice for "
                               "you, so it serves no tablet from here: there is no home folder "
                               "to keep it in";
    // A measurement asks for the machine's identity first.
    int measurementsBegun = 0;
    measurement = EncoderCapabilitiesProbe::Source{
        .identity =
            [&measurementsBegun] {
                ++measurementsBegun;
                return platform::EncodingIdentity{};
            },
        .cacheFile = {},
        .measure = [](platform::CancellationToken) -> EncoderMeasurement {
            throw std::runtime_error("not measured here");
        },
        .hardwareOpens = {},
    };
    struct Case {
        const char* name;
        std::optional<std::string> cannotServe;
    };
    for (const Case& c :
         {Case{"a launch that serves", std::nullopt}, Case{"one that cannot", reason}}) {
        SCOPED_TRACE(c.name);
        trace.clear();
        measurementsBegun = 0;
        AppDelegate& app = launch({}, true, c.cannotServe);
        const bool serves = !c.cannotServe;
        EXPECT_EQ(measurementsBegun, serves ? 1 : 0);
        EXPECT_EQ(app.usbForwardCoordinator()->isPolling(), serves);
        EXPECT_EQ(app.usbReadinessServer()->hasListener(), serves);
        EXPECT_EQ(traceOf("adb").empty(), !serves);
        if (!serves) {
            app.hostState()->start();
            runtime.runUntilIdle();
            EXPECT_EQ(app.hostState()->errorMessage(), reason);
            EXPECT_EQ(app.virtualDisplay().currentDisplayID(), std::nullopt);
            EXPECT_EQ(app.videoStreamServer()->listener(), nullptr);
            runtime.advance(3s);
            EXPECT_EQ(app.hostState()->errorMessage(), reason);
        }
        delegate.reset();
        runtime.runUntilIdle();
    }
}

// The data folder was taken over by another user after the launch had judged it: the first
// start finds it, makes nothing, and from then on the host is one that cannot serve. What the
// launch started for serving stops (the measurement of the encoders, the USB forwarding with the
// adb server it started, the readiness server), and the window shows the folders' reason; a
// later start refuses with it though the folder looks right again.
TEST_F(AppDelegateTest, AFolderRefusedAfterTheLaunchEndsServingWithItsReason) {
    const std::string reason = "Orvane keeps its paired tablets, identity and settings only in "
                               "folders that are yours alone; it reads nothing from this one: "
                               "/tmp/shared/Orvane can be changed by other users";
    // Whether each measurement found itself stopped when it began.
    std::vector<bool> measurementsStopped;
    measurement = EncoderCapabilitiesProbe::Source{
        .identity = [] { return platform::EncodingIdentity{}; },
        .cacheFile = {},
        .measure = [&measurementsStopped](platform::CancellationToken token) -> EncoderMeasurement {
            measurementsStopped.push_back(token.isCancelled());
            throw std::runtime_error("the measuring process was stopped");
        },
        .hardwareOpens = {},
    };
    stopAdbServer = [this] { trace.push_back("adbServer.stop"); };
    std::optional<std::string> refusedNow = reason;
    int judged = 0;
    folderRefusal = [&refusedNow, &judged] {
        ++judged;
        return refusedNow;
    };
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
    };
    for (const Case& c : {Case{"a Start", {}}, Case{"a resume", {"--resume-stream"}}}) {
        SCOPED_TRACE(c.name);
        trace.clear();
        opened.clear();
        measurementsStopped.clear();
        refusedNow = reason;
        judged = 0;
        AppDelegate& app = beginLaunch(c.arguments);
        const bool resume = !c.arguments.empty();
        EXPECT_EQ(app.resumesStream(), resume);
        if (!resume) {
            EXPECT_TRUE(app.usbForwardCoordinator()->isPolling());
            // Pressed before the measurement the launch began has got to work.
            app.hostState()->start();
        }
        runtime.runUntilIdle();

        EXPECT_EQ(judged, 1);
        EXPECT_EQ(app.hostState()->errorMessage(), reason);
        EXPECT_FALSE(app.hostState()->busy());
        EXPECT_EQ(app.virtualDisplay().currentDisplayID(), std::nullopt);
        EXPECT_FALSE(app.streamHost()->hasEncoder());
        EXPECT_EQ(app.videoStreamServer()->listener(), nullptr);
        if (!resume) {
            EXPECT_THAT(measurementsStopped, ElementsAre(true));
        }
        EXPECT_FALSE(app.usbForwardCoordinator()->isPolling());
        EXPECT_FALSE(app.usbReadinessServer()->hasListener());
        EXPECT_THAT(traceOf("readiness"), ElementsAre("readiness.listen", "readiness.cancel"));
        EXPECT_THAT(openedWindows(), testing::Contains("main"));

        // Nothing of the forwarding comes back, and the folder looking right again changes
        // nothing: the launch serves no tablet any more.
        const auto adbRuns = traceOf("adb");
        const auto measurements = measurementsStopped;
        refusedNow.reset();
        runtime.advance(30s);
        app.hostState()->start();
        runtime.runUntilIdle();
        EXPECT_EQ(judged, 1);
        EXPECT_EQ(app.hostState()->errorMessage(), reason);
        EXPECT_EQ(app.virtualDisplay().currentDisplayID(), std::nullopt);
        EXPECT_EQ(traceOf("adb"), adbRuns);
        EXPECT_EQ(measurementsStopped, measurements);
        delegate.reset();
        runtime.runUntilIdle();
    }
}

// The folders judged again and still the user's alone: the start goes ahead and makes its
// display.
TEST_F(AppDelegateTest, FoldersStillRightAtAStartLetItMakeTheDisplay) {
    int judged = 0;
    folderRefusal = [&judged] {
        ++judged;
        return std::optional<std::string>();
    };
    AppDelegate& app = launch();
    app.hostState()->start();
    runtime.advance(1s);
    EXPECT_EQ(judged, 1);
    EXPECT_NE(app.virtualDisplay().currentDisplayID(), std::nullopt)
        << app.hostState()->errorMessage().value_or("");
    EXPECT_EQ(app.hostState()->errorMessage(), std::nullopt);
    EXPECT_TRUE(app.usbForwardCoordinator()->isPolling());
    EXPECT_TRUE(app.usbReadinessServer()->hasListener());
}

TEST_F(AppDelegateTest, ReopenOpensTheMainWindow) {
    defaults.setBool("welcomeShown.v1", true);
    AppDelegate& app = launch({"--launched-at-login"});
    EXPECT_THAT(openedWindows(), IsEmpty());
    app.handleReopen();
    runtime.runUntilIdle();
    EXPECT_THAT(opened, ElementsAre("main"));
    EXPECT_EQ(shell.policy, platform::ActivationPolicy::regular);
}

TEST_F(AppDelegateTest, QuitWithoutATabletThatCanBeToldIsImmediateAndSendsNothing) {
    struct Case {
        const char* name;
        bool tablet;
        std::uint32_t flags;
        bool relaunching;
    };
    const Case cases[] = {
        {"no tablet", false, 0, false},
        {"a tablet without session ends", true, wire::WireFormat::featureRequestsKeyframes, false},
        {"a relaunch under way", true, wire::WireFormat::featureUnderstandsSessionEnd, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pairTablet();
        AppDelegate& app = launch();
        std::shared_ptr<MemoryConnection> tablet;
        if (c.tablet) {
            tablet = connectTablet(c.flags);
        }
        if (c.relaunching) {
            ASSERT_TRUE(app.hostState()->startRelaunchHelper());
        }
        bool replied = false;
        EXPECT_EQ(app.shouldTerminate([&] { replied = true; }), AppDelegate::TerminateReply::now);
        runtime.advance(1s);
        EXPECT_FALSE(replied);
        if (tablet) {
            EXPECT_THAT(sessionEnds(*tablet), IsEmpty());
        }
        delegate.reset();
        runtime.runUntilIdle();
    }
}

TEST_F(AppDelegateTest, QuitTellsATabletThatUnderstandsAndWaitsForTheSend) {
    pairTablet();
    AppDelegate& app = launch();
    const auto tablet = connectTablet(wire::WireFormat::featureUnderstandsSessionEnd);
    int replies = 0;
    EXPECT_EQ(app.shouldTerminate([&] { ++replies; }), AppDelegate::TerminateReply::later);
    runtime.runUntilIdle();

    EXPECT_EQ(app.videoStreamServer()->listener(), nullptr);
    EXPECT_FALSE(app.videoStreamServer()->isClientConnected());
    EXPECT_THAT(sessionEnds(*tablet),
                ElementsAre(wire::SessionEnd{wire::SessionEndReason::sharingStopped,
                                             wire::HostSide::unknown}));
    EXPECT_EQ(replies, 0);
    runtime.advance(100ms);
    tablet->completeAllSends();
    runtime.runUntilIdle();
    EXPECT_EQ(replies, 1);
    EXPECT_TRUE(tablet->isCancelled());
    runtime.advance(1s);
    EXPECT_EQ(replies, 1);
}

TEST_F(AppDelegateTest, QuitGoesAheadAtTheLatestThreeTenthsOfASecondAfterTheSend) {
    pairTablet();
    AppDelegate& app = launch();
    const auto tablet = connectTablet(wire::WireFormat::featureUnderstandsSessionEnd);
    int replies = 0;
    ASSERT_EQ(app.shouldTerminate([&] { ++replies; }), AppDelegate::TerminateReply::later);
    runtime.advance(299ms);
    EXPECT_EQ(replies, 0);
    runtime.advance(1ms);
    EXPECT_EQ(replies, 1);
    EXPECT_TRUE(tablet->isCancelled());
    tablet->completeAllSends();
    runtime.runUntilIdle();
    EXPECT_EQ(replies, 1);
}

TEST_F(AppDelegateTest, TerminationStopsTheServicesInOrderAndReleasesTheDisplay) {
    pairTablet();
    AppDelegate& app = launch();
    const auto tablet = connectTablet(wire::WireFormat::featureUnderstandsSessionEnd);
    app.virtualDisplay().create();
    runtime.runUntilIdle();
    ASSERT_NE(app.virtualDisplay().currentDisplayID(), std::nullopt);
    trace.clear();

    app.terminate();
    app.terminate(); // a second quit while the first waits changes nothing
    runtime.runUntilIdle();
    // The listener goes first, with the session-end message; the rest waits for its send.
    EXPECT_THAT(trace, ElementsAre("stream.cancel"));
    tablet->completeAllSends();
    runtime.runUntilIdle();

    EXPECT_THAT(trace,
                ElementsAre("stream.cancel", "sleepWake.stop", "readiness.cancel", "terminated"));
    EXPECT_FALSE(networkPath.started);
    EXPECT_FALSE(app.usbForwardCoordinator()->isPolling());
    EXPECT_FALSE(app.usbReadinessServer()->hasListener());
    EXPECT_EQ(app.displayReconfiguration()->supervisedDisplay(), std::nullopt);
    EXPECT_EQ(app.virtualDisplay().currentDisplayID(), std::nullopt);
    EXPECT_TRUE(app.isTerminating());
}

// Windows on the tablet's display never stay where no screen shows them: the user's stop and the
// quit each let the display go, and its windows come to the built-in screen, whole on it; a
// window that was on the built-in screen all along stays.
TEST_F(AppDelegateTest, AStopOrAQuitBringsTheTabletsWindowsToTheBuiltInScreen) {
    const platform::DisplayRect builtIn = displays.bounds(displays.mainDisplay());
    const platform::DisplayRect stays{100, 100, 600, 400};
    const auto onBuiltIn = displays.openWindow(stays);
    for (const bool quit : {false, true}) {
        SCOPED_TRACE(quit ? "quit" : "stop");
        AppDelegate& app = launch();
        app.hostState()->start();
        runtime.advance(1s);
        const auto displayID = app.virtualDisplay().currentDisplayID();
        ASSERT_NE(displayID, std::nullopt) << app.hostState()->errorMessage().value_or("");
        const platform::DisplayRect tablet = displays.bounds(*displayID);
        const auto onTablet = displays.openWindow({tablet.x + 200, tablet.y + 50, 800, 520});
        const auto inTheCorner = displays.openWindow(
            {tablet.x + tablet.width - 700, tablet.y + tablet.height - 300, 700, 300});

        if (quit) {
            app.terminate();
        } else {
            app.hostState()->stop();
        }
        runtime.advance(5s);
        ASSERT_EQ(app.virtualDisplay().currentDisplayID(), std::nullopt);
        EXPECT_EQ(displays.windowFrame(onTablet),
                  (platform::DisplayRect{builtIn.x + 200, builtIn.y + 50, 800, 520}));
        const auto corner = displays.windowFrame(inTheCorner);
        ASSERT_TRUE(corner.has_value());
        EXPECT_TRUE(corner->x >= builtIn.x && corner->y >= builtIn.y &&
                    corner->x + corner->width <= builtIn.x + builtIn.width &&
                    corner->y + corner->height <= builtIn.y + builtIn.height)
            << corner->x << ", " << corner->y;
        EXPECT_EQ(displays.windowFrame(onBuiltIn), stays);
        delegate.reset();
        runtime.runUntilIdle();
    }
}

// A quit while a resumed start makes its displays (the move-over reading's, then the streamed
// one), whenever it comes: none of them is left once the program has ended, and it ends only
// after the start has.
TEST_F(AppDelegateTest, AQuitWhileTheDisplayIsMadeLeavesNoneOfTheHostsDisplays) {
    const std::vector<std::uint32_t> before = listDisplays(onlineDisplayList(displays));
    for (const platform::Duration at :
         std::vector<platform::Duration>{0ms, 100ms, 300ms, 600ms, 900ms, 1200ms, 2s}) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(at).count());
        trace.clear();
        AppDelegate& app = launch({"--resume-stream"});
        runtime.advance(at);
        app.terminate();
        runtime.advance(10s);
        EXPECT_THAT(traceOf("terminated"), ElementsAre("terminated"));
        EXPECT_EQ(listDisplays(onlineDisplayList(displays)), before);
        EXPECT_FALSE(app.streamHost()->isStarting());
        delegate.reset();
        runtime.runUntilIdle();
    }
}

// The streamed display goes away under a live stream (an X server that closed, a display
// unplugged): supervision stops the stream, and the host state says why.
TEST_F(AppDelegateTest, AStreamWhoseDisplayGoesAwayEndsWithAnErrorInTheHostState) {
    AppDelegate& app = launch();
    app.hostState()->start();
    runtime.advance(1s);
    const auto displayID = app.virtualDisplay().currentDisplayID();
    ASSERT_NE(displayID, std::nullopt) << app.hostState()->errorMessage().value_or("");
    ASSERT_EQ(app.displayReconfiguration()->supervisedDisplay(), displayID);
    ASSERT_EQ(app.hostState()->errorMessage(), std::nullopt);

    ASSERT_TRUE(displays.unplug(*displayID));
    runtime.runUntilIdle();
    runtime.advance(1s);
    EXPECT_EQ(app.displayReconfiguration()->supervisedDisplay(), std::nullopt);
    EXPECT_EQ(app.hostState()->errorMessage(), std::string(StreamHost::displayGoneMessage));
    EXPECT_EQ(app.hostState()->statusSummary(), HostStatusSummary{HostStatusSummary::Error{}});

    // A new start clears it.
    app.hostState()->start();
    runtime.runUntilIdle();
    runtime.advance(1s);
    EXPECT_EQ(app.hostState()->errorMessage(), std::nullopt);
}

TEST_F(AppDelegateTest, ARelaunchAfterEncoderHangsQuitsThroughTheSameTermination) {
    AppDelegate& app = launch();
    trace.clear();
    app.handleEncoderRestartRequired();
    runtime.runUntilIdle();
    EXPECT_EQ(helperLaunches, 1);
    EXPECT_EQ(hardExitsArmed, 1);
    EXPECT_TRUE(app.isTerminating());
    EXPECT_THAT(trace, ElementsAre("sleepWake.stop", "readiness.cancel", "terminated"));
}

} // namespace
} // namespace orvane
