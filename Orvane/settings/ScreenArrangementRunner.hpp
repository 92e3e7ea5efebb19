#pragma once

#include "Orvane/display/DisplayConfiguring.hpp"
#include "Orvane/display/PointerKeeper.hpp"
#include "Orvane/settings/ScreenArrangementTransaction.hpp"
#include "Orvane/shared/AdmissionTicket.hpp"
#include "Orvane/shared/ArrangementWatching.hpp"
#include "Orvane/shared/InputPausing.hpp"
#include "Orvane/shared/ScreenArrangementRunning.hpp"
#include "Orvane/shared/TabletChoicesUpdating.hpp"
#include "Platform/runtime/Runtime.hpp"
#include "Platform/system/Log.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace orvane {

// Moves one of the computer's screens where the user dropped it on the arrangement canvas,
// together with the tablet's display when that follows, and undoes such a move. Each move is one
// transaction: tablet input paused, the watcher told, the pointer parked on a screen that stays,
// every new origin set in one display configuration and read back until it is confirmed or
// 2 seconds have passed. A whole-layout change that is not confirmed is put back; a single screen
// the system placed elsewhere in a sound layout is taken where it is. The tablet's stored
// position follows a confirmed move. Every failure ends as a result, never as an error.
//
// Keeps no state between calls: what an undo needs travels in its ArrangementUndo. Logs under
// "ScreenArrangement". Main thread only; the caller runs one move, undo or display operation at a
// time.
class ScreenArrangementRunner final : public ScreenArrangementRunning {
public:
    using IsCurrent = std::function<bool(AdmissionTicket)>;
    // Waits for a duration; fails when its task is cancelled.
    using Sleep = std::function<QCoro::Task<void>(platform::Duration)>;
    // The continuous monotonic clock.
    using Now = std::function<platform::ClockTime()>;

    static constexpr std::chrono::seconds readBackLimit{2};
    static constexpr std::chrono::milliseconds readBackInterval{50};

    ScreenArrangementRunner(std::weak_ptr<ArrangementWatching> watcher,
                            ScreenArranging& configurator, InputPausing& input,
                            const TabletChoicesUpdating& store, IsCurrent isCurrent,
                            PointerKeeper& pointer, Sleep sleep, Now now);

    // The display reconfiguration coordinator, once it exists; held weakly.
    void setWatcher(std::weak_ptr<ArrangementWatching> watcher) { watcher_ = std::move(watcher); }

    QCoro::Task<ArrangementResult> move(ScreenDrop drop,
                                        std::optional<std::uint32_t> tabletDisplayID,
                                        std::optional<ArrangementTablet> tablet) override;
    QCoro::Task<bool> undo(ArrangementUndo undo, std::optional<std::uint32_t> tabletDisplayID,
                           std::optional<ArrangementTablet> tablet) override;

    // The transaction: the screens that confirmed it, or none when the system refused the
    // origins or the change was not confirmed.
    QCoro::Task<std::optional<std::vector<ArrangedScreen>>> perform(Transaction transaction);
    // Reads the screens back until they confirm the transaction or the deadline passes; then a
    // single screen placed elsewhere in a sound layout is taken as it stands.
    QCoro::Task<std::optional<std::vector<ArrangedScreen>>>
    waitForConfirmation(Transaction transaction);
    // Puts the transaction's screens back at their origins in `before`; true once confirmed.
    QCoro::Task<bool> rollBack(Transaction transaction);

private:
    QCoro::Task<ArrangementResult> planAndMove(ScreenDrop drop,
                                               std::optional<std::uint32_t> tabletDisplayID,
                                               std::optional<ArrangementTablet> tablet);
    QCoro::Task<bool> undoMove(ArrangementUndo undo, std::optional<std::uint32_t> tabletDisplayID,
                               std::optional<ArrangementTablet> tablet);
    std::optional<ParkedPointer> parkPointer(const Transaction& transaction);
    void restorePointer(const std::optional<ParkedPointer>& parked,
                        const std::optional<std::vector<ArrangedScreen>>& confirmed);
    // After a confirmed move: the tablet's stored position rewritten when its place changed.
    std::optional<TabletRecordChange>
    writeTabletPosition(const std::optional<ArrangementTablet>& tablet,
                        std::optional<std::uint32_t> tabletDisplayID,
                        const std::vector<ArrangedScreen>& confirmed);
    // After an undo: the position the move wrote set back, when it is still the stored one.
    void restoreTabletPosition(const ArrangementUndo& undo);
    TabletPosition storedPosition(const std::string& deviceID) const;
    void writePosition(const std::string& deviceID, const TabletPosition& position);

    std::weak_ptr<ArrangementWatching> watcher_;
    ScreenArranging& configurator_;
    InputPausing& input_;
    const TabletChoicesUpdating& store_;
    IsCurrent isCurrent_;
    PointerKeeper& pointer_;
    Sleep sleep_;
    Now now_;
    // Set when a sleep of the transaction under way failed (its wait was cancelled): the rest of
    // that transaction, a roll back included, reads the screens once and waits no more.
    bool waitsCancelled_ = false;
    platform::Logger log_{"ScreenArrangement"};
};

} // namespace orvane
