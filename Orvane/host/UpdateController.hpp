#pragma once

// Keeps software updates from disturbing a live streaming session: while one is live it
// postpones the relaunch that installs an update and holds back the update alert, and lets both
// go on at the first tick of the host state after the session has ended. It also tells the
// self-relaunch when an update owns the restart. Main thread only.

#include "Orvane/host/HostServingState.hpp"
#include "Platform/shell/ApplicationShell.hpp"
#include "Platform/system/SoftwareUpdater.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace orvane {

struct RunHeldRelaunch {
    std::function<void()> relaunch;
};
struct ShowHeldAlert {
    bool operator==(const ShowHeldAlert&) const = default;
};
struct NoHeldUpdateWork {
    bool operator==(const NoHeldUpdateWork&) const = default;
};
using DeferredUpdateAction = std::variant<RunHeldRelaunch, ShowHeldAlert, NoHeldUpdateWork>;

// The session test the composition root gives the controller: a session is live while the
// stream host is starting, while an encoder exists, or while it is streaming, paused asleep or
// recovering after wake; not when idle or after a recovery gave up.
bool sessionCountsAsLive(bool starting, bool encoderExists, HostServingState state);

// The update work held back while a session is live.
struct DeferredUpdate {
    // The postponed update relaunch; calling it lets the updater install and relaunch.
    std::function<void()> heldRelaunch;
    // An update alert was held back and is still to be shown.
    bool isPresentationHeld = false;
    // The held alert is shown only while the application is active.
    bool presentationWaitsForActivation = false;

    // What to release now. Takes a held relaunch out of the record, and clears the held alert
    // it returns.
    DeferredUpdateAction release(bool sessionLive, bool applicationActive);
};

class UpdateController final : public platform::SoftwareUpdaterDelegate {
public:
    // `isSessionActive`: whether a streaming session is live (starting, an encoder exists, or
    // streaming, paused asleep or recovering).
    UpdateController(platform::SoftwareUpdaterFactory makeUpdater,
                     std::function<bool()> isSessionActive, platform::ApplicationShell& shell);
    ~UpdateController() override;

    UpdateController(const UpdateController&) = delete;
    UpdateController& operator=(const UpdateController&) = delete;

    // Once at launch; later calls do nothing.
    void startUpdater();
    // At the end of every tick of the host state.
    void releaseDeferredUpdate();
    // A held update relaunch, one let go ahead, or an update that installs on quit.
    bool updateOwnsRestart() const;

    // Absent until startUpdater has run.
    platform::SoftwareUpdater* updaterController() const { return updater_.get(); }
    bool canCheckForUpdates() const { return updater_ && updater_->canCheckForUpdates(); }
    // The updater's line for a program that something else updates; none before startUpdater.
    std::optional<std::string> updatedElsewhere() const {
        return updater_ ? updater_->updatedElsewhere() : std::nullopt;
    }
    const DeferredUpdate& deferred() const { return deferred_; }
    bool relaunchingForUpdate() const { return relaunchingForUpdate_; }
    bool installsOnQuit() const { return installsOnQuit_; }
    bool launchAlertPending() const { return launchAlertPending_; }

    // platform::SoftwareUpdaterDelegate
    bool shouldPostponeRelaunch(std::function<void()> installAndRelaunch) override;
    void didFinishUpdateCycle(std::optional<std::string> error) override;
    bool willInstallUpdateOnQuit(std::function<void()> installNow) override;
    bool supportsGentleScheduledUpdateReminders() override { return true; }
    bool shouldShowScheduledUpdate(bool inImmediateFocus) override;
    void willShowUpdate(bool showsItself) override;
    void didReceiveUserAttention() override { deferred_.isPresentationHeld = false; }
    void willFinishUpdateSession() override { deferred_.isPresentationHeld = false; }

private:
    void launchCheck();
    bool sessionActive() const { return isSessionActive_ && isSessionActive_(); }

    platform::SoftwareUpdaterFactory makeUpdater_;
    std::function<bool()> isSessionActive_;
    platform::ApplicationShell& shell_;
    std::shared_ptr<platform::SoftwareUpdater> updater_;
    DeferredUpdate deferred_;
    bool relaunchingForUpdate_ = false;
    bool installsOnQuit_ = false;
    bool launchAlertPending_ = false;
};

} // namespace orvane
