/*
 * Supervises the streamed display: it answers screen-change notices by restarting the pipeline,
 * undoing mirroring, stopping the stream or storing changes made outside the program.
 * handleScreenChange is the hub; notices that arrive during an operation, arrangement or restart
 * are reduced to a flag and replayed when that work ends. Two baselines drive it, lastPixelSize_
 * for restarts and lastKnownState_ for outside edits, and the operation callbacks move them so
 * that the program's own changes are not mistaken for a user's. The asynchronous steps hold a weak
 * pointer and the session number taken when they began, since start and stop both advance
 * session_.
 */
#include "Orvane/display/DisplayReconfigurationCoordinator.hpp"

#include "Orvane/display/DisplayConfigurator.hpp"
#include "Orvane/display/DisplayLists.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

namespace orvane {

using platform::Clock;
using transport::WireRotation;

// Compares two readings and fills just the fields that changed, so applyTo leaves the other stored
// choices alone. A change that cannot be expressed as a choice is left unset.
OutsideEdit OutsideEdit::between(const DisplayState& before, const DisplayState& after,
                                 const std::optional<std::string>& storedAnchorKey,
                                 const std::vector<AnchorScreen>& screens) {
    OutsideEdit edit;
    if (before.mode != after.mode) {
        // Choices keep modes in landscape form; the rotation is stored on its own.
        const PixelSize points = after.mode.points;
        RealMode landscape{
            {std::max(points.width, points.height), std::min(points.width, points.height)},
            after.mode.backing};
        // The backing size turns together with the points: 800x1280 points on 1600x2560 pixels is
        // stored as 1280x800 on 2560x1600.
        if (points.width < points.height) {
            landscape.backing = {after.mode.backing.height, after.mode.backing.width};
        }
        edit.textSize = PinnedTextSize{landscape};
    }
    if (before.origin != after.origin) {
        // With the stored anchor screen absent, a new origin is not recorded, so the stored
        // position still names that screen when it returns.
        const bool anchorGone =
            storedAnchorKey &&
            std::none_of(screens.begin(), screens.end(), [&](const AnchorScreen& screen) {
                return screen.key == *storedAnchorKey;
            });
        if (!anchorGone) {
            // The rectangle must have the size the display covers on the desktop, so the sides are
            // swapped for a quarter turn.
            const bool quarterTurned = after.rotationDegrees == 90 || after.rotationDegrees == 270;
            const auto width = static_cast<double>(after.mode.points.width);
            const auto height = static_cast<double>(after.mode.points.height);
            const Rect rect{after.origin.x, after.origin.y, quarterTurned ? height : width,
                            quarterTurned ? width : height};
            const auto contacts = anchoredPositions(screens, rect);
            // The first contact wins when several screens touch the display; with no contact the
            // stored position is kept.
            if (!contacts.empty()) {
                const auto& contact = contacts.front();
                edit.position = AnchoredPosition{contact.key, contact.edge, contact.offset};
            }
        }
    }
    if (before.rotationDegrees != after.rotationDegrees) {
        switch (after.rotationDegrees) {
        case 0:
            edit.rotation = WireRotation::standard;
            break;
        case 90:
            edit.rotation = WireRotation::rotated90;
            break;
        case 180:
            edit.rotation = WireRotation::rotated180;
            break;
        case 270:
            edit.rotation = WireRotation::rotated270;
            break;
        // An angle outside the four quarter turns leaves the rotation unset.
        default:
            break;
        }
    }
    return edit;
}

void OutsideEdit::applyTo(TabletDisplayChoices& choices) const {
    if (rotation) {
        choices.rotation = *rotation;
    }
    if (textSize) {
        choices.textSize = *textSize;
    }
    if (position) {
        choices.position = *position;
    }
}

// Instances must be owned by a shared_ptr, because the observer and the tasks reach back through
// weak_from_this.
std::shared_ptr<DisplayReconfigurationCoordinator>
DisplayReconfigurationCoordinator::make(platform::Runtime& runtime,
                                        platform::DisplayServices& services,
                                        ReadDisplay readDisplay, IsActive isActive) {
    return std::make_shared<DisplayReconfigurationCoordinator>(
        Passkey{}, runtime, services, std::move(readDisplay), std::move(isActive));
}

DisplayReconfigurationCoordinator::DisplayReconfigurationCoordinator(
    Passkey, platform::Runtime& runtime, platform::DisplayServices& services,
    ReadDisplay readDisplay, IsActive isActive)
    : runtime_(runtime)
    , services_(services)
    , mirroring_(std::make_shared<SystemDisplayMirroring>(services))
    , readDisplay_(std::move(readDisplay))
    , isActive_(std::move(isActive)) {}

// The observer holds a weak pointer, so it does not keep this object alive; its registration still
// has to be taken back here.
DisplayReconfigurationCoordinator::~DisplayReconfigurationCoordinator() {
    if (observer_) {
        services_.removeScreenParametersObserver(*observer_);
    }
}

// The returned function keeps a reference to the services, which must outlive it.
DisplayReconfigurationCoordinator::ReadDisplay
DisplayReconfigurationCoordinator::systemReadDisplay(platform::DisplayServices& services) {
    return [&services](std::uint32_t displayID) {
        return DisplayConfigurator(services).readState(displayID);
    };
}

DisplayReconfigurationCoordinator::IsActive
DisplayReconfigurationCoordinator::systemIsActive(platform::DisplayServices& services) {
    return [&services](std::uint32_t displayID) {
        return displayListContains(displayID, activeDisplayList(services));
    };
}

void DisplayReconfigurationCoordinator::setMirroring(std::shared_ptr<DisplayMirroring> mirroring) {
    mirroring_ = std::move(mirroring);
}

void DisplayReconfigurationCoordinator::setRestartPipeline(RestartPipeline restartPipeline) {
    restartPipeline_ = std::move(restartPipeline);
}

void DisplayReconfigurationCoordinator::setStopPipeline(StopPipeline stopPipeline) {
    stopPipeline_ = std::move(stopPipeline);
}

// Set this before start to have the baseline read there. If it comes later, the first usable
// notice becomes the baseline and changes made before it are not recorded.
void DisplayReconfigurationCoordinator::setOutsideEdits(
    std::optional<OutsideEditRecording> outsideEdits) {
    outsideEdits_ = std::move(outsideEdits);
}

void DisplayReconfigurationCoordinator::setOnOutsideEdit(OnOutsideEdit onOutsideEdit) {
    onOutsideEdit_ = std::move(onOutsideEdit);
}

// May be called again without stop: the observer is kept, the baselines are read anew, and the new
// session number makes tasks of the earlier session drop their results.
void DisplayReconfigurationCoordinator::start(std::uint32_t displayID) {
    runtime_.assertMainThread("DisplayReconfigurationCoordinator::start");
    displayID_ = displayID;
    const auto reading = readDisplay_(displayID);
    // Without a reading the size stays empty, which equals no real size, so the first real mode
    // seen later triggers a restart.
    lastPixelSize_ = reading ? std::optional(reading->mode.backing) : std::nullopt;
    lastKnownState_ = outsideEdits_ ? readDisplay_(displayID) : std::nullopt;
    lastSwitchBack_.reset();
    restarting_ = false;
    ++session_;
    if (!observer_) {
        observer_ = services_.addScreenParametersObserver([weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->handleScreenChange();
            }
        });
    }
}

// Ends supervision and forgets held notices and open work. restarting_ is left as it is; start and
// finishStop clear it.
void DisplayReconfigurationCoordinator::stop() {
    runtime_.assertMainThread("DisplayReconfigurationCoordinator::stop");
    if (observer_) {
        services_.removeScreenParametersObserver(*observer_);
        observer_.reset();
    }
    displayID_.reset();
    lastPixelSize_.reset();
    lastKnownState_.reset();
    changedDuringRestart_ = false;
    openOperation_.reset();
    noticeHeldDuringOperation_ = false;
    arranging_ = false;
    lastSwitchBack_.reset();
    // Tasks still waiting compare this number after they resume and then leave the state alone.
    ++session_;
}

bool DisplayReconfigurationCoordinator::isPlaceholder(PixelSize size) {
    // One side below its limit is enough to make the mode a placeholder.
    return size.width < smallestRealWidth || size.height < smallestRealHeight;
}

// The order of the tests matters: work of the program's own first, then mirroring, then a lost
// display, and last outside edits and a new size. An earlier case returns before a later one can
// act on a state that is still changing.
void DisplayReconfigurationCoordinator::handleScreenChange() {
    runtime_.assertMainThread("DisplayReconfigurationCoordinator::handleScreenChange");
    if (!displayID_) {
        return;
    }
    const std::uint32_t displayID = *displayID_;
    if (arranging_) {
        // However many notices arrive, one flag stands for them; the end of the arrangement looks
        // at the display once.
        noticeHeldDuringOperation_ = true;
        return;
    }
    if (openOperation_) {
        const auto reading = readDisplay_(displayID);
        const auto& target = openOperation_->expected;
        // A notice showing the operation's target is its own effect: the size is taken over
        // without a restart. Anything else is held until operationDidEnd, since the display may be
        // midway.
        if (reading && reading->mode == target.mode &&
            (!target.origin || reading->origin == *target.origin)) {
            lastPixelSize_ = reading->mode.backing;
        } else {
            noticeHeldDuringOperation_ = true;
        }
        return;
    }
    if (restarting_) {
        // restart replays this once it has finished, so a size change during a restart is not
        // lost.
        changedDuringRestart_ = true;
        return;
    }
    // Tested before isActive_: a mirrored display that is not in the active list would otherwise
    // be treated as gone and its stream stopped.
    if (displayListContains(displayID, onlineDisplayList(services_)) &&
        services_.mirrorsDisplay(displayID) != 0) {
        // Being mirrored again within remirrorWindow ends the stream; another switch-back could
        // repeat without end.
        if (lastSwitchBack_ &&
            runtime_.now(Clock::continuous) - *lastSwitchBack_ < remirrorWindow) {
            stopStream("streamed display was mirrored again right after switching it back — "
                       "stopping the stream");
            return;
        }
        // Set before the task is started, so that a notice arriving in between does not start a
        // second switch-back.
        restarting_ = true;
        runtime_.startTask([weak = weak_from_this(), displayID,
                            session = session_](platform::CancellationToken token) {
            return switchBack(weak, displayID, session, token);
        });
        return;
    }
    if (!isActive_(displayID)) {
        stopStream("streamed display is gone — stopping the stream");
        return;
    }
    // Must come before the size comparison, which returns early when a display was merely moved or
    // turned and its backing size stayed the same.
    recordOutsideEdits(displayID);
    const auto reading = readDisplay_(displayID);
    if (!reading) {
        return;
    }
    const PixelSize size = reading->mode.backing;
    if (lastPixelSize_ == size) {
        return;
    }
    // lastPixelSize_ is not touched here. If the display goes from 2560x1600 to a placeholder and
    // back to 2560x1600, the sizes are equal and no restart follows.
    if (isPlaceholder(size)) {
        log_.info("display reports a placeholder %{public}s mode — waiting for its real mode",
                  size.description());
        return;
    }
    log_.info("display resized to %{public}s — restarting pipeline", size.description());
    // Stored before the restart so that further notices for the same size are ignored; restart
    // clears it again if the pipeline fails.
    lastPixelSize_ = size;
    startRestart();
}

// Compares the display with lastKnownState_, stores the difference as the connected tablet's
// choices and moves the baseline forward. A missing or placeholder reading leaves the baseline
// alone, so the next real reading is compared with the last good one.
void DisplayReconfigurationCoordinator::recordOutsideEdits(std::uint32_t displayID) {
    if (!outsideEdits_) {
        return;
    }
    const auto reading = readDisplay_(displayID);
    if (!reading || isPlaceholder(reading->mode.backing)) {
        return;
    }
    // With nothing to compare against, the first reading becomes the baseline and is not treated
    // as an edit.
    if (!lastKnownState_) {
        lastKnownState_ = reading;
        return;
    }
    const auto tablet =
        outsideEdits_->connectedTablet ? outsideEdits_->connectedTablet() : std::nullopt;
    const auto& store = outsideEdits_->store;
    // The baseline moves on even when nobody can own the change; otherwise it would be credited to
    // the next tablet that connects.
    if (!tablet || !store) {
        lastKnownState_ = reading;
        return;
    }
    std::optional<std::string> storedAnchorKey;
    if (const auto stored = store->choices(*tablet)) {
        // A position that is not anchored leaves the key empty, and between then records a new
        // origin without the missing-anchor test.
        if (const auto* anchored = std::get_if<AnchoredPosition>(&stored->position)) {
            storedAnchorKey = anchored->screen;
        }
    }
    const auto screens =
        outsideEdits_->screens ? outsideEdits_->screens(displayID) : std::vector<AnchorScreen>{};
    const auto edit = OutsideEdit::between(*lastKnownState_, *reading, storedAnchorKey, screens);
    if (edit.isEmpty()) {
        lastKnownState_ = reading;
        return;
    }
    // The root is loaded afresh for each edit and persisted when update returns true. The callback
    // below runs in either case.
    auto root = store->loadRoot();
    if (store->update(root, *tablet,
                      [&edit](TabletDisplayChoices& choices) { edit.applyTo(choices); })) {
        store->persist(root);
    }
    if (onOutsideEdit_) {
        onOutsideEdit_(*tablet);
    }
    lastKnownState_ = reading;
}

void DisplayReconfigurationCoordinator::stopStream(const std::string& reason) {
    log_.info("%{public}s", reason);
    // Keeps notices from starting other work while the stop is pending. A successful finishStop
    // clears it together with the rest of the supervision state.
    restarting_ = true;
    runtime_.startTask([weak = weak_from_this(), session = session_](platform::CancellationToken) {
        return finishStop(weak, session);
    });
}

// restarting_ is not set here but in restart itself, which refuses to run when it is already set.
void DisplayReconfigurationCoordinator::startRestart() {
    runtime_.startTask([weak = weak_from_this(),
                        session = session_](platform::CancellationToken) -> QCoro::Task<void> {
        co_await restart(weak, session);
    });
}

// Undoes mirroring, waits for the display to become usable and then restarts the pipeline. The
// object is locked in short blocks that end before each co_await, so a suspended switch-back does
// not keep it alive.
QCoro::Task<void> DisplayReconfigurationCoordinator::switchBack(Weak weak, std::uint32_t displayID,
                                                                int session,
                                                                platform::CancellationToken token) {
    bool switched = false;
    {
        auto self = weak.lock();
        if (!self || self->session_ != session) {
            co_return;
        }
        switched = self->mirroring_->switchToExtended(displayID);
        if (switched) {
            self->log_.notice(
                "streamed display %{public}u was mirrored — switched it back to extended",
                displayID);
        }
    }
    // restarting_ is still set on this path, so notices stay held until the stop is complete.
    if (!switched) {
        co_await stopAfterError(weak, session,
                                "streamed display " + std::to_string(displayID) +
                                    " is mirrored and could not be switched back to "
                                    "extended — stopping the stream");
        co_return;
    }
    const bool usable = co_await waitUntilUsable(weak, displayID, token);
    {
        auto self = weak.lock();
        // The wait can outlast a stop or start; what was learned then belongs to an earlier
        // session and is dropped.
        if (!self || self->session_ != session) {
            co_return;
        }
        // The size is recorded now so that a late notice for it does not cause a second restart.
        // The time opens the window in which another mirroring stops the stream. restarting_ has
        // to be cleared, because restart returns at once while it is set.
        if (usable) {
            const auto mode = self->services_.currentMode(displayID);
            self->lastPixelSize_ =
                mode ? std::optional(PixelSize{mode->pixelWidth, mode->pixelHeight}) : std::nullopt;
            self->lastSwitchBack_ = self->runtime_.now(Clock::continuous);
            // Notices that came during the switch-back are answered by the restart below.
            self->restarting_ = false;
            self->changedDuringRestart_ = false;
        }
    }
    if (!usable) {
        co_await stopAfterError(weak, session,
                                "streamed display " + std::to_string(displayID) +
                                    " did not come back extended — stopping the stream");
        co_return;
    }
    co_await restart(weak, session);
}

// Polls the display until it is ready, the time limit passes, the owner is gone or the token is
// cancelled; all but the first give false.
QCoro::Task<bool>
DisplayReconfigurationCoordinator::waitUntilUsable(Weak weak, std::uint32_t displayID,
                                                   platform::CancellationToken token) {
    platform::ClockTime deadline{};
    platform::Runtime* runtime = nullptr;
    if (auto self = weak.lock()) {
        // The sleep below runs with no lock on the owner, so it uses this plain pointer; the
        // runtime must outlive the task.
        runtime = &self->runtime_;
        deadline = runtime->now(Clock::continuous) + usableLimit;
    } else {
        co_return false;
    }
    while (true) {
        {
            auto self = weak.lock();
            // The deadline is tested before the display, so a display that becomes ready just as
            // time runs out still counts as unusable.
            if (!self || self->runtime_.now(Clock::continuous) >= deadline) {
                co_return false;
            }
            auto& services = self->services_;
            const auto mode = services.currentMode(displayID);
            // Each condition can hold while another does not: an active display may still be
            // mirrored or show a placeholder mode, so all are required in the same pass.
            if (displayListContains(displayID, activeDisplayList(services)) &&
                services.mirrorsDisplay(displayID) == 0 && mode &&
                mode->pixelWidth >= smallestRealWidth && mode->pixelHeight >= smallestRealHeight) {
                co_return true;
            }
        }
        try {
            co_await runtime->sleep(usablePollInterval, Clock::continuous, token);
        } catch (const platform::CancellationError&) {
            // switchBack treats a cancelled wait like a display that did not come back.
            co_return false;
        }
    }
}

// Runs the restart callback once and then settles the guard and any held notice. It returns false
// without touching anything if the session has moved on or another restart is under way.
QCoro::Task<bool> DisplayReconfigurationCoordinator::restart(Weak weak, int session) {
    RestartPipeline restartPipeline;
    {
        auto self = weak.lock();
        if (!self || self->session_ != session || self->restarting_) {
            co_return false;
        }
        self->restarting_ = true;
        // A copy is called so that the callback stays valid if the coordinator is destroyed or
        // given another one during the wait.
        restartPipeline = self->restartPipeline_;
    }
    bool result = false;
    if (restartPipeline) {
        try {
            result = co_await restartPipeline();
        } catch (...) {
            result = false;
        }
    }
    auto self = weak.lock();
    // A stop or start of the host's own while the pipeline restarted has settled supervision
    // afresh: the new display's size and guard are not this restart's to clear.
    if (!self || self->session_ != session) {
        co_return result;
    }
    if (!result) {
        self->log_.error("failed to restart encode after a resolution change");
        // An empty size equals no reading, so the next notice tries again even if the resolution
        // has not changed since.
        self->lastPixelSize_.reset();
    }
    self->restarting_ = false;
    if (self->changedDuringRestart_) {
        // Cleared before the call, because handleScreenChange may start another restart that needs
        // the flag for itself.
        self->changedDuringRestart_ = false;
        self->handleScreenChange();
    }
    co_return result;
}

QCoro::Task<void> DisplayReconfigurationCoordinator::stopAfterError(Weak weak, int session,
                                                                    std::string text) {
    if (auto self = weak.lock()) {
        self->log_.error("%{public}s", text);
    }
    co_await finishStop(weak, session);
}

// Stops the pipeline through a copy of the callback and then ends supervision if the session is
// still the same.
QCoro::Task<void> DisplayReconfigurationCoordinator::finishStop(Weak weak, int session) {
    StopPipeline stopPipeline;
    if (auto self = weak.lock()) {
        stopPipeline = self->stopPipeline_;
    } else {
        co_return;
    }
    if (stopPipeline) {
        try {
            co_await stopPipeline();
        } catch (...) {
        }
    }
    // A stop or start of the host's own while the pipeline stopped has settled supervision
    // already; ending it here would leave a newly started display unwatched.
    if (auto self = weak.lock(); self && self->session_ == session) {
        self->stop();
        // stop does not clear this flag, so it is done here after it.
        self->restarting_ = false;
    }
}

void DisplayReconfigurationCoordinator::operationWillBegin(const DisplayOperation& operation) {
    runtime_.assertMainThread("DisplayReconfigurationCoordinator::operationWillBegin");
    // A whole copy is kept: handleScreenChange compares readings with its target, and
    // operationDidEnd recognises the operation by comparing it.
    openOperation_ = operation;
    noticeHeldDuringOperation_ = false;
}

void DisplayReconfigurationCoordinator::willRestore(const DisplayState& state) {
    runtime_.assertMainThread("DisplayReconfigurationCoordinator::willRestore");
    // Makes the state being put back the baseline, so that the restore is not stored as a user's
    // edit.
    if (outsideEdits_) {
        lastKnownState_ = state;
    }
}

// Closes the operation, works out the state it should have left, and hands any difference to
// handleScreenChange as an outside change.
void DisplayReconfigurationCoordinator::operationDidEnd(const DisplayOperation& operation,
                                                        std::optional<Point> confirmedOrigin) {
    runtime_.assertMainThread("DisplayReconfigurationCoordinator::operationDidEnd");
    // An end that does not match the open operation is ignored, for instance after stop has
    // cleared it.
    if (openOperation_ != operation) {
        return;
    }
    openOperation_.reset();
    bool changed = false;
    if (displayID_) {
        if (const auto reading = readDisplay_(*displayID_)) {
            const DisplayState& previous = operation.previous.state;
            DisplayState expected = *reading;
            // A display still in its previous state is taken as it is. Otherwise the expected
            // state is built from the target: if a mode change set no origin, the previous was
            // (1920, 0) and the display reads (1920, 300), then (1920, 0) is expected and the move
            // counts as an outside edit.
            if (*reading != previous) {
                expected.mode = operation.expected.mode;
                expected.origin =
                    confirmedOrigin.value_or(operation.expected.origin.value_or(previous.origin));
                // Operations carry no target rotation, so a turn seen now is also treated as
                // coming from outside.
                expected.rotationDegrees = previous.rotationDegrees;
            }
            // Takes the expected size, not the one read, so that a differing real size still leads
            // to a restart when the notice is handled.
            lastPixelSize_ = expected.mode.backing;
            if (outsideEdits_) {
                const bool stale = operation.ticket && outsideEdits_->isCurrent &&
                                   !outsideEdits_->isCurrent(*operation.ticket);
                if (stale) {
                    // Whatever the display shows now was not the served tablet's doing.
                    lastKnownState_ = reading;
                } else {
                    lastKnownState_ = expected;
                    changed = expected != *reading;
                }
            }
        }
    }
    // A difference is followed up even if no notice was held. openOperation_ is already empty
    // here, so the call is not held back again.
    if (noticeHeldDuringOperation_ || changed) {
        noticeHeldDuringOperation_ = false;
        handleScreenChange();
    }
}

// Clearing the flag drops what was held earlier; notices from here on are held until
// arrangementDidEnd.
void DisplayReconfigurationCoordinator::arrangementWillBegin() {
    runtime_.assertMainThread("DisplayReconfigurationCoordinator::arrangementWillBegin");
    noticeHeldDuringOperation_ = false;
    arranging_ = true;
}

void DisplayReconfigurationCoordinator::arrangementDidEnd(std::optional<Point> origin) {
    runtime_.assertMainThread("DisplayReconfigurationCoordinator::arrangementDidEnd");
    if (!arranging_) {
        return;
    }
    arranging_ = false;
    bool changed = false;
    if (outsideEdits_) {
        // Just the origin is adopted as the program's own. A mode or rotation changed meanwhile
        // still differs from the baseline and is handled below; without an origin, so is a move.
        if (origin && lastKnownState_) {
            lastKnownState_->origin = *origin;
        }
        if (displayID_) {
            // Both sides are optional, so a failed reading against a known state also counts as a
            // change.
            changed = readDisplay_(*displayID_) != lastKnownState_;
        }
    }
    if (noticeHeldDuringOperation_ || changed) {
        noticeHeldDuringOperation_ = false;
        handleScreenChange();
    }
}

} // namespace orvane
