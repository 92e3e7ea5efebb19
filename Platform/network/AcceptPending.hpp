#pragma once

#include <chrono>
#include <functional>

namespace orvane::platform {

// How long accepting rests after the system refused one (no descriptor or memory to spare).
inline constexpr std::chrono::milliseconds acceptRetryDelay{200};

// Why a round of accepts stopped.
struct AcceptStop {
    enum class Reason {
        // The round took its full share, or the listening descriptor was closed.
        batchDone,
        // Nothing is waiting to be accepted.
        drained,
        // The system has no descriptor or memory to spare: rest before accepting again.
        exhausted,
        // An error that is not a single connection's own.
        failed,
    };
    Reason reason;
    int code = 0;
};

// Accepts what waits on the non-blocking listening `descriptor` (read again after each
// connection, so that a handler closing it ends the round), handing each accepted descriptor to
// `onAccepted`. A round takes at most a fixed number of connections, so that a flood cannot hold
// the thread; errors of a single connection are skipped.
AcceptStop acceptPending(const int& descriptor, const std::function<void(int)>& onAccepted);

} // namespace orvane::platform
