#pragma once

// The adb server is a daemon that an adb run starts when none is running, and it outlives the
// run. The host stops the server its own runs started when it quits, and never one that was
// running before: the first run of the host notes whether a server answered just before it.
//
// The runner it hands out may be called on any thread; stopServerIfStarted() blocks on an adb
// run (call it after forwarding has stopped).

#include "Orvane/link/UsbForwardCoordinator.hpp"

#include <functional>
#include <memory>

namespace orvane {

class AdbServerOwnership {
public:
    // Whether an adb server answers now.
    using ServerAnswers = std::function<bool()>;

    AdbServerOwnership(AdbRunner runner, ServerAnswers serverAnswers);

    // The runner for the forwarding: `runner`, with the note taken before its first run.
    AdbRunner runner() const;
    // When no server answered before the host's first run, runs "adb kill-server" once.
    void stopServerIfStarted();

    // Whether a run of the host has happened and no server answered before the first.
    bool startedServer() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace orvane
