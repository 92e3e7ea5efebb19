/*
 * Runs moves of the computer's screens from request to outcome and keeps the state that the canvas
 * observes. A nudge changes just the stored position and the preview, while a drop, from a drag or
 * from moveScreenToSide(), passes the checks in dropScreen() and becomes a task that awaits the
 * host. The outcome comes back through handle(), which stores the undo record and shows a line.
 * While running_ is set, neither a drop nor an undo can start. noteScreens() compares fresh
 * screens with the undo record, and showLine() numbers its lines so that an old timer cannot clear
 * a newer one.
 */
#include "Orvane/ui-settings/ScreenArrangementPanel.hpp"

#include "Orvane/display/DisplayLists.hpp"
#include "Orvane/settings/OriginResolution.hpp"
#include "Orvane/ui-settings/DisplaySettingsCopy.hpp"
#include "Orvane/ui-settings/DisplaySettingsRecords.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace orvane {

namespace {

std::vector<AnchorScreen> anchorsOf(const std::vector<MacScreen>& screens) {
    std::vector<AnchorScreen> anchors;
    anchors.reserve(screens.size());
    for (const MacScreen& screen : screens) {
        anchors.push_back(AnchorScreen{screen.key, screen.bounds, screen.displayID});
    }
    return anchors;
}

// Leaves the screen itself out, because a screen that is being placed must not find itself among
// its possible anchors.
std::vector<MacScreen> othersThan(const std::string& key, const std::vector<MacScreen>& screens) {
    std::vector<MacScreen> others;
    for (const MacScreen& screen : screens) {
        if (screen.key != key) {
            others.push_back(screen);
        }
    }
    return others;
}

// The result points into the caller's vector, so it is valid only while that vector is unchanged.
// dropScreen() copies the name into its task for this reason.
const MacScreen* find(const std::vector<MacScreen>& screens, const std::string& key) {
    const auto found = std::find_if(screens.begin(), screens.end(),
                                    [&](const MacScreen& screen) { return screen.key == key; });
    return found != screens.end() ? &*found : nullptr;
}

// Takes the first contact when the rectangle touches several screens. With no contact the callers
// differ: screenPosition() reports a fresh position, nudgeScreen() keeps the position it had
// computed.
std::optional<TabletPosition> firstAnchored(const std::vector<AnchorScreen>& anchors,
                                            const Rect& rect) {
    const std::vector<EdgeContact> contacts = anchoredPositions(anchors, rect);
    if (contacts.empty()) {
        return std::nullopt;
    }
    return AnchoredPosition{contacts.front().key, contacts.front().edge, contacts.front().offset};
}

} // namespace

std::string ArrangementLine::text(std::string_view languageIdentifier) const {
    switch (kind) {
    case Kind::moved:
        return formatCopy(localized(DisplaySettingsArrangement::movedFormat, languageIdentifier),
                          {screenName});
    case Kind::couldNotApply:
        return localized(DisplaySettingsGuidance::couldNotApply, languageIdentifier);
    case Kind::tryAgain:
        return localized(DisplaySettingsArrangement::tryAgain, languageIdentifier);
    }
    return {};
}

// The private Passkey makes this the way to create a panel, so that a shared_ptr owns it. Without
// that owner weak_from_this() would be empty and the tasks could not reach the panel.
std::shared_ptr<ScreenArrangementPanel>
ScreenArrangementPanel::make(platform::Runtime& runtime,
                             std::shared_ptr<ScreenArrangementHosting> host, Sleep sleep) {
    return std::make_shared<ScreenArrangementPanel>(Passkey{}, runtime, std::move(host),
                                                    std::move(sleep));
}

ScreenArrangementPanel::ScreenArrangementPanel(Passkey, platform::Runtime& runtime,
                                               std::shared_ptr<ScreenArrangementHosting> host,
                                               Sleep sleep)
    : runtime_(runtime)
    , host_(std::move(host))
    , sleep_(std::move(sleep)) {}

void ScreenArrangementPanel::noteScreens(const std::vector<MacScreen>& screens,
                                         const std::optional<Rect>& tablet) {
    // The first call has nothing to compare with and clears nothing. After that, a difference in
    // the list ends a pending nudge, whose position was computed against the old screens.
    if (shownScreens_ && *shownScreens_ != screens) {
        nudged_.reset();
        preview.set(std::nullopt);
    }
    shownScreens_ = screens;
    if (undo_ && !undoStillApplies(screens, tablet)) {
        dropUndoOffer();
    }
}

std::optional<ScreenDropPlan>
ScreenArrangementPanel::planDrop(const ScreenDrop& drop,
                                 const ArrangementSituation& situation) const {
    const std::vector<AnchorScreen> anchors = anchorsOf(situation.screens);
    // Stays empty when no screen is marked as main. An empty optional is unequal to every key, so
    // the drop then goes to the ordinary planner.
    std::optional<std::string> mainKey;
    for (const MacScreen& screen : situation.screens) {
        if (screen.fixedReason == ScreenFixedReason::main) {
            mainKey = screen.key;
            break;
        }
    }
    const auto moved = std::find_if(anchors.begin(), anchors.end(),
                                    [&](const AnchorScreen& a) { return a.key == drop.screenKey; });
    if (moved == anchors.end()) {
        return std::nullopt;
    }
    // The main screen has a planner of its own. Both planners get the complete anchor list,
    // including the screen that moves.
    if (mainKey == drop.screenKey) {
        return ScreenDropPlanning::planMainScreenDrop(*moved, anchors, situation.tablet,
                                                      drop.origin, drop.reach);
    }
    return ScreenDropPlanning::planScreenDrop(*moved, anchors, situation.tablet, drop.origin,
                                              drop.reach);
}

std::optional<TabletPosition>
ScreenArrangementPanel::screenPosition(const std::string& key,
                                       const ArrangementSituation& situation) const {
    // A pending nudge wins over the reported bounds, so that repeated steps add up. With a stored
    // offset of 110, a step of 10 starts from 110 and not from the offset of the screen's real
    // place.
    if (nudged_ && nudged_->key == key) {
        return nudged_->position;
    }
    const MacScreen* screen = find(situation.screens, key);
    if (!screen || !isMovable(*screen, situation.screens)) {
        return std::nullopt;
    }
    if (auto anchored =
            firstAnchored(anchorsOf(othersThan(key, situation.screens)), screen->bounds)) {
        return anchored;
    }
    return FreshPosition{};
}

// Turns the current position into a shifted one, resolves it to an origin, lets planDrop() adjust
// that origin, and stores the result for the next step. Nothing is sent to the host. A screen
// without an anchor, or a position that cannot be resolved, leaves the previous nudge and preview
// as they were.
void ScreenArrangementPanel::nudgeScreen(const std::string& key, std::int64_t step,
                                         const ArrangementSituation& situation) {
    const std::optional<TabletPosition> position = screenPosition(key, situation);
    const auto* anchored = position ? std::get_if<AnchoredPosition>(&*position) : nullptr;
    if (!anchored) {
        return;
    }
    const MacScreen* screen = find(situation.screens, key);
    if (!screen) {
        return;
    }
    AnchoredPosition moved = *anchored;
    moved.offset += step;
    const std::vector<AnchorScreen> others = anchorsOf(othersThan(key, situation.screens));
    const auto origin = resolveOrigin(moved, std::llround(screen->bounds.width),
                                      std::llround(screen->bounds.height), others);
    if (!origin) {
        return;
    }
    // Planned like a drop, so the preview shows the landing that a drop at this origin would be
    // given. The reach is 0 here, while a pointer drag passes the canvas's own reach.
    const std::optional<ScreenDropPlan> plan =
        planDrop(ScreenDrop{key, origin->origin, 0}, situation);
    const Point landing = plan ? plan->screenOrigin : origin->origin;
    const Rect landed{landing.x, landing.y, screen->bounds.width, screen->bounds.height};
    // The position is read back from the landing rectangle, since the plan may have put the screen
    // somewhere other than asked. If it touches nothing there, the shifted position is kept so
    // that the next step still has an anchor.
    const TabletPosition newPosition = firstAnchored(others, landed).value_or(moved);
    nudged_ = NudgedScreen{key, newPosition};
    preview.set(ScreenPreview{key, landing, plan ? plan->tabletOrigin : std::nullopt});
}

std::optional<std::string> ScreenArrangementPanel::nudgedScreenKey() const {
    return nudged_ ? std::optional<std::string>(nudged_->key) : std::nullopt;
}

std::optional<platform::TaskHandle>
ScreenArrangementPanel::dropScreen(const ScreenDrop& drop, const ArrangementSituation& situation,
                                   Completion completion) {
    // Preview and nudge go before the checks, so that a drop that is turned down leaves no preview
    // behind.
    preview.set(std::nullopt);
    nudged_.reset();
    const MacScreen* screen = find(situation.screens, drop.screenKey);
    if (!screen || !isMovable(*screen, situation.screens)) {
        return std::nullopt;
    }
    if (situation.isBusy || running_) {
        // While an undo is on offer its line stays: a new line would replace the text that the
        // offer belongs to.
        if (!undo_) {
            showLine(ArrangementLine{ArrangementLine::Kind::tryAgain, {}});
        }
        return std::nullopt;
    }
    // From here on the move will be attempted, so the undo of the previous move is given up,
    // whatever the outcome of this one.
    dropUndoOffer();
    // Records why each screen was fixed and its mirror group before the move. undoStillApplies()
    // later compares these with the fresh screens, because equal bounds alone do not show that a
    // screen has kept its role.
    std::map<std::string, Standing> standings;
    for (const MacScreen& each : situation.screens) {
        standings.emplace(each.key, Standing{each.fixedReason, each.mirrorGroup});
    }
    Weak weak = weak_from_this();
    const platform::TaskHandle task =
        runtime_.startTask([weak, host = host_, drop, ticket = situation.ticket,
                            name = screen->name, standings = std::move(standings),
                            completion = std::move(completion)](platform::CancellationToken) {
            return runMove(weak, host, drop, ticket, name, standings, completion);
        });
    // Blocks further drops and undos until runMove() resets it.
    running_ = task;
    return task;
}

// Static, with its parameters taken by value, so the coroutine's frame owns all it needs across
// the await. The panel may be destroyed meanwhile, and the shared host stays alive until the call
// returns.
QCoro::Task<void>
ScreenArrangementPanel::runMove(Weak weak, std::shared_ptr<ScreenArrangementHosting> host,
                                ScreenDrop drop, std::optional<AdmissionTicket> ticket,
                                std::string screenName, std::map<std::string, Standing> standings,
                                Completion completion) {
    const ArrangementResult result = co_await host->moveScreen(drop, ticket);
    if (auto self = weak.lock()) {
        // Reset before the completion runs, so that a completion which starts another move finds
        // the panel idle.
        self->running_.reset();
        self->handle(result, screenName, std::move(standings), ticket);
    }
    if (completion) {
        completion();
    }
}

void ScreenArrangementPanel::handle(const ArrangementResult& result, const std::string& screenName,
                                    std::map<std::string, Standing> standings,
                                    const std::optional<AdmissionTicket>& ticket) {
    switch (result.result) {
    case ArrangementResult::Case::moved:
        // The host may report a move without an undo record. The line is shown all the same, but
        // offersUndo becomes false.
        undo_ = result.undo;
        // The undo has to go out under the ticket of the move it reverses, not under the one
        // current when the user asks for it.
        undoTicket_ = ticket;
        standingAtMove_ = std::move(standings);
        offersUndo.set(undo_.has_value());
        showLine(ArrangementLine{ArrangementLine::Kind::moved, screenName});
        break;
    case ArrangementResult::Case::unchanged:
        break;
    case ArrangementResult::Case::busy:
        showLine(ArrangementLine{ArrangementLine::Kind::tryAgain, {}});
        break;
    case ArrangementResult::Case::tabletDidNotFollow:
    case ArrangementResult::Case::refused:
        showLine(ArrangementLine{ArrangementLine::Kind::couldNotApply, {}});
        break;
    }
}

std::optional<platform::TaskHandle> ScreenArrangementPanel::moveScreenToSide(
    const std::string& key, ScreenEdge edge, const std::string& anchorKey,
    const ArrangementSituation& situation, Completion completion) {
    const MacScreen* screen = find(situation.screens, key);
    const MacScreen* anchor = find(situation.screens, anchorKey);
    if (!screen || !anchor || key == anchorKey) {
        return std::nullopt;
    }
    // The origin centres the screen on the chosen edge of the anchor. From there on it is an
    // ordinary drop, with the same checks, undo record and status line.
    const Point origin = ScreenDropPlanning::centredOriginOnEdge(
        edge, screen->bounds.width, screen->bounds.height, anchor->bounds);
    return dropScreen(ScreenDrop{key, origin, 0}, situation, std::move(completion));
}

std::optional<platform::TaskHandle>
ScreenArrangementPanel::undoLastMove(const ArrangementSituation& situation, Completion completion) {
    if (!undo_ || situation.isBusy || running_) {
        return std::nullopt;
    }
    // Copied out before dropUndoOffer() clears the members. The offer is spent at this point: if
    // the undo fails, runUndo() shows a line but does not bring the offer back.
    ArrangementUndo record = *undo_;
    const std::optional<AdmissionTicket> ticket = undoTicket_;
    dropUndoOffer();
    Weak weak = weak_from_this();
    const platform::TaskHandle task =
        runtime_.startTask([weak, host = host_, record = std::move(record), ticket,
                            completion = std::move(completion)](platform::CancellationToken) {
            return runUndo(weak, host, record, ticket, completion);
        });
    running_ = task;
    return task;
}

QCoro::Task<void> ScreenArrangementPanel::runUndo(Weak weak,
                                                  std::shared_ptr<ScreenArrangementHosting> host,
                                                  ArrangementUndo undo,
                                                  std::optional<AdmissionTicket> ticket,
                                                  Completion completion) {
    const bool ok = co_await host->undoArrangement(std::move(undo), ticket);
    if (auto self = weak.lock()) {
        self->running_.reset();
        if (!ok) {
            self->showLine(ArrangementLine{ArrangementLine::Kind::couldNotApply, {}});
        }
    }
    if (completion) {
        completion();
    }
}

// standingAtMove_ may stay behind, because it is read only while undo_ is set and the next move
// overwrites it.
void ScreenArrangementPanel::dropUndoOffer() {
    undo_.reset();
    undoTicket_.reset();
    offersUndo.set(false);
    if (line.get() && line.get()->kind == ArrangementLine::Kind::moved) {
        line.set(std::nullopt);
    }
}

namespace {

QCoro::Task<void> clearLineLater(std::weak_ptr<ScreenArrangementPanel> weak,
                                 ScreenArrangementPanel::Sleep sleep,
                                 platform::CancellationToken token,
                                 std::function<void(ScreenArrangementPanel&)> clear) {
    const auto lifetime =
        std::chrono::duration_cast<platform::Duration>(ScreenArrangementPanel::lineLifetime);
    // A cancelled wait ends the task without touching the line. The panel is locked only after the
    // wait, so a running timer does not keep it alive.
    try {
        co_await sleep(lifetime, token);
    } catch (...) {
        co_return;
    }
    if (auto self = weak.lock()) {
        clear(*self);
    }
}

} // namespace

void ScreenArrangementPanel::showLine(ArrangementLine shown) {
    line.set(std::move(shown));
    const std::uint64_t generation = ++lineGeneration_;
    // Built here because a lambda in a member function may use the private members, which the free
    // coroutine above may not.
    std::function<void(ScreenArrangementPanel&)> clear =
        [generation](ScreenArrangementPanel& self) {
            // A newer line has its own timer.
            if (self.lineGeneration_ != generation) {
                return;
            }
            self.line.set(std::nullopt);
            self.undo_.reset();
            self.undoTicket_.reset();
            self.offersUndo.set(false);
        };
    runtime_.startTask([weak = weak_from_this(), sleep = sleep_,
                        clear = std::move(clear)](platform::CancellationToken token) {
        return clearLineLater(weak, sleep, token, clear);
    });
}

// Needs undo_ to be set. The offer holds only if the same screens are present, the tablet's
// display is where the move left it, and each screen has its recorded bounds, fixed reason and
// mirror group.
bool ScreenArrangementPanel::undoStillApplies(const std::vector<MacScreen>& screens,
                                              const std::optional<Rect>& tablet) const {
    const ArrangementUndo& record = *undo_;
    std::set<std::string> expected;
    for (const auto& [key, rect] : record.after) {
        // The tablet's display is left out because the screens passed in do not include it.
        // Without a tablet key, every recorded key is expected.
        if (key != record.tabletScreenKey) {
            expected.insert(key);
        }
    }
    std::set<std::string> shown;
    for (const MacScreen& screen : screens) {
        shown.insert(screen.key);
    }
    if (shown != expected) {
        return false;
    }
    // The end iterator stands for both a record without a tablet key and a key without a
    // rectangle. In either case the tablet's display must be absent now, and otherwise its bounds
    // must match exactly; unreadable bounds count as a mismatch.
    const auto tabletAfter =
        record.tabletScreenKey ? record.after.find(*record.tabletScreenKey) : record.after.end();
    if (tabletAfter != record.after.end()) {
        if (tablet != tabletAfter->second) {
            return false;
        }
    } else if (tablet) {
        return false;
    }
    for (const MacScreen& screen : screens) {
        const auto after = record.after.find(screen.key);
        const auto standing = standingAtMove_.find(screen.key);
        if (after == record.after.end() || after->second != screen.bounds ||
            standing == standingAtMove_.end() ||
            standing->second != Standing{screen.fixedReason, screen.mirrorGroup}) {
            return false;
        }
    }
    return true;
}

} // namespace orvane
