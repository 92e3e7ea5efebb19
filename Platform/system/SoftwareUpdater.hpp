#pragma once

// The software-update service: it reads a feed, installs updates and shows its own dialogs, and
// asks its delegate before it relaunches the application or shows an update. The host is
// installed from Debian packages and updated by the package manager, so the production updater
// (PackageManagedUpdater) checks nothing and downloads nothing; another updater would have to
// verify what it installs before running any of it.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvane::platform {

// What the updater asks of the application, on the main thread.
class SoftwareUpdaterDelegate {
public:
    virtual ~SoftwareUpdaterDelegate() = default;
    // An update is ready and would relaunch the application to install it. Answer true to
    // postpone; then calling `installAndRelaunch` later lets it go on.
    virtual bool shouldPostponeRelaunch(std::function<void()> installAndRelaunch) = 0;
    // An update cycle ended, with an error's description or without.
    virtual void didFinishUpdateCycle(std::optional<std::string> error) = 0;
    // An update will install when the application quits. Answer true to take the installation
    // over (calling `installNow` when wanted).
    virtual bool willInstallUpdateOnQuit(std::function<void()> installNow) = 0;
    // The user interface asks whether gentle reminders of scheduled updates are supported.
    virtual bool supportsGentleScheduledUpdateReminders() = 0;
    // Whether the updater shall show a scheduled update itself now.
    virtual bool shouldShowScheduledUpdate(bool inImmediateFocus) = 0;
    // Whether the updater will show the update itself (false: the application holds it).
    virtual void willShowUpdate(bool showsItself) = 0;
    virtual void didReceiveUserAttention() = 0;
    virtual void willFinishUpdateSession() = 0;
};

class SoftwareUpdater {
public:
    virtual ~SoftwareUpdater() = default;
    virtual bool automaticallyChecksForUpdates() const = 0;
    // Whether a user-started check may start now.
    virtual bool canCheckForUpdates() const = 0;
    virtual void checkForUpdatesInBackground() = 0;
    // A user-started check, which brings the update's dialog to the front.
    virtual void checkForUpdates() = 0;
    // Where something else updates the program, the line that says so in place of a check that
    // can never run; none where this updater checks.
    virtual std::optional<std::string> updatedElsewhere() const { return std::nullopt; }
};

// Makes and starts the updater with its delegate, which outlives it.
using SoftwareUpdaterFactory =
    std::function<std::shared_ptr<SoftwareUpdater>(SoftwareUpdaterDelegate& delegate)>;

// The package manager updates the host: no checks, no downloads, never a relaunch.
class PackageManagedUpdater final : public SoftwareUpdater {
public:
    bool automaticallyChecksForUpdates() const override { return false; }
    bool canCheckForUpdates() const override { return false; }
    void checkForUpdatesInBackground() override {}
    void checkForUpdates() override {}
    std::optional<std::string> updatedElsewhere() const override {
        return "Updates come with the system’s package manager.";
    }

    static SoftwareUpdaterFactory factory() {
        return [](SoftwareUpdaterDelegate&) { return std::make_shared<PackageManagedUpdater>(); };
    }
};

} // namespace orvane::platform
