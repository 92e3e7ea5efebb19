/*
 * Holds the state that the display settings show and carries the user's edits to the live tablet
 * display. reload reads the host, the screens and the stored choices into the observed values. An
 * edit goes through apply, which stores the choice first and then queues a move or a reshape for a
 * single drain task. A reshape disconnects the tablet and waits until connectedDisplayChanged sees
 * a new admission ticket or a time limit passes. Nudges and slider stops are drafts kept beside
 * this state, and reload lays a pending nudge over what it has read.
 */
#include "Orvane/ui-settings/DisplaySettingsController.hpp"

#include "Orvane/display/DisplayLists.hpp"
#include "Orvane/settings/OriginResolution.hpp"
#include "Orvane/settings/WholePoints.hpp"
#include "Orvane/ui-settings/TextSizeSliderModel.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace orvane {

namespace {

// The mode's size is taken as unrotated, so a quarter turn swaps the sides: 1280 × 800 at 90 or
// 270 degrees covers 800 × 1280.
Rect boundsOfState(const DisplayState& state) {
    double width = static_cast<double>(state.mode.points.width);
    double height = static_cast<double>(state.mode.points.height);
    if (state.rotationDegrees == 90 || state.rotationDegrees == 270) {
        std::swap(width, height);
    }
    return Rect{state.origin.x, state.origin.y, width, height};
}

std::optional<TabletPosition> firstAnchored(const std::vector<AnchorScreen>& anchors,
                                            const Rect& rect) {
    const std::vector<EdgeContact> contacts = anchoredPositions(anchors, rect);
    if (contacts.empty()) {
        return std::nullopt;
    }
    return AnchoredPosition{contacts.front().key, contacts.front().edge, contacts.front().offset};
}

// Works for any variant whose alternatives have a deviceId. The reference points into the
// operation and is valid only as long as that operation is.
const std::string& deviceOf(const auto& operation) {
    return std::visit([](const auto& op) -> const std::string& { return op.deviceId; }, operation);
}

} // namespace

// The controller has to be owned by a shared pointer, because enqueue and the callbacks take
// shared or weak pointers to it.
std::shared_ptr<DisplaySettingsController>
DisplaySettingsController::make(Collaborators collaborators) {
    return std::make_shared<DisplaySettingsController>(Passkey{}, std::move(collaborators));
}

// The default arrangement panel is built from the members, since the host and sleep in c have been
// moved from by then. Members are initialised in declaration order, so runtime_, host_ and sleep_
// must be declared before arrangement_.
DisplaySettingsController::DisplaySettingsController(Passkey, Collaborators c)
    : runtime_(c.runtime)
    , host_(std::move(c.host))
    , store_(std::move(c.store))
    , sleep_(std::move(c.sleep))
    , reader_(std::move(c.reader))
    , arrangement_(c.arrangement ? std::move(c.arrangement)
                                 : ScreenArrangementPanel::make(runtime_, host_, sleep_)) {}

std::optional<ConnectedTabletDisplay> DisplaySettingsController::liveTablet() const {
    // The host gives its record only while the connection it was admitted on is current.
    return host_->connectedTablet();
}

std::vector<AnchorScreen> DisplaySettingsController::anchorScreens() const {
    std::vector<AnchorScreen> anchors;
    for (const MacScreen& screen : screens.get()) {
        anchors.push_back(AnchorScreen{screen.key, screen.bounds, screen.displayID});
    }
    return anchors;
}

std::optional<Rect> DisplaySettingsController::boundsOf(std::uint32_t displayID) const {
    const std::optional<DisplayState> state = reader_->readState(displayID);
    if (!state) {
        return std::nullopt;
    }
    return boundsOfState(*state);
}

// A device with no stored record gets default choices, so callers need not tell the two apart.
TabletDisplayChoices DisplaySettingsController::storedChoices(const std::string& deviceId) const {
    return store_->choices(deviceId).value_or(TabletDisplayChoices{});
}

void DisplaySettingsController::reload() {
    const std::optional<std::uint32_t> displayID = host_->displayID();
    // Set before the rest because anchorScreens reads this list, and showPosition below resolves a
    // nudge against it.
    screens.set(reader_->screens(displayID));

    std::optional<ScreenFixedReason> fixed;
    if (displayID) {
        // A second reading, with no display passed, is searched for the tablet's own display to
        // learn why it may not be moved.
        for (const MacScreen& screen : reader_->screens(std::nullopt)) {
            if (screen.displayID == *displayID) {
                fixed = screen.fixedReason;
                break;
            }
        }
    }
    tabletFixedReason.set(fixed);
    arrangement_->noteScreens(screens.get(),
                              displayID ? boundsOf(*displayID) : std::optional<Rect>{});

    if (!displayID) {
        shownTablet_.reset();
        connection.set(PanelNotSharing{});
        tablet.set(std::nullopt);
    } else if (const std::optional<ConnectedTabletDisplay> live = liveTablet()) {
        // Drafts belong to one tablet. A tablet that returns while shownTablet_ still holds it
        // keeps them; another one, or the first after none was shown, starts without them.
        if (!shownTablet_ || shownTablet_->deviceId != live->deviceId) {
            forgetTabletEdits();
        }
        shownTablet_ = live;
        connection.set(
            PanelConnected{PanelTablet{live->name, live->rotationChannel,
                                       storedChoices(live->deviceId), live->applied, moveFailed_}});
        // The reader may give no state for a display the host still reports. The connection then
        // says connected while tablet is none, so code that needs bounds has to test tablet
        // itself.
        const std::optional<Rect> bounds = boundsOf(*displayID);
        tablet.set(bounds
                       ? std::optional<LayoutTablet>(LayoutTablet{*bounds, live->applied.rotation})
                       : std::nullopt);
    } else if (!awaitedTicket_) {
        shownTablet_.reset();
        connection.set(PanelNoTablet{});
        tablet.set(std::nullopt);
    }
    // While a re-admission is awaited the window keeps showing the tablet.

    if (nudged_) {
        // The values above put the tablet back at its live place, so a nudge not yet dropped is
        // laid over it again.
        showPosition(*nudged_);
    }
}

// Clearing confirmedPosition_ makes the next apply read the starting position from the store,
// instead of rolling this tablet back to another one's place.
void DisplaySettingsController::forgetTabletEdits() {
    nudged_.reset();
    sliderStop.set(std::nullopt);
    moveFailed_ = false;
    confirmedPosition_.reset();
}

// The flag is derived from these two fields, so it has to be refreshed after either of them is set
// or cleared.
void DisplaySettingsController::noteBusy() {
    busy.set(drain_.has_value() || awaitedTicket_.has_value());
}

// Changes the shown origin and keeps size and rotation. A position that cannot be resolved against
// the present screens leaves the picture as it is.
void DisplaySettingsController::showPosition(const TabletPosition& position) {
    const std::optional<LayoutTablet> current = tablet.get();
    if (!current) {
        return;
    }
    const auto origin = resolveOrigin(position, std::llround(current->bounds.width),
                                      std::llround(current->bounds.height), anchorScreens());
    if (!origin) {
        return;
    }
    tablet.set(LayoutTablet{
        Rect{origin->origin.x, origin->origin.y, current->bounds.width, current->bounds.height},
        current->rotation});
}

std::optional<platform::TaskHandle> DisplaySettingsController::apply(const PanelChange& change) {
    if (!shownTablet_) {
        return std::nullopt;
    }
    const std::string deviceId = shownTablet_->deviceId;
    // Remembers, before the store is changed, the position to return to if the move fails. During
    // a drain it is kept: with A stored and edits to B and then C, a failure of both must lead
    // back to A, not to B, which never took effect.
    if (!drain_ || !confirmedPosition_) {
        confirmedPosition_ = storedChoices(deviceId).position;
    }
    nlohmann::json root = store_->loadRoot();
    const TabletChoicesUpdating::Change write = [&change](TabletDisplayChoices& choices) {
        applyChange(change, choices);
    };
    if (store_->update(root, deviceId, write)) {
        // A failed write is logged by the store; the live display is changed all the same.
        store_->persist(root);
    }
    // Shows the new choice at once; the next reload comes only after the queued operation has run.
    // The applied settings stay as they were, since nothing has reached the display yet.
    if (const PanelTablet* shown = connectedTabletOf(connection.get())) {
        PanelTablet rebuilt = *shown;
        rebuilt.choices = storedChoices(deviceId);
        rebuilt.moveFailed = moveFailed_;
        connection.set(PanelConnected{std::move(rebuilt)});
    }
    // A position can be changed on the running display. Other choices take effect through a new
    // admission, so they queue a reshape.
    if (const auto* position = std::get_if<PositionChange>(&change)) {
        return enqueue(MoveOperation{deviceId, position->position});
    }
    return enqueue(ReshapeOperation{deviceId});
}

// At most one operation waits behind the running one. Two moves for the same tablet leave the
// later, a reshape absorbs a move in either order, and an operation for another device replaces
// what was waiting.
std::optional<platform::TaskHandle> DisplaySettingsController::enqueue(PanelOperation operation) {
    if (!waiting_ || deviceOf(*waiting_) != deviceOf(operation)) {
        waiting_ = std::move(operation);
    } else if (std::holds_alternative<ReshapeOperation>(*waiting_) ||
               std::holds_alternative<ReshapeOperation>(operation)) {
        // The stored position is applied at re-admission anyway.
        waiting_ = ReshapeOperation{deviceOf(operation)};
    } else {
        waiting_ = std::move(operation);
    }
    if (!drain_) {
        std::shared_ptr<DisplaySettingsController> self = shared_from_this();
        // The drain owns the controller until the queue is empty. runDrain takes the pointer by
        // value, which keeps it in the coroutine's own frame and independent of the lambda's
        // lifetime.
        drain_ = runtime_.startTask([self](platform::CancellationToken) { return runDrain(self); });
        noteBusy();
    }
    // The handle stands for the whole drain, not for this edit; an edit made while it runs gets
    // the same handle.
    return drain_;
}

QCoro::Task<void>
DisplaySettingsController::runDrain(std::shared_ptr<DisplaySettingsController> self) {
    while (self->waiting_) {
        // Copied out and cleared before the await, so an edit arriving meanwhile can fill the slot
        // and is taken up by the next round.
        const PanelOperation operation = *self->waiting_;
        self->waiting_.reset();
        if (const auto* move = std::get_if<MoveOperation>(&operation)) {
            co_await self->runMove(*move);
        } else {
            co_await self->runReshape(std::get<ReshapeOperation>(operation));
        }
        // Runs even when the operation gave up early, so the shown state follows the live one and
        // picks up moveFailed_.
        self->reload();
    }
    // No await lies between the last test of waiting_ and this reset. An edit on the same thread
    // therefore either joins this drain or starts a new one, and is not left waiting.
    self->drain_.reset();
    self->noteBusy();
}

QCoro::Task<void> DisplaySettingsController::runMove(MoveOperation operation) {
    const auto live = liveTablet();
    if (!live || live->deviceId != operation.deviceId) {
        co_return;
    }
    const std::optional<TabletPosition> taken =
        co_await host_->moveTabletDisplay(operation.position);
    // The tablet may have gone or been replaced during the await. Its result must not then mark
    // the next tablet's move as failed or change the confirmed position.
    const auto after = liveTablet();
    if (!after || after->deviceId != operation.deviceId) {
        co_return;
    }
    moveFailed_ = !taken.has_value();
    if (taken) {
        // Keeps the position the host reports, not the one requested, as the place a later failure
        // returns to.
        confirmedPosition_ = taken;
        co_return;
    }
    // Roll the stored position back unless a later edit has replaced it.
    const std::optional<TabletDisplayChoices> stored = store_->choices(operation.deviceId);
    if (stored && stored->position == operation.position && confirmedPosition_) {
        // Loaded afresh, because other choices may have been stored during the await and an older
        // copy would overwrite them.
        nlohmann::json root = store_->loadRoot();
        const TabletPosition confirmed = *confirmedPosition_;
        const TabletChoicesUpdating::Change rollBack = [confirmed](TabletDisplayChoices& choices) {
            choices.position = confirmed;
        };
        if (store_->update(root, operation.deviceId, rollBack)) {
            store_->persist(root);
        }
    }
}

QCoro::Task<void> DisplaySettingsController::runReshape(ReshapeOperation operation) {
    const auto live = liveTablet();
    if (!live || live->deviceId != operation.deviceId) {
        co_return;
    }
    // The new admission applies the stored position, so an earlier failed move no longer says
    // anything about the tablet's place.
    moveFailed_ = false;
    const auto stillLive = liveTablet();
    if (!stillLive) {
        co_return;
    }
    // Read before disconnecting, while the host still has the record; a different ticket is later
    // the sign of a new admission.
    const AdmissionTicket ticket = stillLive->ticket;
    const bool disconnected = co_await host_->disconnectTablet();
    if (disconnected) {
        co_await waitForReadmission(ticket);
    }
}

QCoro::Task<void> DisplaySettingsController::waitForReadmission(AdmissionTicket after) {
    // The tablet may already be back by the time the disconnect returns. Its change notice would
    // then be past, and waiting for it would last until the time limit.
    if (const auto live = liveTablet(); live && live->ticket != after) {
        co_return;
    }
    awaitedTicket_ = after;
    noteBusy();
    const platform::Completion<void> resumed(runtime_);
    readmission_ = resumed;
    // The timeout task holds the controller weakly and has its own copy of the sleep, so a pending
    // timeout does not keep the controller alive.
    const std::weak_ptr<DisplaySettingsController> weak = weak_from_this();
    const Sleep sleep = sleep_;
    const platform::TaskHandle timeout =
        runtime_.startTask([weak, sleep](platform::CancellationToken token) -> QCoro::Task<void> {
            try {
                co_await sleep(std::chrono::duration_cast<platform::Duration>(readmissionWait),
                               token);
            } catch (...) {
                // A sleep that ends by an exception, as on cancellation, must not resume the
                // waiter.
                co_return;
            }
            if (auto self = weak.lock()) {
                self->resumeReadmissionWaiter();
            }
        });
    co_await resumed;
    // Whichever event ended the wait, this timer has to stop, or it could cut short the wait of a
    // later reshape.
    timeout.cancel();
}

// True also when the host has no display any more, so that the wait ends there and does not run to
// its time limit.
bool DisplaySettingsController::isReadmitted(AdmissionTicket after) const {
    if (!host_->displayID()) {
        return true;
    }
    const auto live = liveTablet();
    return live && live->ticket != after;
}

void DisplaySettingsController::resumeReadmissionWaiter() {
    awaitedTicket_.reset();
    noteBusy();
    if (readmission_) {
        const platform::Completion<void> resumed = *readmission_;
        // Emptied before resolving: a second call, from the timeout or a change notice, finds
        // nothing to resolve, and a waiter resumed at once can set up a new wait.
        readmission_.reset();
        resumed.resolve();
    }
}

void DisplaySettingsController::connectedDisplayChanged() {
    // Comes before the reload because a set awaitedTicket_ makes reload keep the old tablet on
    // show when none is live.
    if (awaitedTicket_ && isReadmitted(*awaitedTicket_)) {
        resumeReadmissionWaiter();
    }
    reload();
}

void DisplaySettingsController::outsideEdit() {
    arrangement_->dropUndoOffer();
    reload();
}

std::optional<platform::TaskHandle> DisplaySettingsController::commitSliderStop() {
    const std::optional<int> stop = sliderStop.get();
    // Without a connected tablet the method returns before clearing the draft, so the slider keeps
    // its stop.
    if (!stop || !connectedTabletOf(connection.get())) {
        return std::nullopt;
    }
    sliderStop.set(std::nullopt);
    // Brings a stop outside the table to its nearest end: −1 becomes 0, and a stop past the last
    // knob becomes the last one.
    const int index =
        std::clamp(*stop, 0, static_cast<int>(TextSizeSliderModel::knobStops.size()) - 1);
    return apply(TextSizeChange{
        ScaledTextSize{TextSizeSliderModel::knobStops[static_cast<std::size_t>(index)]}});
}

// Snaps the dragged rectangle to a screen edge first, then tries to align it along that edge
// within reach; without an alignment the plain snapped place stands. It changes no state, so it
// can be asked repeatedly during a drag, and dropTablet lands on the same answer.
std::optional<SnapLanding> DisplaySettingsController::landing(Point origin, double reach) const {
    const std::optional<LayoutTablet> current = tablet.get();
    if (!current) {
        return std::nullopt;
    }
    const std::vector<AnchorScreen> anchors = anchorScreens();
    const Rect dragged{origin.x, origin.y, current->bounds.width, current->bounds.height};
    const std::optional<SnappedPlace> place = EdgeSnapping::snap(anchors, {}, dragged);
    if (!place) {
        return std::nullopt;
    }
    if (auto aligned =
            EdgeSnapping::align(*place, anchors, {}, dragged.width, dragged.height, reach)) {
        return aligned;
    }
    return SnapLanding{*place, std::nullopt};
}

std::optional<platform::TaskHandle> DisplaySettingsController::dropTablet(Point origin,
                                                                          double reach) {
    const std::optional<LayoutTablet> current = tablet.get();
    if (!current || tabletFixedReason.get()) {
        return std::nullopt;
    }
    const std::optional<SnapLanding> landed = landing(origin, reach);
    if (!landed) {
        return std::nullopt;
    }
    // A drop replaces a pending nudge. Left in place, the nudge would be drawn over the dropped
    // position by the next reload.
    nudged_.reset();
    // Shows the landing at once, before the host has moved the display; the reload after the
    // operation puts the real place here.
    tablet.set(LayoutTablet{Rect{landed->place.origin.x, landed->place.origin.y,
                                 current->bounds.width, current->bounds.height},
                            current->rotation});
    return apply(PositionChange{landed->place.position});
}

std::optional<TabletPosition> DisplaySettingsController::currentPosition() const {
    const std::optional<LayoutTablet> current = tablet.get();
    if (!current) {
        return std::nullopt;
    }
    // A pending nudge wins over the bounds, so repeated nudges add up exactly and do not go
    // through an origin and back.
    if (nudged_) {
        return nudged_;
    }
    return firstAnchored(anchorScreens(), current->bounds).value_or(FreshPosition{});
}

// Moves the draft and the picture, but neither stores the position nor asks the host to move the
// display. A tablet that touches no screen has no anchored position and stays put.
void DisplaySettingsController::nudge(std::int64_t delta) {
    if (tabletFixedReason.get()) {
        return;
    }
    const std::optional<TabletPosition> position = currentPosition();
    const auto* anchored = position ? std::get_if<AnchoredPosition>(&*position) : nullptr;
    if (!anchored) {
        return;
    }
    AnchoredPosition moved = *anchored;
    moved.offset = nudgedOffset(*anchored, delta);
    nudged_ = moved;
    showPosition(moved);
}

std::int64_t DisplaySettingsController::nudgedOffset(const AnchoredPosition& position,
                                                     std::int64_t delta) const {
    std::int64_t wanted = 0;
    if (__builtin_add_overflow(position.offset, delta, &wanted)) {
        return position.offset; // a stored offset at the end of the range goes no further
    }
    const std::optional<LayoutTablet> current = tablet.get();
    const std::vector<AnchorScreen> anchors = anchorScreens();
    const auto anchor = std::find_if(anchors.begin(), anchors.end(), [&](const AnchorScreen& s) {
        return s.key == position.screen;
    });
    // With no tablet shown or no such screen there is no edge to measure, so the offset is not
    // limited.
    if (!current || anchor == anchors.end()) {
        return wanted;
    }
    // A nudge stops where the tablet would share less of the edge than a drop may leave it; a
    // place already past that (arranged outside the application) is not pulled back.
    const bool alongX = position.edge == ScreenEdge::top || position.edge == ScreenEdge::bottom;
    const auto length = wholePoints(alongX ? current->bounds.width : current->bounds.height);
    const auto start = wholePoints(alongX ? anchor->bounds.minX() : anchor->bounds.minY());
    const auto end = wholePoints(alongX ? anchor->bounds.maxX() : anchor->bounds.maxY());
    const auto contact = EdgeSnapping::minimumContact(length, end - start);
    // Offsets count from the start of the screen's edge. For a tablet side of 800, an edge of 1920
    // and a contact of 100, they run from −700 to 1820.
    const std::int64_t lowest = contact - length;
    const std::int64_t highest = end - start - contact;
    // With a highest offset of 1820, a nudge of 50 from 1810 stops at 1820. From 1900 it stays at
    // 1900, while a nudge of −10 from there gives 1890, so the way back is open.
    if (delta > 0 && wanted > highest) {
        return std::max(position.offset, highest);
    }
    if (delta < 0 && wanted < lowest) {
        return std::min(position.offset, lowest);
    }
    return wanted;
}

ArrangementSituation DisplaySettingsController::arrangementSituation() const {
    ArrangementSituation situation;
    situation.screens = screens.get();
    const bool fixed = tabletFixedReason.get().has_value();
    const PanelTablet* shown = connectedTabletOf(connection.get());
    // Uses the shown bounds, including a nudge. A tablet that may not move is an obstacle for the
    // screens; otherwise it follows them by its stored position.
    if (shown && tablet.get()) {
        const Rect bounds = tablet.get()->bounds;
        situation.tablet = fixed
                               ? TabletNeighbour{ObstacleTablet{bounds}}
                               : TabletNeighbour{FollowingTablet{bounds, shown->choices.position}};
    } else if (const auto displayID = host_->displayID()) {
        // The display can exist without a tablet on show. It still takes up room, but has no
        // stored choice to follow, so a fresh position stands in.
        if (const auto bounds = boundsOf(*displayID)) {
            situation.tablet = fixed ? TabletNeighbour{ObstacleTablet{*bounds}}
                                     : TabletNeighbour{FollowingTablet{*bounds, FreshPosition{}}};
        }
    }
    if (shownTablet_) {
        situation.ticket = shownTablet_->ticket;
    }
    situation.isBusy = drain_.has_value() || awaitedTicket_.has_value();
    return situation;
}

// Returns a copy with the previewed screen moved, leaving the observed list at the real places
// that planning and anchoring use.
std::vector<MacScreen> DisplaySettingsController::drawnScreens() const {
    std::vector<MacScreen> drawn = screens.get();
    if (const auto& preview = arrangement_->preview.get()) {
        for (MacScreen& screen : drawn) {
            if (screen.key == preview->screenKey) {
                screen.bounds.x = preview->screenOrigin.x;
                screen.bounds.y = preview->screenOrigin.y;
            }
        }
    }
    return drawn;
}

std::optional<LayoutTablet> DisplaySettingsController::drawnTablet() const {
    std::optional<LayoutTablet> drawn = tablet.get();
    const auto& preview = arrangement_->preview.get();
    // A preview may move a screen without moving the tablet; the tablet then keeps its own origin.
    if (drawn && preview && preview->tabletOrigin) {
        drawn->bounds.x = preview->tabletOrigin->x;
        drawn->bounds.y = preview->tabletOrigin->y;
    }
    return drawn;
}

std::optional<std::string> DisplaySettingsController::screenKey(std::uint32_t displayID) const {
    for (const MacScreen& screen : screens.get()) {
        if (screen.displayID == displayID) {
            return screen.key;
        }
    }
    return std::nullopt;
}

// Only plans the drop, in the same situation commitScreenNudge passes for a real one; an unknown
// display gives none.
std::optional<ScreenDropPlan> DisplaySettingsController::previewScreenDrag(std::uint32_t displayID,
                                                                           Point origin,
                                                                           double reach) const {
    const std::optional<std::string> key = screenKey(displayID);
    if (!key) {
        return std::nullopt;
    }
    return arrangement_->planDrop(ScreenDrop{*key, origin, reach}, arrangementSituation());
}

void DisplaySettingsController::nudgeScreen(std::uint32_t displayID, NudgeDirection direction,
                                            std::int64_t step) {
    const std::optional<std::string> key = screenKey(displayID);
    if (!key) {
        return;
    }
    const ArrangementSituation situation = arrangementSituation();
    const std::optional<TabletPosition> position = arrangement_->screenPosition(*key, situation);
    const auto* anchored = position ? std::get_if<AnchoredPosition>(&*position) : nullptr;
    if (!anchored) {
        return;
    }
    // A screen attached to a left or right edge can slide only up and down, and one at a top or
    // bottom edge only sideways. Other directions are ignored because they would pull it off the
    // edge.
    const bool alongSide =
        anchored->edge == ScreenEdge::left || anchored->edge == ScreenEdge::right;
    const bool vertical = direction == NudgeDirection::up || direction == NudgeDirection::down;
    if (alongSide != vertical) {
        return;
    }
    // Coordinates grow downwards and to the right, so up and left take a negative step.
    const bool backwards = direction == NudgeDirection::up || direction == NudgeDirection::left;
    arrangement_->nudgeScreen(*key, backwards ? -step : step, situation);
}

// Holds the controller weakly, so a completion that arrives after it is gone does nothing.
std::function<void()> DisplaySettingsController::reloadingCompletion() {
    return [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->reload();
        }
    };
}

std::optional<platform::TaskHandle> DisplaySettingsController::commitScreenNudge() {
    const std::optional<ScreenPreview> preview = arrangement_->preview.get();
    // A preview alone may come from a drag in progress; the nudged key shows that it is a nudge to
    // be committed.
    if (!arrangement_->nudgedScreenKey() || !preview) {
        return std::nullopt;
    }
    return arrangement_->dropScreen(ScreenDrop{preview->screenKey, preview->screenOrigin, 0},
                                    arrangementSituation(), reloadingCompletion());
}

// The edge names the side of the neighbouring screen that rect is attached to, so the line lies on
// the opposite side of rect. For the right edge and a rectangle at (1920, 0) of 1280 × 800, it
// runs from (1920, 0) to (1920, 800).
std::pair<Point, Point> DisplaySettingsController::contactLine(ScreenEdge edge, const Rect& rect) {
    switch (edge) {
    case ScreenEdge::top:
        return {Point{rect.minX(), rect.maxY()}, Point{rect.maxX(), rect.maxY()}};
    case ScreenEdge::right:
        return {Point{rect.minX(), rect.minY()}, Point{rect.minX(), rect.maxY()}};
    case ScreenEdge::bottom:
        return {Point{rect.minX(), rect.minY()}, Point{rect.maxX(), rect.minY()}};
    case ScreenEdge::left:
        return {Point{rect.maxX(), rect.minY()}, Point{rect.maxX(), rect.maxY()}};
    }
    return {};
}

} // namespace orvane
