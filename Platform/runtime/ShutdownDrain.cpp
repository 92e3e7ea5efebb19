/*
 * Only passes that ran jobs count towards maxRounds; passes that merely wait for background work
 * are bounded by timeIsUp() instead, so both limits matter.
 */
#include "Platform/runtime/ShutdownDrain.hpp"

namespace orvane::platform {

int ShutdownDrain::run(int maxRounds) const {
    for (int round = 0; round < maxRounds;) {
        const int stillRunning = running();
        if (runQueued()) {
            ++round;
            continue;
        }
        if (stillRunning == 0) {
            return 0;
        }
        if (timeIsUp()) {
            return stillRunning;
        }
        waitForBackground();
    }
    return running();
}

} // namespace orvane::platform
