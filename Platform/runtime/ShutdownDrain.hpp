#pragma once

#include <functional>

namespace orvane::platform {

// How a runtime ends: it runs the main-queue jobs that cancelled tasks and ending background
// work post, until no background job runs and nothing is queued, or it gives up.
//
// A background job posts its result before its count drops. So the count is read first and
// the queue looked at after it: once the count read was 0, whatever those jobs posted is in
// the queue and runs. Looked at the other way round, a job that posts and ends between the two
// looks would leave its post unrun (and the coroutine awaiting it never freed).
struct ShutdownDrain {
    // The background jobs running now.
    std::function<int()> running;
    // Runs the jobs queued now; false when there were none.
    std::function<bool()> runQueued;
    // Waits a little for a background job to end (or for a post).
    std::function<void()> waitForBackground;
    // True once background work has had all the time it is given.
    std::function<bool()> timeIsUp;

    // Returns the background jobs still running when it gave up, 0 when all ended. Runs the
    // queue at most `maxRounds` times.
    int run(int maxRounds) const;
};

} // namespace orvane::platform
