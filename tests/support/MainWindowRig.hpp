#pragma once

// Everything the main window is built from, without a screen or a pipeline: a host state model
// over a scripted stream host and a stream server on in-memory connections (so a paired tablet
// can really connect, over Wi-Fi or the cable's loopback), the paired tablets and their display
// choices as real files in a folder of the caller's, a recorded shell and desktop look, a login
// item and an updater the caller scripts. Virtual time; the hero's clock is a number.

#include "Orvane/host/AppWindows.hpp"
#include "Orvane/host/HostFirstRunStore.hpp"
#include "Orvane/host/HostStateModel.hpp"
#include "Orvane/host/LoginItemSetting.hpp"
#include "Orvane/host/UpdateController.hpp"
#include "Orvane/link/VideoStreamServer.hpp"
#include "Orvane/settings/TabletDisplayChoicesStore.hpp"
#include "Orvane/ui-main/MainWindowPresenter.hpp"
#include "Orvane/ui-main/MainWindowView.hpp"
#include "Platform/network/MemoryConnection.hpp"
#include "Platform/network/MemoryListener.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"
#include "Platform/shell/RecordingApplicationShell.hpp"
#include "Platform/shell/RecordingDesktopLook.hpp"
#include "Platform/system/ApplicationSupportFolder.hpp"
#include "Platform/system/MemoryUserDefaults.hpp"
#include "tests/support/HostStateRig.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::testsupport {

class ScriptedLoginItems final : public platform::LoginItemService {
public:
    platform::LoginItemStatus status() const override { return current; }
    void registerItem() override;
    void unregisterItem() override;

    platform::LoginItemStatus current = platform::LoginItemStatus::notRegistered;
    // What a registration leads to.
    platform::LoginItemStatus afterRegister = platform::LoginItemStatus::enabled;
    std::optional<std::string> failWith;
    int registrations = 0;
    int unregistrations = 0;
};

class ScriptedUpdater final : public platform::SoftwareUpdater {
public:
    bool automaticallyChecksForUpdates() const override { return false; }
    bool canCheckForUpdates() const override { return canCheck; }
    void checkForUpdatesInBackground() override {}
    void checkForUpdates() override { ++userChecks; }
    std::optional<std::string> updatedElsewhere() const override { return elsewhere; }

    bool canCheck = false;
    std::optional<std::string> elsewhere;
    int userChecks = 0;
};

// A tablet with a certificate of its own, paired at `pairedAt` seconds since the reference date.
TrustedDevice pairedTablet(const std::string& id, const std::string& name, double pairedAt);

class MainWindowRig {
public:
    // The files live in `folder`, which the caller makes and removes.
    MainWindowRig(std::vector<TrustedDevice> paired, std::filesystem::path folder);
    ~MainWindowRig();

    // The paired tablet `id` connects and is admitted; the model refreshes.
    void connect(const std::string& id, Transport transport);
    // `device` (paired or not) connects with its certificate; the model refreshes.
    void connect(const TrustedDevice& device, Transport transport);
    // It goes away.
    void disconnect();
    // The first-run variant as a launch would decide it.
    void showFirstRun() { presenter.showsFirstRun.set(true); }
    void refresh() { model->refresh(); }

    std::unique_ptr<MainWindowView> makeView();
    MainWindowView::Collaborators collaborators();

    std::filesystem::path trustedFile() const;
    std::filesystem::path choicesFile() const;

    platform::VirtualRuntime runtime;
    platform::MemoryUserDefaults defaults;
    platform::RecordingApplicationShell shell;
    platform::RecordingDesktopLook look;
    OpenAppWindows openWindows{shell};
    ScriptedStreamHost host;
    ScriptedLoginItems loginService;
    LoginItemSetting loginItem{loginService};
    std::shared_ptr<ScriptedUpdater> updater = std::make_shared<ScriptedUpdater>();
    std::unique_ptr<UpdateController> updates;
    platform::ApplicationSupportFolder folder;
    std::shared_ptr<TabletDisplayChoicesStore> choices;
    std::shared_ptr<platform::MemoryListener> listener;
    std::shared_ptr<VideoStreamServer> server;
    std::shared_ptr<platform::MemoryConnection> tablet;
    std::unique_ptr<HostFirstRunStore> firstRunStore;
    std::shared_ptr<HostStateModel> model;
    MainWindowPresenter presenter{openWindows, shell, runtime};
    bool screenRecordingGranted = true;
    bool accessibilityGranted = true;
    bool ownDisplaySettingsWindow = true;
    // The window's saves of the paired list fail (as on a full disk) and write nothing.
    bool failSaves = false;
    int displaySettingsWindowOpens = 0;
    double clockSeconds = 0;
};

} // namespace orvane::testsupport
