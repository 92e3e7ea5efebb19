#pragma once

// What the composition root is built over: the services of the platform in use (the X server's
// displays, capture and input, or the simulation's) and of the desktop (notices, sleep and
// wake, login items, the application shell). The program makes them for the real desktop;
// tests make the simulated and recording twins on virtual time.

#include "Orvane/link/UsbForwardCoordinator.hpp"
#include "Orvane/link/UsbReadinessServer.hpp"
#include "Orvane/link/VideoStreamServer.hpp"
#include "Orvane/pipeline/EncoderCapabilitiesProbe.hpp"
#include "Platform/capture/CaptureStream.hpp"
#include "Platform/displays/DisplayServices.hpp"
#include "Platform/events/EventPosting.hpp"
#include "Platform/keychain/Keychain.hpp"
#include "Platform/network/ServiceAdvertiser.hpp"
#include "Platform/runtime/Runtime.hpp"
#include "Platform/shell/ApplicationShell.hpp"
#include "Platform/system/ApplicationSupportFolder.hpp"
#include "Platform/system/LoginItems.hpp"
#include "Platform/system/NetworkPathMonitor.hpp"
#include "Platform/system/PrivacyPermissions.hpp"
#include "Platform/system/SleepWakeNotifier.hpp"
#include "Platform/system/SoftwareUpdater.hpp"
#include "Platform/system/UserDefaults.hpp"
#include "Platform/system/UserNotifications.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvane {

struct AppEnvironment {
    platform::Runtime& runtime;
    platform::DisplayServices& displays;
    platform::CaptureSystem& capture;
    std::shared_ptr<platform::PrivacyPermissions> permissions;
    // Posts the tablet's input; null when the platform cannot, and the input is then dropped.
    std::shared_ptr<platform::EventPosting> eventPoster;
    // The standard user defaults.
    platform::UserDefaults& defaults;
    platform::ApplicationSupportFolder folder;
    std::shared_ptr<platform::Keychain> keychain;
    VideoStreamServer::ListenerFactory streamListeners;
    UsbReadinessServer::ListenerFactory readinessListeners;
    std::shared_ptr<platform::ServiceAdvertiser> advertiser;
    platform::UserNotificationCenter& notifications;
    platform::SleepWakeNotifier& sleepWake;
    platform::NetworkPathMonitor& networkPath;
    platform::LoginItemService& loginItems;
    platform::SoftwareUpdaterFactory makeUpdater;
    platform::ApplicationShell& shell;
    // Runs adb; none when adb is missing.
    std::optional<AdbRunner> adb;
    // Stops, at quit, the adb server that the host's own adb runs started; none without adb.
    std::function<void()> stopAdbServer;
    std::uint16_t streamPort = VideoStreamServer::standardPort;
    std::uint16_t readinessPort = UsbReadinessServer::standardPort;
    // Starts the relaunch helper for this process (throws platform::ProcessLaunchError).
    std::function<void()> launchRelaunchHelper;
    // Ends the process a while later whatever happens, so a stalled quit cannot keep the
    // relaunched host from starting.
    std::function<void()> armHardExit;
    std::function<platform::DefaultsDate()> now;
    // The identifier of the user's first preferred language.
    std::function<std::string()> preferredLanguage;
    // Why this launch serves no tablet, for the user: its folders (its data and its settings)
    // are not the user's alone, or it could not take the lock that keeps a second host from
    // serving. None when it serves. The main window opens with it at launch, every Start fails
    // with it before anything is made, and neither the encoders' measurement nor the USB
    // services start.
    std::optional<std::string> cannotServe = std::nullopt;
    // Judges the data folder and the settings' folder again, for a start before it makes
    // anything: why they are not used now, for the user, as cannotServe says it; none when
    // both are. A reason ends serving for the rest of the launch as cannotServe does, and what
    // the launch started for serving (the measurement, the USB services) stops. None: not
    // judged again.
    std::function<std::optional<std::string>()> folderRefusal = nullptr;
    // Where this machine's encoders are measured and their figures kept; none: nothing is
    // measured and every encoder setup is tried.
    std::optional<EncoderCapabilitiesProbe::Source> encoderMeasurement = std::nullopt;
};

} // namespace orvane
