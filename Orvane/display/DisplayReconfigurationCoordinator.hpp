#pragma once

#include "Orvane/display/DisplayConfiguring.hpp"
#include "Orvane/display/DisplayOperation.hpp"
#include "Orvane/shared/ArrangementWatching.hpp"
#include "Orvane/shared/OutsideEditRecording.hpp"
#include "Orvane/shared/TabletDisplayChoices.hpp"
#include "Platform/displays/DisplayServices.hpp"
#include "Platform/runtime/Runtime.hpp"
#include "Platform/system/Log.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

// A change of the streamed display made outside the host, as it changes the tablet's choices.
struct OutsideEdit {
    std::optional<TextSizeChoice> textSize;
    std::optional<TabletPosition> position;
    std::optional<transport::WireRotation> rotation;

    bool operator==(const OutsideEdit&) const = default;

    bool isEmpty() const { return !textSize && !position && !rotation; }

    // The edit that turned `before` into `after`. A new mode is pinned in its landscape form; a
    // new origin becomes the first edge contact with `screens`, and is not taken when the
    // stored anchor screen (`storedAnchorKey`) is not among them; a rotation that is not a
    // quarter turn is not taken.
    static OutsideEdit between(const DisplayState& before, const DisplayState& after,
                               const std::optional<std::string>& storedAnchorKey,
                               const std::vector<AnchorScreen>& screens);

    // Replaces the choices' rotation, text size and position by the members that are present.
    void applyTo(TabletDisplayChoices& choices) const;
};

// Supervises the streamed display while it is live: switches a mirror back to extended, stops
// the stream when the display is gone or cannot be kept extended, waits out placeholder modes,
// restarts the pipeline after a real resize and records edits made outside the host into the
// tablet's stored choices. Notices that arrive during a display operation or a screen
// arrangement are held and evaluated when that work ends. Logs under "DisplayReconfiguration".
//
// Main thread only. Make it with `make`: the notice handler, the runner and the arrangement
// runner hold it weakly, and its tasks stop acting once it is gone.
class DisplayReconfigurationCoordinator final
    : public DisplayOperationWatching,
      public ArrangementWatching,
      public std::enable_shared_from_this<DisplayReconfigurationCoordinator> {
public:
    using ReadDisplay = std::function<std::optional<DisplayState>(std::uint32_t)>;
    using IsActive = std::function<bool(std::uint32_t)>;
    // Restarts the video pipeline on the current display; true when it runs again.
    using RestartPipeline = std::function<QCoro::Task<bool>()>;
    // Stops the stream's pipeline, leaving the display in place.
    using StopPipeline = std::function<QCoro::Task<void>()>;
    using OnOutsideEdit = std::function<void(const std::string& deviceID)>;

    // A mirror that comes back this soon after a switch-back is not fought again.
    static constexpr std::chrono::seconds remirrorWindow{3};
    static constexpr std::chrono::seconds usableLimit{2};
    static constexpr std::chrono::milliseconds usablePollInterval{50};
    // Anything smaller is a placeholder mode, never a real one.
    static constexpr std::int64_t smallestRealWidth = 640;
    static constexpr std::int64_t smallestRealHeight = 400;

    static std::shared_ptr<DisplayReconfigurationCoordinator>
    make(platform::Runtime& runtime, platform::DisplayServices& services, ReadDisplay readDisplay,
         IsActive isActive);

    // The production readers: the display's current mode, bounds origin and whole rotation;
    // membership in the active display list.
    static ReadDisplay systemReadDisplay(platform::DisplayServices& services);
    static IsActive systemIsActive(platform::DisplayServices& services);

    ~DisplayReconfigurationCoordinator() override;
    DisplayReconfigurationCoordinator(const DisplayReconfigurationCoordinator&) = delete;
    DisplayReconfigurationCoordinator& operator=(const DisplayReconfigurationCoordinator&) = delete;

    // Wiring by the stream host. By default the mirroring is the system's.
    void setMirroring(std::shared_ptr<DisplayMirroring> mirroring);
    void setRestartPipeline(RestartPipeline restartPipeline);
    void setStopPipeline(StopPipeline stopPipeline);
    // Absent turns recording off.
    void setOutsideEdits(std::optional<OutsideEditRecording> outsideEdits);
    void setOnOutsideEdit(OnOutsideEdit onOutsideEdit);

    void start(std::uint32_t displayID);
    void stop();
    void handleScreenChange();

    void operationWillBegin(const DisplayOperation& operation) override;
    void operationDidEnd(const DisplayOperation& operation,
                         std::optional<Point> confirmedOrigin) override;
    void willRestore(const DisplayState& state) override;

    void arrangementWillBegin() override;
    void arrangementDidEnd(std::optional<Point> origin) override;

    std::optional<std::uint32_t> supervisedDisplay() const { return displayID_; }
    std::optional<PixelSize> lastPixelSize() const { return lastPixelSize_; }
    std::optional<DisplayState> lastKnownState() const { return lastKnownState_; }
    bool isRestarting() const { return restarting_; }

private:
    struct Passkey {};

public:
    DisplayReconfigurationCoordinator(Passkey, platform::Runtime& runtime,
                                      platform::DisplayServices& services, ReadDisplay readDisplay,
                                      IsActive isActive);

private:
    using Weak = std::weak_ptr<DisplayReconfigurationCoordinator>;

    static bool isPlaceholder(PixelSize size);
    void recordOutsideEdits(std::uint32_t displayID);
    void stopStream(const std::string& reason);
    void startRestart();
    static QCoro::Task<void> switchBack(Weak weak, std::uint32_t displayID, int session,
                                        platform::CancellationToken token);
    static QCoro::Task<bool> waitUntilUsable(Weak weak, std::uint32_t displayID,
                                             platform::CancellationToken token);
    // Acts only while `session` is the current one, as the switch-back does.
    static QCoro::Task<bool> restart(Weak weak, int session);
    static QCoro::Task<void> stopAfterError(Weak weak, int session, std::string text);
    static QCoro::Task<void> finishStop(Weak weak, int session);

    platform::Runtime& runtime_;
    platform::DisplayServices& services_;

    std::optional<std::uint32_t> displayID_;
    std::optional<PixelSize> lastPixelSize_;
    std::optional<DisplayState> lastKnownState_;
    std::optional<platform::ScreenObserverID> observer_;
    bool restarting_ = false;
    bool changedDuringRestart_ = false;
    std::optional<DisplayOperation> openOperation_;
    bool noticeHeldDuringOperation_ = false;
    bool arranging_ = false;
    std::shared_ptr<DisplayMirroring> mirroring_;
    ReadDisplay readDisplay_;
    IsActive isActive_;
    std::optional<platform::ClockTime> lastSwitchBack_;
    int session_ = 0;
    RestartPipeline restartPipeline_;
    StopPipeline stopPipeline_;
    std::optional<OutsideEditRecording> outsideEdits_;
    OnOutsideEdit onOutsideEdit_;

    platform::Logger log_{"DisplayReconfiguration"};
};

} // namespace orvane
