#include "Orvane/app/DesktopPlatform.hpp"

#include "Orvane/host/HostStateModel.hpp"
#include "Orvane/host/SelfRelaunch.hpp"
#include "Platform/capture/SimulatedCaptureSystem.hpp"
#include "Platform/capture/X11CaptureSystem.hpp"
#include "Platform/displays/SimulatedDisplayServer.hpp"
#include "Platform/displays/X11DisplayServices.hpp"
#include "Platform/events/SimulatedEventPoster.hpp"
#include "Platform/events/X11EventPoster.hpp"
#include "Platform/keychain/FileKeychain.hpp"
#include "Platform/network/AvahiServiceAdvertiser.hpp"
#include "Platform/system/JsonFileUserDefaults.hpp"
#include "Platform/system/Log.hpp"

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <unistd.h>

namespace orvane {

namespace {

// The permissions as this platform grants them: what its capture and input can do.
class PlatformPermissions final : public platform::PrivacyPermissions {
public:
    PlatformPermissions(std::function<bool()> screenRecording,
                        std::function<void()> requestScreenRecording, bool accessibility)
        : screenRecording_(std::move(screenRecording))
        , requestScreenRecording_(std::move(requestScreenRecording))
        , accessibility_(accessibility) {}

    bool screenRecordingAllowed() const override { return screenRecording_(); }
    void requestScreenRecording() override { requestScreenRecording_(); }
    bool accessibilityAllowed() const override { return accessibility_; }
    void requestAccessibility() override {}

private:
    std::function<bool()> screenRecording_;
    std::function<void()> requestScreenRecording_;
    bool accessibility_;
};

std::filesystem::path runningProgram() {
    std::error_code error;
    auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path("orvane") : program;
}

} // namespace

std::optional<std::filesystem::path> findAdb(const char* pathVariable,
                                             const std::filesystem::path& resourcesFolder) {
    const auto isProgram = [](const std::filesystem::path& candidate) {
        std::error_code error;
        return std::filesystem::is_regular_file(candidate, error) &&
               ::access(candidate.c_str(), X_OK) == 0;
    };
    if (pathVariable != nullptr) {
        std::stringstream folders{std::string(pathVariable)};
        std::string folder;
        while (std::getline(folders, folder, ':')) {
            // An empty or relative entry would make the lookup depend on the working folder.
            if (folder.empty() || folder.front() != '/') {
                continue;
            }
            if (const auto candidate = std::filesystem::path(folder) / "adb";
                isProgram(candidate)) {
                return candidate;
            }
        }
    }
    if (!resourcesFolder.empty()) {
        if (const auto candidate = resourcesFolder / "adb"; isProgram(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

struct DesktopPlatform::Services {
    std::unique_ptr<platform::DisplayServices> displays;
    std::unique_ptr<platform::CaptureSystem> capture;
    std::shared_ptr<platform::PrivacyPermissions> permissions;
    std::shared_ptr<platform::EventPosting> eventPoster;
    std::unique_ptr<platform::JsonFileUserDefaults> defaults;
    platform::ApplicationSupportFolder folder;
    std::shared_ptr<platform::Keychain> keychain;
    std::shared_ptr<platform::ServiceAdvertiser> advertiser;
    std::unique_ptr<platform::UserNotificationCenter> notifications;
    std::unique_ptr<platform::SleepWakeNotifier> sleepWake;
    std::unique_ptr<platform::NetworkPathMonitor> networkPath;
    std::unique_ptr<platform::LoginItemService> loginItems;
    std::optional<AdbRunner> adb;
};

DesktopPlatform::DesktopPlatform(platform::Runtime& runtime, platform::ApplicationShell& shell)
    : runtime_(runtime)
    , shell_(shell)
    , services_(std::make_unique<Services>()) {}

DesktopPlatform::~DesktopPlatform() = default;

std::unique_ptr<DesktopPlatform> DesktopPlatform::make(platform::Runtime& runtime,
                                                       const platform::PlatformChoice& choice,
                                                       platform::ApplicationShell& shell) {
    const platform::Logger log("OrvaneApp");
    std::unique_ptr<DesktopPlatform> made(new DesktopPlatform(runtime, shell));
    Services& s = *made->services_;

    if (choice.kind == platform::PlatformKind::x11) {
        std::string why;
        std::unique_ptr<platform::X11DisplayServices> displays =
            platform::X11DisplayServices::open(runtime, choice.displayName, &why);
        if (!displays) {
            log.error("cannot use the X server %{public}s: %{public}s", choice.displayName, why);
            return nullptr;
        }
        platform::X11DisplayServices& services = *displays;
        auto capture = std::make_unique<platform::X11CaptureSystem>(
            runtime, services, choice.displayName, [&services] { return services.originInRoot(); });
        platform::X11CaptureSystem& captureSystem = *capture;
        std::shared_ptr<platform::EventPosting> poster = platform::X11EventPoster::open(
            runtime, choice.displayName,
            [&services] {
                const auto origin = services.originInRoot();
                return platform::EventPoint{origin.x, origin.y};
            },
            &why);
        if (!poster) {
            log.error("the tablet's input cannot reach this X server: %{public}s", why);
        }
        s.permissions = std::make_shared<PlatformPermissions>(
            [&captureSystem] { return captureSystem.preflightScreenCaptureAccess(); },
            [&captureSystem] { captureSystem.requestScreenCaptureAccess(); }, poster != nullptr);
        s.eventPoster = std::move(poster);
        s.displays = std::move(displays);
        s.capture = std::move(capture);
        made->onX11_ = true;
    } else {
        s.displays = std::make_unique<platform::SimulatedDisplayServer>(
            runtime, std::vector{platform::SimulatedDisplayServer::defaultBuiltinScreen()});
        s.capture = std::make_unique<platform::SimulatedCaptureSystem>(runtime, *s.displays);
        s.permissions = std::make_shared<platform::SimulatedPrivacyPermissions>();
        s.eventPoster = std::make_shared<platform::SimulatedEventPoster>(runtime);
    }

    s.defaults = std::make_unique<platform::JsonFileUserDefaults>(
        platform::JsonFileUserDefaults::defaultFile());
    s.keychain = std::make_shared<platform::FileKeychain>(s.folder);
    s.advertiser = std::make_shared<platform::AvahiServiceAdvertiser>();
    s.notifications = std::make_unique<platform::FreedesktopNotifications>(
        "Orvane", [&shell] { return shell.isActive(); });
    s.sleepWake = std::make_unique<platform::LogindSleepWakeNotifier>();
    s.networkPath = std::make_unique<platform::QtNetworkPathMonitor>();
    std::filesystem::path entryFile;
    try {
        entryFile = platform::XdgAutostartLoginItem::defaultEntryFile();
    } catch (const std::exception& error) {
        log.error("no autostart folder: %{public}s", std::string(error.what()));
    }
    s.loginItems =
        std::make_unique<platform::XdgAutostartLoginItem>(entryFile, runningProgram(), "Orvane");

    const auto adb = findAdb(std::getenv("PATH"), platform::Bundle::main().resourcesFolder());
    if (adb) {
        log.notice("USB forwarding runs %{public}s", adb->string());
        s.adb = UsbForwardCoordinator::adbRunner(*adb);
    } else {
        log.notice("adb is not installed: tablets connect over the network only");
    }
    return made;
}

AppEnvironment DesktopPlatform::environment() {
    Services& s = *services_;
    return AppEnvironment{
        .runtime = runtime_,
        .displays = *s.displays,
        .capture = *s.capture,
        .permissions = s.permissions,
        .eventPoster = s.eventPoster,
        .defaults = *s.defaults,
        .folder = s.folder,
        .keychain = s.keychain,
        .streamListeners = VideoStreamServer::tlsListenerFactory(runtime_),
        .readinessListeners = UsbReadinessServer::tcpListenerFactory(runtime_),
        .advertiser = s.advertiser,
        .notifications = *s.notifications,
        .sleepWake = *s.sleepWake,
        .networkPath = *s.networkPath,
        .loginItems = *s.loginItems,
        .makeUpdater = platform::PackageManagedUpdater::factory(),
        .shell = shell_,
        .adb = s.adb,
        .streamPort = VideoStreamServer::standardPort,
        .readinessPort = UsbReadinessServer::standardPort,
        .launchRelaunchHelper = [] { launchRelaunchHelper(); },
        .armHardExit = [] { armHardExit(); },
        .now = [] { return std::chrono::system_clock::now(); },
        .preferredLanguage = [] { return systemPreferredLanguage(); },
        .encoderMeasurement = EncoderCapabilitiesProbe::thisMachine(s.folder),
    };
}

} // namespace orvane
