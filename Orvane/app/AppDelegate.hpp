#pragma once

// The application's composition root. It owns every long-lived component: a few are built at
// construction, the rest by the first code that reads them, and each then lives until the
// process exits. When launching finishes it wires them together and starts the services; it
// answers the desktop's reopen and quit questions; and when the application terminates it stops
// every service and lets the virtual display go. It holds no logic of its own beyond the wiring,
// the launch sequence, whether a window opens at launch, and the quit decision.
//
// Main thread only. Logs under "OrvaneApp".

#include "Orvane/app/AppEnvironment.hpp"
#include "Orvane/display/DisplayConfigurator.hpp"
#include "Orvane/display/DisplayReconfigurationCoordinator.hpp"
#include "Orvane/display/VirtualDisplayController.hpp"
#include "Orvane/host/AppNotices.hpp"
#include "Orvane/host/AppWindows.hpp"
#include "Orvane/host/EncodeControllerStreamEncoding.hpp"
#include "Orvane/host/HostFirstRunStore.hpp"
#include "Orvane/host/HostStateModel.hpp"
#include "Orvane/host/LoginItemSetting.hpp"
#include "Orvane/host/SleepWakeCoordinator.hpp"
#include "Orvane/host/StreamHost.hpp"
#include "Orvane/host/UpdateController.hpp"
#include "Orvane/link/UsbForwardCoordinator.hpp"
#include "Orvane/link/UsbReadinessServer.hpp"
#include "Orvane/link/UsbSharingStatus.hpp"
#include "Orvane/link/VideoStreamServer.hpp"
#include "Orvane/pipeline/CaptureController.hpp"
#include "Orvane/pipeline/EncodeController.hpp"
#include "Orvane/pipeline/NetworkPacketSink.hpp"
#include "Orvane/settings/DisplaySettingsAdmission.hpp"
#include "Orvane/settings/MoveOverSnapshotter.hpp"
#include "Orvane/settings/TabletDisplayChoicesStore.hpp"
#include "Orvane/shared/TabletInput.hpp"
#include "Orvane/ui-main/MainWindowPresenter.hpp"
#include "Orvane/ui-settings/DisplaySettingsController.hpp"
#include "Platform/system/Log.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
    struct Passkey {};

public:
    // The longest the process waits, after the termination steps, for the encoder to stop.
    static constexpr std::chrono::seconds encoderStopAtExitLimit{2};

    enum class TerminateReply { now, later };

    // Builds the eager fields; starts nothing. `arguments` are the launch arguments without the
    // program's name.
    static std::shared_ptr<AppDelegate> make(AppEnvironment environment,
                                             std::vector<std::string> arguments);
    AppDelegate(Passkey, AppEnvironment environment, std::vector<std::string> arguments);
    ~AppDelegate();

    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // ---- The desktop's callbacks ------------------------------------------------------------
    // The launch sequence.
    void didFinishLaunching();
    // Another launch of the program while this one runs: the main window comes up.
    void handleReopen();
    // The quit decision. With `later`, `replyToTerminate` runs once, on the main thread, when the
    // quit may go ahead.
    TerminateReply shouldTerminate(std::function<void()> replyToTerminate);
    // The termination steps.
    void willTerminate();

    // The whole quit, as the popover's quit row, the relaunch and the termination signals ask
    // for it: the decision, then the termination steps, then `onTerminated`, once the encoder
    // has stopped and a start under way has ended (at most encoderStopAtExitLimit later). Later
    // calls do nothing.
    void terminate();
    std::function<void()> onTerminated;
    bool isTerminating() const { return terminating_; }

    // Opens the main window at launch, with the first-run guide when nothing suggests the user
    // has seen the application before; nothing for a launch at login while a tray shows the
    // application.
    void showWelcomeIfNeeded();
    bool launchedAsLoginItem() const;
    bool resumesStream() const { return resuming_; }

    // ---- The callbacks it hands out ---------------------------------------------------------
    bool isSessionActive() const;
    UsbSharingStatus usbSharingStatus() const;
    void handleEncoderRestartRequired();

    // ---- Fields, in declaration order ---------------------------------------------------------
    VirtualDisplayController& virtualDisplay() { return *virtualDisplay_; }
    const std::shared_ptr<CaptureController>& captureController() const {
        return captureController_;
    }
    const std::shared_ptr<EncodeController>& encodeController();
    const std::shared_ptr<VideoStreamServer>& videoStreamServer();
    const std::shared_ptr<TabletInput>& inputInjector() const { return inputInjector_; }
    const std::shared_ptr<DisplayReconfigurationCoordinator>& displayReconfiguration() const {
        return displayReconfiguration_;
    }
    const std::shared_ptr<StreamHost>& streamHost();
    const std::shared_ptr<SleepWakeCoordinator>& sleepWakeCoordinator();
    UpdateController& updateController();
    const std::shared_ptr<UsbForwardCoordinator>& usbForwardCoordinator() const {
        return usbForwardCoordinator_;
    }
    const std::shared_ptr<UsbReadinessServer>& usbReadinessServer();
    // The first-run flags, migrated when they are first read.
    HostFirstRunStore& firstRunStore();
    const std::shared_ptr<HostStateModel>& hostState();
    MainWindowPresenter& mainWindowPresenter() { return *mainWindowPresenter_; }
    WindowPresenter& displaySettingsPresenter() { return *displaySettingsPresenter_; }
    const DisplaySettingsEntry& displaySettingsEntry();
    // The display-settings window's model over the stream host; none without a choices store.
    // Made on first use; lives for the rest of the process.
    const std::shared_ptr<DisplaySettingsController>& displaySettingsController();
    LoginItemSetting& loginItemSetting() { return *loginItemSetting_; }

    OpenAppWindows& openAppWindows() { return openAppWindows_; }
    AppNotices& notices() { return notices_; }
    const std::shared_ptr<NetworkPacketSink>& packetSink();
    const AppEnvironment& environment() const { return env_; }

private:
    using Weak = std::weak_ptr<AppDelegate>;

    void startReadinessServer();
    // A start found the folders refused after the launch: what the launch started for serving
    // stops, and the window shows why.
    void stopServing(const std::string& reason);
    // The pairing question, as the stream server's approval handler asks it.
    PairingDecision askApproval(const PairingRequest& request);
    void finishTermination();
    void terminated();

    AppEnvironment env_;
    std::vector<std::string> arguments_;
    platform::Logger log_{"OrvaneApp"};
    AppNotices notices_;
    OpenAppWindows openAppWindows_;
    SystemDisplayMirroring mirroring_;
    std::shared_ptr<TabletDisplayChoicesStore> choicesStore_;

    // In the order the application's fields are declared.
    std::unique_ptr<VirtualDisplayController> virtualDisplay_;
    std::shared_ptr<CaptureController> captureController_;
    std::shared_ptr<EncodeController> encodeController_;
    // Shared by the encode controller and the stream host; none when nothing is measured.
    std::shared_ptr<EncoderCapabilitiesProbe> encoderCapabilities_;
    std::shared_ptr<NetworkPacketSink> packetSink_;
    std::shared_ptr<VideoStreamServer> videoStreamServer_;
    std::shared_ptr<TabletInput> inputInjector_;
    std::shared_ptr<DisplayReconfigurationCoordinator> displayReconfiguration_;
    // The tablets' stored display settings, applied as they connect; built with the stream host.
    struct DisplaySettingsParts;
    std::unique_ptr<DisplaySettingsParts> displaySettings_;
    std::shared_ptr<StreamHost> streamHost_;
    std::shared_ptr<SleepWakeCoordinator> sleepWakeCoordinator_;
    std::unique_ptr<UpdateController> updateController_;
    std::shared_ptr<UsbForwardCoordinator> usbForwardCoordinator_;
    std::shared_ptr<UsbReadinessServer> usbReadinessServer_;
    std::optional<HostFirstRunStore> firstRunStore_;
    std::shared_ptr<HostStateModel> hostState_;
    std::unique_ptr<MainWindowPresenter> mainWindowPresenter_;
    std::unique_ptr<WindowPresenter> displaySettingsPresenter_;
    std::optional<DisplaySettingsEntry> displaySettingsEntry_;
    std::shared_ptr<DisplaySettingsController> displaySettingsController_;
    bool displaySettingsControllerMade_ = false;
    std::unique_ptr<LoginItemSetting> loginItemSetting_;

    bool resuming_ = false;
    // A start found the folders refused after the launch.
    bool refusedAfterLaunch_ = false;
    // While the pairing question is open: the index of its Deny button.
    std::optional<int> openApprovalDenyButton_;
    bool terminating_ = false;
    bool terminationStepsDone_ = false;
    bool terminatedReported_ = false;
    platform::TaskHandle encoderStopTask_;
    platform::TaskHandle exitLimitTask_;
};

} // namespace orvane
