/*
 * Takes the streamed display away in park() and builds it again in restore(), around one shared
 * state object that a running restore keeps alive. An epoch counter ties the two sides together:
 * cancel() and the destructor advance it, and bringBack() compares it after each wait with the
 * value restore() noted. Restores that overlap join one result through the `restoring` completion.
 */
#include "Orvane/negotiation/TerminalParking.hpp"

#include "Platform/system/Log.hpp"

namespace orvane {

namespace {

const platform::Logger& parkingLog() {
    static const platform::Logger logger{"TerminalParking"};
    return logger;
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace

TerminalParking::TerminalParking(platform::Runtime& runtime, ParkableDisplay& display,
                                 FollowDisplay followDisplay, BeginSession beginSession)
    : state_(std::make_shared<State>(State{runtime,
                                           display,
                                           std::move(followDisplay),
                                           std::move(beginSession),
                                           false,
                                           std::nullopt,
                                           0,
                                           {}})) {}

TerminalParking::~TerminalParking() {
    advanceEpoch(*state_);
}

// The count goes up before the cancel, so a wait that ends by it already finds the new epoch. The
// source is replaced because a cancelled one would cut short the next restore too.
void TerminalParking::advanceEpoch(State& state) {
    ++state.epoch;
    state.stopped.cancel();
    state.stopped = platform::CancellationSource{};
}

void TerminalParking::park() {
    state_->runtime.assertMainThread("TerminalParking::park");
    state_->followDisplay(std::nullopt);
    state_->display.remove();
    state_->isParked = true;
}

void TerminalParking::cancel() {
    state_->runtime.assertMainThread("TerminalParking::cancel");
    advanceEpoch(*state_);
    state_->isParked = false;
}

QCoro::Task<bool> TerminalParking::restore() {
    // The frame keeps its own reference: the caller may outlive this object.
    const std::shared_ptr<State> state = state_;
    state->runtime.assertMainThread("TerminalParking::restore");
    // Tested before isParked, which bringBack() clears at its start: a second caller would
    // otherwise get true while the display is still being made.
    if (state->restoring) {
        const platform::Completion<bool> running = *state->restoring;
        co_return co_await running;
    }
    if (!state->isParked) {
        co_return true;
    }
    const platform::Completion<bool> result(state->runtime);
    state->restoring = result;
    // Noted now rather than when the task starts, so that a stop in between is seen.
    const std::uint64_t epoch = state->epoch;
    const platform::CancellationToken token = state->stopped.token();
    state->runtime.startTask(
        [state, result, epoch, token](platform::CancellationToken) -> QCoro::Task<void> {
            const bool restored = co_await bringBack(state, epoch, token);
            // Cleared before the result goes out, so a caller that wakes and restores again starts
            // a new attempt instead of joining the finished one.
            state->restoring.reset();
            result.resolve(restored);
        });
    co_return co_await result;
}

QCoro::Task<bool> TerminalParking::bringBack(std::shared_ptr<State> state, std::uint64_t epoch,
                                             platform::CancellationToken token) {
    const auto checkEpoch = [&] {
        if (state->epoch != epoch) {
            throw Abandoned{};
        }
    };
    state->isParked = false;
    std::exception_ptr error;
    try {
        checkEpoch();
        state->display.create();
        const std::uint32_t displayID = co_await state->display.waitUntilSettled(token);
        // A stop may have come during the wait; without this check a session would begin after it.
        checkEpoch();
        co_await state->beginSession(displayID);
        checkEpoch();
        state->followDisplay(displayID);
        co_return true;
    } catch (const Abandoned&) {
        co_return false;
    } catch (...) {
        // A settle wait cut short by a stop lands here too; the changed epoch tells it apart.
        error = std::current_exception();
    }
    // The same epoch means a real failure: undo the work and stay parked, so that the next
    // restore() tries again. After a stop, nothing is touched.
    if (state->epoch == epoch) {
        parkingLog().error("could not restore the display after a terminal result: %{public}s",
                           describe(error));
        state->followDisplay(std::nullopt);
        state->display.remove();
        state->isParked = true;
    }
    co_return false;
}

} // namespace orvane
