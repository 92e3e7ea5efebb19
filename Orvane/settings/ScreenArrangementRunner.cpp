/*
 * Carries a dropped screen from plan to applied layout and back again. A move reads the screens,
 * has ScreenDropPlanning work out where everything lands, and hands the changed origins to
 * perform, which applies them and polls until a read confirms them. The confirmed read, not the
 * requested layout, then decides what is stored for the tablet and what goes into the undo record.
 * An undo first checks that the screens and the stored position are still as the move left them,
 * then runs the same transaction with the old origins.
 */
#include "Orvane/settings/ScreenArrangementRunner.hpp"

#include "Orvane/settings/ScreenDropPlanning.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace orvane {

namespace {

using ScreenArrangementTransaction::layoutOf;
using ScreenArrangementTransaction::mirrorSets;
using Screens = std::vector<ArrangedScreen>;

// The result points into screens, so it is valid only while that vector lives and stays
// unmodified. No id, as when there is no tablet display, finds nothing.
const ArrangedScreen* findByID(const Screens& screens, std::optional<std::uint32_t> id) {
    if (!id) {
        return nullptr;
    }
    auto it = std::find_if(screens.begin(), screens.end(),
                           [&](const ArrangedScreen& screen) { return screen.displayID == *id; });
    return it == screens.end() ? nullptr : &*it;
}

const ArrangedScreen* findByKey(const Screens& screens, const std::string& key) {
    auto it = std::find_if(screens.begin(), screens.end(),
                           [&](const ArrangedScreen& screen) { return screen.key == key; });
    return it == screens.end() ? nullptr : &*it;
}

AnchorScreen anchorOf(const ArrangedScreen& screen) {
    return {screen.key, screen.bounds, screen.displayID};
}

// Every screen but the tablet's display, as anchors with their display ids.
std::vector<AnchorScreen> anchorsWithout(const Screens& screens,
                                         std::optional<std::uint32_t> tabletDisplayID) {
    std::vector<AnchorScreen> anchors;
    for (const auto& screen : screens) {
        // With no tablet display every screen becomes an anchor. The dropped screen stays in the
        // list; planning filters it out by key where it needs only the others.
        if (!tabletDisplayID || screen.displayID != *tabletDisplayID) {
            anchors.push_back(anchorOf(screen));
        }
    }
    return anchors;
}

ArrangementResult result(ArrangementResult::Case which) {
    return ArrangementResult::of(which);
}

} // namespace

// Configurator, input, store and pointer are kept as references, so they must outlive the runner
// and any coroutine it has started.
ScreenArrangementRunner::ScreenArrangementRunner(std::weak_ptr<ArrangementWatching> watcher,
                                                 ScreenArranging& configurator, InputPausing& input,
                                                 const TabletChoicesUpdating& store,
                                                 IsCurrent isCurrent, PointerKeeper& pointer,
                                                 Sleep sleep, Now now)
    : watcher_(std::move(watcher))
    , configurator_(configurator)
    , input_(input)
    , store_(store)
    , isCurrent_(std::move(isCurrent))
    , pointer_(pointer)
    , sleep_(std::move(sleep))
    , now_(std::move(now)) {}

// ---- Move -------------------------------------------------------------------------------------

QCoro::Task<ArrangementResult>
ScreenArrangementRunner::move(ScreenDrop drop, std::optional<std::uint32_t> tabletDisplayID,
                              std::optional<ArrangementTablet> tablet) {
    const ArrangementResult outcome =
        co_await planAndMove(std::move(drop), tabletDisplayID, std::move(tablet));
    log_.notice("screen move: %{public}s", arrangementResultWord(outcome.result));
    co_return outcome;
}

QCoro::Task<ArrangementResult>
ScreenArrangementRunner::planAndMove(ScreenDrop drop, std::optional<std::uint32_t> tabletDisplayID,
                                     std::optional<ArrangementTablet> tablet) {
    using Case = ArrangementResult::Case;
    const Screens before = configurator_.arrangedScreens();
    const ArrangedScreen* found = findByKey(before, drop.screenKey);
    // The tablet's own display cannot be moved this way, and a key that matches no screen is
    // refused too.
    if (found == nullptr || (tabletDisplayID && found->displayID == *tabletDisplayID)) {
        co_return result(Case::refused);
    }
    const ArrangedScreen dropped = *found;
    std::vector<std::optional<ScreenFixedReason>> others;
    for (const auto& screen : before) {
        if (&screen != found && (!tabletDisplayID || screen.displayID != *tabletDisplayID)) {
            others.push_back(screen.fixedReason);
        }
    }
    if (!ScreenDropPlanning::isMovable(dropped.fixedReason, dropped.mirrorGroup, others)) {
        co_return result(Case::refused);
    }

    const ArrangedScreen* tabletScreenFound = findByID(before, tabletDisplayID);
    const std::optional<ArrangedScreen> tabletScreen =
        tabletScreenFound ? std::optional{*tabletScreenFound} : std::nullopt;
    const std::vector<AnchorScreen> anchors = anchorsWithout(before, tabletDisplayID);
    std::optional<TabletNeighbour> neighbour;
    if (tabletScreen) {
        // A fixed tablet display, such as a main or mirrored one, stays where it is and only
        // blocks space. Otherwise it follows, from its stored position when the tablet is known,
        // or as FreshPosition when there is only a display.
        if (tabletScreen->fixedReason) {
            neighbour = ObstacleTablet{tabletScreen->bounds};
        } else {
            neighbour = FollowingTablet{
                tabletScreen->bounds, tablet ? storedPosition(tablet->deviceId) : FreshPosition{}};
        }
    }
    const std::optional<std::string> mainKey = ScreenArrangementTransaction::mainKey(before);
    // The main display keeps its origin, so dragging it means shifting the others the opposite
    // way. When the tablet's display is the main one, mainKey names that one and the drop is
    // planned as an ordinary move.
    const bool mainMove = mainKey && *mainKey == dropped.key;
    const std::optional<ScreenDropPlan> plan =
        mainMove ? ScreenDropPlanning::planMainScreenDrop(anchorOf(dropped), anchors, neighbour,
                                                          drop.origin, drop.reach)
                 : ScreenDropPlanning::planScreenDrop(anchorOf(dropped), anchors, neighbour,
                                                      drop.origin, drop.reach);
    if (!plan) {
        co_return result(Case::refused);
    }

    // Captures locals by reference, so it must be called before this coroutine ends, as both uses
    // below do. The after layout comes from the confirmed read: if the system put the screen
    // somewhere other than planned, undo still compares against what really stood.
    const auto undoRecord = [&](const Screens& confirmed, std::optional<TabletRecordChange> record,
                                bool isMainScreenMove) {
        ArrangementUndo undo;
        undo.movedKey = dropped.key;
        if (tabletScreen) {
            undo.tabletScreenKey = tabletScreen->key;
        }
        undo.before = layoutOf(before);
        undo.after = layoutOf(confirmed);
        undo.record = std::move(record);
        undo.mirrorSets = mirrorSets(confirmed);
        undo.isMainScreenMove = isMainScreenMove;
        return undo;
    };

    if (!plan->mainScreenMove) {
        if (plan->screenOrigin == dropped.bounds.origin()) {
            co_return result(Case::unchanged);
        }
        std::map<std::uint32_t, Point> origins{{dropped.displayID, plan->screenOrigin}};
        if (tabletScreen && plan->tabletOrigin &&
            *plan->tabletOrigin != tabletScreen->bounds.origin()) {
            origins[tabletScreen->displayID] = *plan->tabletOrigin;
        }
        // Only the dropped screen is waited for. The tablet's place is checked afterwards, so a
        // tablet left behind in a sound layout does not undo the screen's move.
        Transaction transaction{std::move(origins), confirmation::Screen{dropped.displayID}, before,
                                tablet, tabletDisplayID};
        const auto confirmed = co_await perform(std::move(transaction));
        if (!confirmed) {
            co_return result(Case::refused);
        }
        // Runs before the follow check, so the stored position is brought in line with the
        // confirmed read even when the tablet did not follow. In that case the screen stays moved,
        // but no ArrangementUndo is built.
        auto record = writeTabletPosition(tablet, tabletDisplayID, *confirmed);
        if (plan->tabletOrigin) {
            const ArrangedScreen* placed = findByID(*confirmed, tabletDisplayID);
            if (placed == nullptr || placed->bounds.origin() != *plan->tabletOrigin) {
                co_return result(Case::tabletDidNotFollow);
            }
        }
        co_return ArrangementResult::moved(undoRecord(*confirmed, std::move(record), false));
    }

    const MainScreenMove& mainScreenMove = *plan->mainScreenMove;
    std::map<std::uint32_t, Point> origins;
    for (const auto& screen : before) {
        // Planned origins go by key and the configurator takes display ids, so each is translated
        // here; screens already in place are left out. The dropped main display has no entry,
        // since its origin does not change.
        const auto wanted = mainScreenMove.screenOrigins.find(screen.key);
        if (wanted != mainScreenMove.screenOrigins.end() &&
            wanted->second != screen.bounds.origin()) {
            origins[screen.displayID] = wanted->second;
        }
    }
    if (tabletScreen && mainScreenMove.tabletOrigin &&
        *mainScreenMove.tabletOrigin != tabletScreen->bounds.origin()) {
        origins[tabletScreen->displayID] = *mainScreenMove.tabletOrigin;
    }
    if (origins.empty()) {
        co_return result(Case::unchanged);
    }
    // The layout to wait for: each screen at its old size, with the new origin where it has one.
    // With the main display at (0, 0) and a neighbour sent from (1920, 0) to (-1920, 0), only the
    // neighbour's x changes.
    ScreenLayout expected;
    for (const auto& screen : before) {
        Rect bounds = screen.bounds;
        if (const auto moved = origins.find(screen.displayID); moved != origins.end()) {
            bounds.x = moved->second.x;
            bounds.y = moved->second.y;
        }
        expected.emplace(screen.key, bounds);
    }
    // The whole layout has to be confirmed, because the dropped main display stands at the same
    // origin before and after and so proves nothing by itself. This also covers the tablet, which
    // is why no follow check comes after.
    Transaction transaction{std::move(origins), confirmation::Layout{std::move(expected)}, before,
                            tablet, tabletDisplayID};
    const auto confirmed = co_await perform(std::move(transaction));
    if (!confirmed) {
        co_return result(Case::refused);
    }
    auto record = writeTabletPosition(tablet, tabletDisplayID, *confirmed);
    co_return ArrangementResult::moved(undoRecord(*confirmed, std::move(record), true));
}

// ---- Undo -------------------------------------------------------------------------------------

QCoro::Task<bool> ScreenArrangementRunner::undo(ArrangementUndo undo,
                                                std::optional<std::uint32_t> tabletDisplayID,
                                                std::optional<ArrangementTablet> tablet) {
    const bool restored = co_await undoMove(std::move(undo), tabletDisplayID, std::move(tablet));
    log_.notice("screen move undo: %{public}s", restored ? "restored" : "refused");
    co_return restored;
}

// Goes ahead only while both the layout and the stored position are as the move left them. The
// record holds keys rather than display ids, so the ids are looked up again in the current read.
QCoro::Task<bool> ScreenArrangementRunner::undoMove(ArrangementUndo undo,
                                                    std::optional<std::uint32_t> tabletDisplayID,
                                                    std::optional<ArrangementTablet> tablet) {
    const Screens current = configurator_.arrangedScreens();
    // Anything changed since the move (the system's settings, mirroring) makes the record stale.
    if (layoutOf(current) != undo.after || mirrorSets(current) != undo.mirrorSets) {
        co_return false;
    }
    if (undo.record) {
        if (!tablet || tablet->deviceId != undo.record->deviceId) {
            co_return false;
        }
        const auto choices = store_.choices(tablet->deviceId);
        if (!choices || choices->position != undo.record->written) {
            co_return false;
        }
    }
    std::map<std::uint32_t, Point> back;
    for (const auto& screen : current) {
        const auto wasAt = undo.before.find(screen.key);
        if (wasAt == undo.before.end()) {
            continue;
        }
        const auto nowAt = undo.after.find(screen.key);
        // Only screens whose bounds differ between the two layouts are sent back.
        if (nowAt == undo.after.end() || nowAt->second != wasAt->second) {
            back[screen.displayID] = wasAt->second.origin();
        }
    }
    if (back.empty()) {
        restoreTabletPosition(undo);
        co_return true;
    }
    const ArrangedScreen* moved = findByKey(current, undo.movedKey);
    if (moved == nullptr) {
        co_return false;
    }
    // The same kind of confirmation as the move used, for the same reason: after a main screen
    // move the dragged screen's own origin tells nothing.
    Confirmation wanted = undo.isMainScreenMove
                              ? Confirmation{confirmation::Layout{undo.before}}
                              : Confirmation{confirmation::Screen{moved->displayID}};
    Transaction transaction{std::move(back), std::move(wanted), current, tablet, tabletDisplayID};
    const auto confirmed = co_await perform(std::move(transaction));
    // perform may return a sound layout that differs from the old one when the system placed the
    // screen elsewhere. For an undo that counts as refused, and the stored position keeps the
    // value the move wrote.
    if (!confirmed || layoutOf(*confirmed) != undo.before) {
        co_return false;
    }
    restoreTabletPosition(undo);
    co_return true;
}

// ---- The transaction ----------------------------------------------------------------------------

QCoro::Task<std::optional<Screens>> ScreenArrangementRunner::perform(Transaction transaction) {
    // A cancelled wait in an earlier transaction must not cut this one short.
    waitsCancelled_ = false;
    // Input is paused first and resumed last, so the watcher's calls and the parking and return of
    // the pointer all fall inside the pause.
    if (transaction.tablet) {
        input_.pause();
    }
    if (auto watcher = watcher_.lock()) {
        watcher->arrangementWillBegin();
    }
    const std::optional<ParkedPointer> parked = parkPointer(transaction);
    std::optional<Screens> confirmed;
    // When the origins are rejected, the wait and the roll back are skipped, but the pointer, the
    // watcher and the input are still attended to below.
    if (configurator_.setOrigins(transaction.origins)) {
        confirmed = co_await waitForConfirmation(transaction);
        // Only a whole-layout change is put back, since some of its screens may have moved and
        // others not. confirmed stays empty even after a successful roll back, so the caller still
        // sees a refusal.
        if (!confirmed && std::holds_alternative<confirmation::Layout>(transaction.confirmation)) {
            const bool putBack = co_await rollBack(transaction);
            if (!putBack) {
                log_.error("screen move: not confirmed, and the screens could not be put back");
            }
        }
    }
    restorePointer(parked, confirmed);
    if (auto watcher = watcher_.lock()) {
        watcher->arrangementDidEnd(confirmed ? ScreenArrangementTransaction::tabletOrigin(
                                                   *confirmed, transaction.virtualDisplay)
                                             : std::nullopt);
    }
    // A tablet that reconnected meanwhile gets its input back from its own admission.
    if (transaction.tablet && isCurrent_(transaction.tablet->ticket)) {
        input_.resume();
    }
    co_return confirmed;
}

QCoro::Task<std::optional<Screens>>
ScreenArrangementRunner::waitForConfirmation(Transaction transaction) {
    // With a limit of 2 s and steps of 50 ms this comes to about 40 sleeps, each the smaller of
    // the step and the time left. The last one is cut to end at the deadline and is followed by
    // one more read.
    const platform::ClockTime deadline = now_() + readBackLimit;
    while (true) {
        Screens read = configurator_.arrangedScreens();
        if (ScreenArrangementTransaction::confirms(transaction, read)) {
            co_return read;
        }
        const platform::Duration remaining = deadline - now_();
        if (remaining <= platform::Duration::zero()) {
            // Time is up. A whole layout that did not match is a failure, and so are screens that
            // stand exactly as before or that ended in an unsound layout.
            if (std::holds_alternative<confirmation::Layout>(transaction.confirmation) ||
                layoutOf(read) == layoutOf(transaction.before) ||
                !ScreenArrangementTransaction::isSound(transaction.before, read)) {
                co_return std::nullopt;
            }
            // The system put the screen somewhere else, in a layout that holds together.
            co_return read;
        }
        // Tested after the read, so a roll back following a cancelled wait still gets one look at
        // the screens before giving up.
        if (waitsCancelled_) {
            co_return std::nullopt;
        }
        bool slept = true;
        try {
            co_await sleep_(std::min<platform::Duration>(remaining, readBackInterval));
        } catch (...) {
            slept = false; // cancelled: counts as not confirmed
        }
        if (!slept) {
            waitsCancelled_ = true;
            co_return std::nullopt;
        }
    }
}

QCoro::Task<bool> ScreenArrangementRunner::rollBack(Transaction transaction) {
    std::map<std::uint32_t, Point> back;
    for (const auto& screen : transaction.before) {
        if (transaction.origins.contains(screen.displayID)) {
            back.emplace(screen.displayID, screen.bounds.origin());
        }
    }
    if (!configurator_.setOrigins(back)) {
        co_return false;
    }
    // Waited for as a whole layout, so any screen out of place means failure. The wait gets a
    // fresh 2 s limit, which lets a failed transaction take around 4 s in all.
    Transaction putBack{std::move(back), confirmation::Layout{layoutOf(transaction.before)},
                        transaction.before, transaction.tablet, transaction.virtualDisplay};
    const auto confirmed = co_await waitForConfirmation(std::move(putBack));
    co_return confirmed.has_value();
}

// Splits the old layout into screens about to move and screens that stay. The tablet's virtual
// display is not offered for parking even when it stays; with no virtual display the comparison
// holds for every screen.
std::optional<ParkedPointer> ScreenArrangementRunner::parkPointer(const Transaction& transaction) {
    std::map<std::uint32_t, Rect> moving;
    std::vector<Rect> parking;
    for (const auto& screen : transaction.before) {
        if (transaction.origins.contains(screen.displayID)) {
            moving.emplace(screen.displayID, screen.bounds);
        } else if (screen.displayID != transaction.virtualDisplay) {
            // The main display is the first place to wait on.
            if (screen.fixedReason == ScreenFixedReason::main) {
                parking.insert(parking.begin(), screen.bounds);
            } else {
                parking.push_back(screen.bounds);
            }
        }
    }
    return pointer_.park(moving, parking);
}

void ScreenArrangementRunner::restorePointer(const std::optional<ParkedPointer>& parked,
                                             const std::optional<Screens>& confirmed) {
    if (!parked) {
        return;
    }
    // Without a confirmed read the screens are read again, because after a refusal or a roll back
    // their present places are not known here.
    const Screens screens = confirmed ? *confirmed : configurator_.arrangedScreens();
    const ArrangedScreen* screen = findByID(screens, parked->displayID);
    pointer_.restore(parked, screen ? std::optional{screen->bounds} : std::nullopt);
}

// ---- The tablet's stored position ---------------------------------------------------------------

TabletPosition ScreenArrangementRunner::storedPosition(const std::string& deviceID) const {
    const auto choices = store_.choices(deviceID);
    return choices ? choices->position : TabletPosition{FreshPosition{}};
}

void ScreenArrangementRunner::writePosition(const std::string& deviceID,
                                            const TabletPosition& position) {
    // Loads the root, changes one device's choices in it and persists it only when update returns
    // true. The lambda refers to position, so it must not outlive this call.
    nlohmann::json root = store_.loadRoot();
    const TabletChoicesUpdating::Change change = [&position](TabletDisplayChoices& choices) {
        choices.position = position;
    };
    if (store_.update(root, deviceID, change)) {
        store_.persist(root); // a failed write is the store's to log; the move stands
    }
}

std::optional<TabletRecordChange>
ScreenArrangementRunner::writeTabletPosition(const std::optional<ArrangementTablet>& tablet,
                                             std::optional<std::uint32_t> tabletDisplayID,
                                             const Screens& confirmed) {
    // A tablet whose ticket is no longer current must not have its record changed by a move begun
    // under that ticket.
    if (!tablet || !isCurrent_(tablet->ticket)) {
        return std::nullopt;
    }
    const ArrangedScreen* display = findByID(confirmed, tabletDisplayID);
    if (display == nullptr) {
        return std::nullopt;
    }
    const TabletPosition stored = storedPosition(tablet->deviceId);
    // Computed from the confirmed read, with the dropped screen at its new place. No result means
    // the stored position is left alone.
    const std::optional<TabletPosition> recorded = ScreenDropPlanning::recordedPosition(
        stored, anchorsWithout(confirmed, tabletDisplayID), display->bounds);
    if (!recorded || *recorded == stored) {
        return std::nullopt;
    }
    writePosition(tablet->deviceId, *recorded);
    return TabletRecordChange{tablet->deviceId, stored, *recorded};
}

void ScreenArrangementRunner::restoreTabletPosition(const ArrangementUndo& undo) {
    if (!undo.record) {
        return;
    }
    const auto choices = store_.choices(undo.record->deviceId);
    // Checked again, because the undo's transaction waited in between and the position may have
    // changed meanwhile.
    if (choices && choices->position == undo.record->written) {
        writePosition(undo.record->deviceId, undo.record->previous);
    }
}

} // namespace orvane
