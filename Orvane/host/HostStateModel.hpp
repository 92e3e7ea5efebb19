#pragma once

// The observable model behind every window: once a second it re-reads the stream host, the
// stream server, the packet sink's figures, the USB forwarding, the update controller and the
// two permissions into properties, and it turns the user's Start, Stop and Retry into tasks on
// the stream host and the sleep-and-wake coordinator. After repeated encoder hangs it shows the
// hang message and decides between relaunching by itself and offering the user a restart.
// Observers hear of a property only when its value changed, so an idle host redraws nothing.
// Main thread only; logs under "HostStateModel".

#include "Orvane/host/HostFirstRunStore.hpp"
#include "Orvane/host/HostServingState.hpp"
#include "Orvane/host/SelfRelaunch.hpp"
#include "Orvane/host/TabletSessionEnd.hpp"
#include "Orvane/link/UsbForwardCoordinator.hpp"
#include "Orvane/link/VideoStreamServer.hpp"
#include "Orvane/pipeline/SendStatsSnapshot.hpp"
#include "Orvane/shared/PrivacyAuthorization.hpp"
#include "Orvane/shared/TabletDecoderFacts.hpp"
#include "Orvane/shared/TabletPresentation.hpp"
#include "Orvane/shared/Translations.hpp"
#include "Orvane/shared/VideoCodec.hpp"
#include "OrvaneTransport/EffectiveMode.hpp"
#include "Platform/runtime/Runtime.hpp"
#include "Platform/system/UserDefaults.hpp"

#include <QCoroTask>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orvane {

// What the model reads of the stream host and asks of it.
class HostStateStreamHost {
public:
    virtual ~HostStateStreamHost() = default;
    virtual HostServingState servingState() const = 0;
    // Whether the encode controller holds an encoder generation now.
    virtual bool hasEncoder() const = 0;
    // Encoders abandoned after a hang in this run (the hang budget's count).
    virtual std::uint64_t abandonedEncoders() const = 0;
    // Throws what the start failed with.
    virtual QCoro::Task<void> start(VideoCodec codec) = 0;
    // Never fails.
    virtual QCoro::Task<void> stop(StreamStopReason reason) = 0;
    // Why the stream ended on its own since the last call (its display went away under it,
    // say), once; nothing when it did not or when a start or stop came since.
    virtual std::optional<std::string> takeStreamEndError() { return std::nullopt; }
};

// How the connected tablet reaches the computer: a loopback peer came through adb's reverse
// forwarding over the cable.
enum class Transport : std::uint8_t { wifi = 0, usb = 1 };

// The short summary the status labels draw.
struct HostStatusSummary {
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    // The session is up and waits for a tablet.
    struct Listening {
        bool operator==(const Listening&) const = default;
    };
    struct Streaming {
        std::optional<std::string> deviceName;
        bool operator==(const Streaming&) const = default;
    };
    struct Error {
        bool operator==(const Error&) const = default;
    };
    std::variant<Idle, Listening, Streaming, Error> value = Idle{};
    bool operator==(const HostStatusSummary&) const = default;
};

// How the windows reach display settings: the application's own window when it has one, the
// system's Displays settings otherwise. The composition root builds it.
struct DisplaySettingsEntry {
    static constexpr std::string_view displaysSettingsURL =
        "x-apple.systempreferences:com.apple.Displays-Settings.extension";

    bool opensOwnWindow = false;
    // Opens the own window through its presenter; main thread.
    std::function<void()> showOwnWindow;
    // Opens a link through the workspace; false when nothing here opens it. Main thread.
    std::function<bool(std::string_view url)> openURL;

    // The display-settings entries of the panel, the main window and its settings sheet. False
    // when they lead to the system's settings and nothing here opens them: the window whose
    // link it was says so.
    bool open() const {
        if (opensOwnWindow && showOwnWindow) {
            showOwnWindow();
            return true;
        }
        return openSystemSettings();
    }
    // The display-settings window's link to the system's Displays settings.
    bool openSystemSettings() const { return openURL && openURL(displaysSettingsURL); }
};

// The observable properties, in declaration order.
enum class HostStateProperty {
    permission,
    inputPermission,
    servingState,
    encoding,
    clientConnected,
    connectedDeviceName,
    connectedTransport,
    tabletDecoderFacts,
    deliveryFramesPerSecond,
    cableForwarding,
    canCheckForUpdates,
    errorMessage,
    busy,
    offersAppRestart,
};

class HostStateModel : public std::enable_shared_from_this<HostStateModel> {
    struct Passkey {};

public:
    static constexpr std::chrono::seconds pollInterval{1};
    static constexpr std::uint64_t hangsBeforeRestart = 3;
    static constexpr const char* tabletEverConnectedKey = HostFirstRunStore::tabletEverConnectedKey;
    static constexpr std::string_view hangMessageEnglish = Translations::encoderHangEnglish;

    struct Collaborators {
        platform::Runtime& runtime;
        HostStateStreamHost& streamHost;
        std::shared_ptr<VideoStreamServer> server;
        // The packet sink's figures.
        std::function<SendStatsSnapshot()> sendStats;
        // The USB forwarding coordinator's state.
        std::function<ForwardState()> forwardState;
        // The update controller: whether its updater would take a check now (false before it
        // exists), whether an update owns the restart, and its release of held update work.
        std::function<bool()> canCheckForUpdates;
        std::function<bool()> updateOwnsRestart;
        std::function<void()> releaseDeferredUpdate;
        // The sleep-and-wake coordinator: sets its attempt count to 0 and begins a recovery.
        std::function<void()> restartRecovery;
        // The first-run flags' user defaults.
        platform::UserDefaults& firstRunDefaults;
        ScreenRecordingAuthorization authorization;
        AccessibilityAuthorization inputAuthorization;
        // The identifier of the user's first preferred language ("de-CH", "pt_BR.UTF-8"); empty
        // when there is none.
        std::function<std::string()> preferredLanguage;
        // The relaunch decisions after encoder hangs; their tick is the model's own.
        std::optional<SelfRelaunch::Collaborators> relaunch;
    };

    using ObserverID = std::uint64_t;
    using Observer = std::function<void(HostStateProperty)>;

    // Refreshes once before it is handed out.
    static std::shared_ptr<HostStateModel> make(Collaborators collaborators);
    HostStateModel(Passkey, Collaborators collaborators);

    HostStateModel(const HostStateModel&) = delete;
    HostStateModel& operator=(const HostStateModel&) = delete;

    // Installs the one-second poll; later calls do nothing. It holds the model weakly.
    void startPolling();
    // One poll step (also run after every command): refresh, mark that a tablet has connected,
    // let the update controller release what it held back.
    void tick();
    // Re-reads every property, in declaration order.
    void refresh();

    // The user's commands; each returns at once and runs as a task on the main thread.
    platform::TaskHandle start();
    platform::TaskHandle stop();
    void retryRecovery();
    // A problem found outside the user's commands (the application's folders at launch): shown
    // as the error until the next start replaces it.
    void showProblem(std::string message);
    // Starts the stream after the application relaunched itself and waits for the start.
    QCoro::Task<void> resumeAfterRelaunch();

    HostStatusSummary statusSummary() const;
    bool startStopEnabled() const;

    // The stream host's restart-required handler and the windows' restart path.
    void relaunchAfterEncoderHang();
    bool startRelaunchHelper();
    bool relaunchRequested() const;
    // The windows' restart button: relaunch through the helper and quit, unless an update owns
    // the restart or the helper could not start; then the state is refreshed at once instead.
    void restartApp();

    // The hang message in the language of `languageIdentifier`, English for any language
    // without a translation.
    static std::string hangMessage(std::string_view languageIdentifier);

    // Observation: called with the property after each change, on the main thread.
    ObserverID addObserver(Observer observer);
    void removeObserver(ObserverID id);

    // ---- Properties ------------------------------------------------------------------------
    ScreenRecordingStatus permission() const { return permission_; }
    AccessibilityStatus inputPermission() const { return inputPermission_; }
    HostServingState servingState() const { return servingState_; }
    bool encoding() const { return encoding_; }
    bool clientConnected() const { return clientConnected_; }
    const std::optional<std::string>& connectedDeviceName() const { return connectedDeviceName_; }
    std::optional<Transport> connectedTransport() const { return connectedTransport_; }
    const std::optional<TabletDecoderFacts>& tabletDecoderFacts() const {
        return tabletDecoderFacts_;
    }
    std::optional<int> deliveryFramesPerSecond() const { return deliveryFramesPerSecond_; }
    bool cableForwarding() const { return cableForwarding_; }
    bool canCheckForUpdates() const { return canCheckForUpdates_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    bool busy() const { return busy_; }
    bool offersAppRestart() const { return offersAppRestart_; }

    const ScreenRecordingAuthorization& authorization() const { return c_.authorization; }
    const AccessibilityAuthorization& inputAuthorization() const { return c_.inputAuthorization; }

private:
    template <class T> void set(T& field, T value, HostStateProperty property) {
        if (field == value) {
            return;
        }
        field = std::move(value);
        notify(property);
    }
    void notify(HostStateProperty property);
    std::optional<Transport> readTransport() const;
    std::optional<TabletDecoderFacts> readDecoderFacts() const;
    bool ask(const std::function<bool()>& question) const { return question && question(); }

    Collaborators c_;
    std::optional<SelfRelaunch> relaunch_;
    bool polling_ = false;
    std::map<ObserverID, Observer> observers_;
    ObserverID nextObserver_ = 1;

    ScreenRecordingStatus permission_ = ScreenRecordingStatus::notGranted;
    AccessibilityStatus inputPermission_ = AccessibilityStatus::notGranted;
    HostServingState servingState_ = HostServingState::idle;
    bool encoding_ = false;
    bool clientConnected_ = false;
    std::optional<std::string> connectedDeviceName_;
    std::optional<Transport> connectedTransport_;
    std::optional<TabletDecoderFacts> tabletDecoderFacts_;
    std::optional<int> deliveryFramesPerSecond_;
    bool cableForwarding_ = false;
    bool canCheckForUpdates_ = false;
    std::optional<std::string> errorMessage_;
    bool busy_ = false;
    bool offersAppRestart_ = false;
};

} // namespace orvane
