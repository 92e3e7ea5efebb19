#pragma once

#include "Orvane/shared/ParkableDisplay.hpp"
#include "Platform/runtime/Runtime.hpp"

#include <QCoroTask>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvane {

// Parks the streamed display after a terminal result (the tablet cannot show the stream, so the
// Mac stops extending onto it) and brings it back, with a new streaming session, when a tablet
// is admitted again. Main thread only.
class TerminalParking {
public:
    // An id: make that display the active one for input and supervise it. None: stop
    // supervising, release held input and clear the active display.
    using FollowDisplay = std::function<void(std::optional<std::uint32_t>)>;
    // Starts a streaming session on the display through the reconciler's serialized operations.
    using BeginSession = std::function<QCoro::Task<void>(std::uint32_t)>;

    // What a restore throws inside itself when streaming stopped under it. It is not a task
    // cancellation: the restore ends with false and leaves the display as the stop left it.
    class Abandoned : public std::exception {
    public:
        std::string description() const { return "the display restore was abandoned"; }
        const char* what() const noexcept override { return "the display restore was abandoned"; }
    };

    TerminalParking(platform::Runtime& runtime, ParkableDisplay& display,
                    FollowDisplay followDisplay, BeginSession beginSession);
    // A restore still under way gives up at its next check.
    ~TerminalParking();
    TerminalParking(const TerminalParking&) = delete;
    TerminalParking& operator=(const TerminalParking&) = delete;

    // After a terminal result: stop following the display and drop it.
    void park();
    // At the start of every stop of streaming: nothing stays parked, and a running restore
    // abandons its work at once, also while it waits for the display to settle.
    void cancel();
    // True when the display is there: it was not parked, or it was made again and a session
    // began on it. False when it could not be restored or the restore was abandoned. Callers
    // that come while a restore runs share its result.
    QCoro::Task<bool> restore();

    bool isParked() const { return state_->isParked; }
    bool isRestoring() const { return state_->restoring.has_value(); }

private:
    struct State {
        platform::Runtime& runtime;
        ParkableDisplay& display;
        FollowDisplay followDisplay;
        BeginSession beginSession;
        bool isParked = false;
        std::optional<platform::Completion<bool>> restoring;
        std::uint64_t epoch = 0;
        // Cancelled with every epoch, so that a stop cuts a restore's settle wait short.
        platform::CancellationSource stopped;
    };

    static QCoro::Task<bool> bringBack(std::shared_ptr<State> state, std::uint64_t epoch,
                                       platform::CancellationToken token);
    static void advanceEpoch(State& state);

    // Shared with a running restore, which may outlive this object.
    std::shared_ptr<State> state_;
};

} // namespace orvane
