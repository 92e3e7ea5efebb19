#pragma once

// The model behind every move of one of the computer's screens on the arrangement canvas: plans
// where a dragged or nudged screen would land, sends a dropped screen to the host as one
// serialized arrangement operation, turns the result into a status line and an undo offer,
// keeps the offer only while the screens still stand where the move left them, and clears the
// line ten seconds after the last one was shown.
//
// Main thread only. Its tasks hold it weakly and still run the completion the caller passed.

#include "Orvane/negotiation/DisplaySettingsHosting.hpp"
#include "Orvane/settings/ScreenDropPlanning.hpp"
#include "Orvane/shared/AdmissionTicket.hpp"
#include "Orvane/shared/MacScreen.hpp"
#include "Orvane/shared/ScreenArrangementRunning.hpp"
#include "Platform/runtime/Observed.hpp"
#include "Platform/runtime/Runtime.hpp"

#include <QCoroTask>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// The status line under the canvas.
struct ArrangementLine {
    enum class Kind { moved, couldNotApply, tryAgain };

    Kind kind = Kind::moved;
    // The moved screen's name, for `moved`.
    std::string screenName;

    bool operator==(const ArrangementLine&) const = default;

    // The line as shown, in the language of `languageIdentifier`.
    std::string text(std::string_view languageIdentifier) const;
};

// Where a keyboard-nudged screen, and a tablet that follows it, would land.
struct ScreenPreview {
    std::string screenKey;
    Point screenOrigin;
    std::optional<Point> tabletOrigin;

    bool operator==(const ScreenPreview&) const = default;
};

// The current facts a screen move is judged against; the display settings controller builds it.
struct ArrangementSituation {
    // The computer's screens without the tablet's display.
    std::vector<MacScreen> screens;
    std::optional<TabletNeighbour> tablet;
    // The tablet connection the window shows.
    std::optional<AdmissionTicket> ticket;
    // The controller is still applying a display change.
    bool isBusy = false;

    bool operator==(const ArrangementSituation&) const = default;
};

class ScreenArrangementPanel : public std::enable_shared_from_this<ScreenArrangementPanel> {
    struct Passkey {};

public:
    // A line and the undo offer that came with it last this long after the last line shown.
    static constexpr std::chrono::seconds lineLifetime{10};

    // Waits; throws CancellationError when the token is cancelled.
    using Sleep = std::function<QCoro::Task<void>(platform::Duration, platform::CancellationToken)>;
    using Completion = std::function<void()>;

    static std::shared_ptr<ScreenArrangementPanel>
    make(platform::Runtime& runtime, std::shared_ptr<ScreenArrangementHosting> host, Sleep sleep);
    ScreenArrangementPanel(Passkey, platform::Runtime& runtime,
                           std::shared_ptr<ScreenArrangementHosting> host, Sleep sleep);

    // Observable.
    platform::Observed<std::optional<ArrangementLine>> line;
    platform::Observed<std::optional<ScreenPreview>> preview;
    platform::Observed<bool> offersUndo{false};

    // The controller's reload: the fresh screens and the tablet display's bounds (none when it
    // cannot be read). Forgets a nudge when the screens changed and an undo that no longer
    // applies.
    void noteScreens(const std::vector<MacScreen>& screens, const std::optional<Rect>& tablet);

    std::optional<ScreenDropPlan> planDrop(const ScreenDrop& drop,
                                           const ArrangementSituation& situation) const;
    // The screen's place as a position anchored to another screen; none for a missing or fixed
    // screen, fresh when it touches none.
    std::optional<TabletPosition> screenPosition(const std::string& key,
                                                 const ArrangementSituation& situation) const;
    // Moves the screen `step` points along its anchor edge, as a preview only.
    void nudgeScreen(const std::string& key, std::int64_t step,
                     const ArrangementSituation& situation);
    std::optional<platform::TaskHandle> dropScreen(const ScreenDrop& drop,
                                                   const ArrangementSituation& situation,
                                                   Completion completion);
    std::optional<platform::TaskHandle> moveScreenToSide(const std::string& key, ScreenEdge edge,
                                                         const std::string& anchorKey,
                                                         const ArrangementSituation& situation,
                                                         Completion completion);
    std::optional<platform::TaskHandle> undoLastMove(const ArrangementSituation& situation,
                                                     Completion completion);
    // Forgets the undo offer and a `moved` line; other lines stay.
    void dropUndoOffer();

    // The screen being nudged with the arrow keys, if any.
    std::optional<std::string> nudgedScreenKey() const;
    bool isRunning() const { return running_.has_value(); }
    bool holdsUndo() const { return undo_.has_value(); }

private:
    struct Standing {
        std::optional<ScreenFixedReason> fixedReason;
        std::optional<std::uint32_t> mirrorGroup;
        bool operator==(const Standing&) const = default;
    };
    struct NudgedScreen {
        std::string key;
        TabletPosition position;
    };
    using Weak = std::weak_ptr<ScreenArrangementPanel>;

    void showLine(ArrangementLine shown);
    void handle(const ArrangementResult& result, const std::string& screenName,
                std::map<std::string, Standing> standings,
                const std::optional<AdmissionTicket>& ticket);
    bool undoStillApplies(const std::vector<MacScreen>& screens,
                          const std::optional<Rect>& tablet) const;

    static QCoro::Task<void> runMove(Weak weak, std::shared_ptr<ScreenArrangementHosting> host,
                                     ScreenDrop drop, std::optional<AdmissionTicket> ticket,
                                     std::string screenName,
                                     std::map<std::string, Standing> standings,
                                     Completion completion);
    static QCoro::Task<void> runUndo(Weak weak, std::shared_ptr<ScreenArrangementHosting> host,
                                     ArrangementUndo undo, std::optional<AdmissionTicket> ticket,
                                     Completion completion);

    platform::Runtime& runtime_;
    std::shared_ptr<ScreenArrangementHosting> host_;
    Sleep sleep_;
    std::optional<ArrangementUndo> undo_;
    std::optional<AdmissionTicket> undoTicket_;
    std::optional<std::vector<MacScreen>> shownScreens_;
    std::map<std::string, Standing> standingAtMove_;
    std::optional<platform::TaskHandle> running_;
    std::uint64_t lineGeneration_ = 0;
    std::optional<NudgedScreen> nudged_;
};

} // namespace orvane
