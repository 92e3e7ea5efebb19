#pragma once

// The model behind the display-settings window. Every edit (rotation, text size, resolution,
// position) is written to the tablet's stored choices first, at once; the live display then
// follows through a queue that holds at most one pending operation. A position edit moves the
// live display in place; every other edit has the tablet reconnect so that it is admitted again
// with its new choices, and the next operation waits up to ten seconds for that. A tablet counts
// as connected only on the very connection it was admitted on.
//
// Main thread only. The drain task holds the controller while it runs; hooks hold it weakly.

#include "Orvane/negotiation/DisplaySettingsHosting.hpp"
#include "Orvane/settings/EdgeSnapping.hpp"
#include "Orvane/settings/ScreenDropPlanning.hpp"
#include "Orvane/shared/MacScreen.hpp"
#include "Orvane/shared/TabletChoicesUpdating.hpp"
#include "Orvane/ui-settings/DisplayLayout.hpp"
#include "Orvane/ui-settings/DisplaySettingsRecords.hpp"
#include "Orvane/ui-settings/ScreenArrangementPanel.hpp"
#include "Platform/runtime/Observed.hpp"
#include "Platform/runtime/Runtime.hpp"

#include <QCoroTask>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

enum class NudgeDirection { up, down, left, right };

class DisplaySettingsController : public std::enable_shared_from_this<DisplaySettingsController> {
    struct Passkey {};

public:
    // How long a reshape waits for the tablet to be admitted again.
    static constexpr std::chrono::seconds readmissionWait{10};

    using Sleep = ScreenArrangementPanel::Sleep;

    struct Collaborators {
        platform::Runtime& runtime;
        std::shared_ptr<DisplaySettingsHosting> host;
        std::shared_ptr<const TabletChoicesUpdating> store;
        Sleep sleep;
        std::shared_ptr<const ScreenArrangementReading> reader;
        // Made over the same host and sleep when absent.
        std::shared_ptr<ScreenArrangementPanel> arrangement = nullptr;
    };

    static std::shared_ptr<DisplaySettingsController> make(Collaborators collaborators);
    DisplaySettingsController(Passkey, Collaborators collaborators);

    // Observable.
    platform::Observed<PanelConnection> connection{PanelNotSharing{}};
    platform::Observed<std::vector<MacScreen>> screens;
    platform::Observed<std::optional<LayoutTablet>> tablet;
    // The text-size knob stop being dragged; the views write it.
    platform::Observed<std::optional<int>> sliderStop;
    platform::Observed<std::optional<ScreenFixedReason>> tabletFixedReason;
    // An operation is being carried out or a re-admission awaited: what the arrangement
    // situation reports as busy, observable so that the Undo link follows it.
    platform::Observed<bool> busy{false};

    ScreenArrangementPanel& arrangement() const { return *arrangement_; }

    void reload();
    std::optional<platform::TaskHandle> apply(const PanelChange& change);
    std::optional<platform::TaskHandle> commitSliderStop();
    std::optional<SnapLanding> landing(Point origin, double reach) const;
    std::optional<platform::TaskHandle> dropTablet(Point origin, double reach);
    std::optional<TabletPosition> currentPosition() const;
    void nudge(std::int64_t delta);
    // The position reached by keyboard nudging, not committed yet; the canvas clears it when it
    // commits.
    const std::optional<TabletPosition>& nudged() const { return nudged_; }
    void clearNudged() { nudged_.reset(); }

    ArrangementSituation arrangementSituation() const;
    std::vector<MacScreen> drawnScreens() const;
    std::optional<LayoutTablet> drawnTablet() const;
    std::optional<std::string> screenKey(std::uint32_t displayID) const;
    std::optional<ScreenDropPlan> previewScreenDrag(std::uint32_t displayID, Point origin,
                                                    double reach) const;
    void nudgeScreen(std::uint32_t displayID, NudgeDirection direction, std::int64_t step);
    std::optional<platform::TaskHandle> commitScreenNudge();
    // The side of the tablet's rectangle that touches its anchor screen's `edge`.
    static std::pair<Point, Point> contactLine(ScreenEdge edge, const Rect& rect);

    // Whether the tablet that was on `ticket` has been admitted again (or the display is gone).
    bool isReadmitted(AdmissionTicket after) const;
    void resumeReadmissionWaiter();
    const std::optional<AdmissionTicket>& awaitedTicket() const { return awaitedTicket_; }
    bool isDraining() const { return drain_.has_value(); }

    // The hooks the stream host installs.
    void connectedDisplayChanged();
    void outsideEdit();

private:
    // The offset a nudge of `delta` takes `position` to.
    std::int64_t nudgedOffset(const AnchoredPosition& position, std::int64_t delta) const;

    struct MoveOperation {
        std::string deviceId;
        TabletPosition position;
        bool operator==(const MoveOperation&) const = default;
    };
    struct ReshapeOperation {
        std::string deviceId;
        bool operator==(const ReshapeOperation&) const = default;
    };
    using PanelOperation = std::variant<MoveOperation, ReshapeOperation>;

    std::optional<ConnectedTabletDisplay> liveTablet() const;
    std::vector<AnchorScreen> anchorScreens() const;
    std::optional<Rect> boundsOf(std::uint32_t displayID) const;
    TabletDisplayChoices storedChoices(const std::string& deviceId) const;
    void forgetTabletEdits();
    void noteBusy();
    void showPosition(const TabletPosition& position);
    std::optional<platform::TaskHandle> enqueue(PanelOperation operation);
    static QCoro::Task<void> runDrain(std::shared_ptr<DisplaySettingsController> self);
    QCoro::Task<void> runMove(MoveOperation operation);
    QCoro::Task<void> runReshape(ReshapeOperation operation);
    QCoro::Task<void> waitForReadmission(AdmissionTicket after);
    std::function<void()> reloadingCompletion();

    platform::Runtime& runtime_;
    std::shared_ptr<DisplaySettingsHosting> host_;
    std::shared_ptr<const TabletChoicesUpdating> store_;
    Sleep sleep_;
    std::shared_ptr<const ScreenArrangementReading> reader_;
    std::shared_ptr<ScreenArrangementPanel> arrangement_;

    std::optional<ConnectedTabletDisplay> shownTablet_;
    std::optional<TabletPosition> nudged_;
    bool moveFailed_ = false;
    std::optional<TabletPosition> confirmedPosition_;
    std::optional<PanelOperation> waiting_;
    std::optional<platform::TaskHandle> drain_;
    std::optional<AdmissionTicket> awaitedTicket_;
    std::optional<platform::Completion<void>> readmission_;
};

} // namespace orvane
