/*
 * Carries one display change from pausing input to a final outcome. run brackets the work with the
 * watcher's begin and end calls, perform applies the target and polls readBack until the display
 * shows it, and each failure goes through fail, which tries to restore the previous state unless
 * the ticket has gone stale. restorePrevious enters the same restore path without a run around it.
 * One Waits value is passed by reference through a whole call, so a wait cancelled in perform also
 * shortens the restore that follows.
 */
#include "Orvane/display/DisplayOperationRunner.hpp"

#include "Orvane/display/DisplayConfigurator.hpp"
#include "Platform/system/NumberText.hpp"

#include <cassert>

namespace orvane {

namespace {

// The origin as the platform will hold it: apply truncates each coordinate toward zero, so a
// fractional request reads back truncated.
Point asApplied(Point origin) {
    // For example, (-12.7, 40.2) becomes (-12, 40). When no platform origin can be formed, the
    // request is compared unchanged.
    if (const auto truncated = DisplayConfigurator::platformOrigin(origin)) {
        return {static_cast<double>(truncated->first), static_cast<double>(truncated->second)};
    }
    return origin;
}

std::string originText(std::optional<Point> origin) {
    return origin ? platform::pointText(origin->x, origin->y) : "none";
}

} // namespace

DisplayOperationRunner::DisplayOperationRunner(std::weak_ptr<DisplayOperationWatching> watcher,
                                               DisplayConfiguring& configurator,
                                               InputPausing& input, IsCurrent isCurrent,
                                               Sleep sleep, Now now, TimingRecording* timing)
    : watcher_(std::move(watcher))
    , configurator_(configurator)
    , input_(input)
    , isCurrent_(std::move(isCurrent))
    , sleep_(std::move(sleep))
    , now_(std::move(now))
    , timing_(timing) {}

void DisplayOperationRunner::record(TimingEvent event, std::optional<DisplayChange> change) {
    if (timing_ != nullptr) {
        timing_->record(event, change);
    }
}

// An operation without a ticket skips the isCurrent_ call altogether.
bool DisplayOperationRunner::stale(const DisplayOperation& operation) const {
    return operation.ticket && !isCurrent_(*operation.ticket);
}

// The operation is taken by value so that it lives in this coroutine's frame; perform and fail
// keep references to it across their suspensions.
QCoro::Task<DisplayOperationOutcome> DisplayOperationRunner::run(DisplayOperation operation) {
    // Callers serialise their operations; overlapping ones would confuse the watcher.
    assert(!running_ && "a display operation is already running");
    running_ = true;
    input_.pause();
    // The watcher must hear of the operation before perform applies anything, or the resulting
    // screen notice would look like an outside edit. It is locked anew for each call because it
    // may go away during a wait.
    if (auto watcher = watcher_.lock()) {
        watcher->operationWillBegin(operation);
    }
    record(TimingEvent::change, operation.change);
    Waits waits;
    const DisplayOperationOutcome outcome = co_await perform(operation, waits);
    std::optional<Point> confirmedOrigin;
    // An origin is reported just for operations that asked for one. It is the one read back, which
    // can differ from the request when the allowance accepted the move.
    if (const auto* confirmed = std::get_if<display_outcome::Confirmed>(&outcome);
        confirmed && operation.expected.origin) {
        confirmedOrigin = confirmed->state.origin;
    }
    if (auto watcher = watcher_.lock()) {
        watcher->operationDidEnd(operation, confirmedOrigin);
    }
    running_ = false;
    co_return outcome;
}

QCoro::Task<DisplayOperationOutcome>
DisplayOperationRunner::perform(const DisplayOperation& operation, Waits& waits) {
    const DisplayTarget& expected = operation.expected;
    // Checked before apply, so an unlisted mode leaves the display untouched and the restore in
    // fail usually finds nothing to do.
    if (!configurator_.realModes(operation.displayID).contains(expected.mode)) {
        co_return co_await fail(operation, DisplayOperationFailure::modeNotListed, waits);
    }
    if (!configurator_.apply(expected.mode, expected.origin, operation.displayID)) {
        co_return co_await fail(operation, DisplayOperationFailure::configurationRefused, waits);
    }
    // Comparing with the raw request would make a fractional origin miss its own read-back, so the
    // truncated form is used.
    const std::optional<Point> origin =
        expected.origin ? std::optional{asApplied(*expected.origin)} : std::nullopt;
    // Rotation is not compared, and the origin is ignored when the operation set none.
    const Match matches = [mode = expected.mode, origin](const DisplayState& state) {
        return state.mode == mode && (!origin || state.origin == *origin);
    };
    const auto reading = co_await readBack(
        operation.displayID, matches, operation.allowance ? &*operation.allowance : nullptr, waits);
    if (!reading) {
        co_return co_await fail(operation, DisplayOperationFailure::readBackNeverMatched, waits);
    }
    record(TimingEvent::screenChange, std::nullopt);
    // The connection may have ended during the wait. The new state then stays in place and input
    // stays paused.
    if (stale(operation)) {
        co_return display_outcome::Stale{};
    }
    // A confirmed position resumes input here; for other changes the second field tells the caller
    // that it is still paused.
    const bool isPosition = operation.change == DisplayChange::position;
    if (isPosition) {
        input_.resume();
    }
    co_return display_outcome::Confirmed{*reading, !isPosition};
}

QCoro::Task<DisplayOperationOutcome> DisplayOperationRunner::fail(const DisplayOperation& operation,
                                                                  DisplayOperationFailure failure,
                                                                  Waits& waits) {
    // This extra reading serves the log message and does not affect the outcome.
    if (failure == DisplayOperationFailure::readBackNeverMatched &&
        operation.change == DisplayChange::position) {
        const auto now = configurator_.readState(operation.displayID);
        log_.notice("move not confirmed: requested %{public}s read %{public}s",
                    originText(operation.expected.origin),
                    originText(now ? std::optional{now->origin} : std::nullopt));
    }
    // Tested before restoring, so an operation whose connection has ended does not change the
    // display again.
    if (stale(operation)) {
        co_return display_outcome::Stale{};
    }
    const bool restored = co_await restore(operation.previous, operation.displayID, waits);
    if (restored) {
        input_.resume();
        co_return display_outcome::Restored{failure};
    }
    co_return display_outcome::Unrestored{failure};
}

QCoro::Task<bool> DisplayOperationRunner::restorePrevious(PreviousDisplay previous,
                                                          std::uint32_t displayID) {
    // A wait of its own: one cancelled before it does not end it.
    Waits waits;
    co_return co_await restore(std::move(previous), displayID, waits);
}

QCoro::Task<bool> DisplayOperationRunner::restore(PreviousDisplay previous, std::uint32_t displayID,
                                                  Waits& waits) {
    DisplayState wanted = previous.state;
    wanted.origin = asApplied(wanted.origin);
    // Already back: nothing is applied and the watcher is not told of a restore.
    if (const auto now = configurator_.readState(displayID); now && *now == wanted) {
        co_return true;
    }
    // Told before apply, so that the watcher can expect this state when the screen notice arrives.
    if (auto watcher = watcher_.lock()) {
        watcher->willRestore(previous.state);
    }
    if (!configurator_.apply(previous.state.mode, previous.state.origin, displayID)) {
        co_return false;
    }
    // Stricter than the match in perform: mode, origin and rotation must agree, as the whole state
    // is compared. No allowance is given either.
    const Match isWanted = [wanted](const DisplayState& state) { return state == wanted; };
    const auto reading = co_await readBack(displayID, isWanted, nullptr, waits);
    co_return reading.has_value();
}

// Polls until a reading matches, the allowance accepts, time runs out or the wait is cancelled.
// Each pass reads before it checks the limits, so even a call entered with cancelled waits gets
// one reading.
QCoro::Task<std::optional<DisplayState>>
DisplayOperationRunner::readBack(std::uint32_t displayID, const Match& match,
                                 const MoveAllowance* allowance, Waits& waits) {
    const platform::ClockTime deadline = now_() + readBackLimit;
    std::vector<DisplayState> history;
    while (true) {
        if (const auto reading = configurator_.readState(displayID)) {
            if (match(*reading)) {
                co_return reading;
            }
            history.push_back(*reading);
            // Three readings are what accepts looks at; older ones are dropped.
            if (history.size() > 3) {
                history.erase(history.begin());
            }
            if (allowance != nullptr && allowance->accepts(history)) {
                co_return reading;
            }
        } else {
            // A failed reading breaks the run, so the three equal readings must follow one another
            // without a gap.
            history.clear();
        }
        const platform::Duration remaining = deadline - now_();
        if (remaining <= platform::Duration::zero()) {
            co_return std::nullopt;
        }
        // A test of its own: joined to the deadline's with ||, g++ 12 lost the coroutine here.
        if (waits.cancelled) {
            co_return std::nullopt;
        }
        bool slept = true;
        try {
            // The last sleep is cut to the time left: with 20 ms remaining it lasts 20 ms instead
            // of 50, and one more reading follows it.
            co_await sleep_(std::min<platform::Duration>(remaining, readBackInterval));
        } catch (const std::exception&) {
            slept = false;
        }
        if (!slept) {
            waits.cancelled = true;
            co_return std::nullopt;
        }
    }
}

} // namespace orvane
