/*
 * Checks on a virtual clock that cancelling a group of sleeps ends the ones already waiting and
 * leaves the object usable for later ones. The fixture starts tasks that sleep through one shared
 * object, and each adds a line with its name, outcome and elapsed milliseconds to a shared list.
 * The test moves time by hand and compares those lines.
 */
#include "Platform/runtime/CancellableSleeps.hpp"

#include "Platform/runtime/VirtualRuntime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAre;

class CancellableSleepsTest : public ::testing::Test {
protected:
    // A task that sleeps `duration` through the object and notes how the sleep ended.
    void sleepFor(Duration duration, std::string name) {
        runtime.startTask([this, duration,
                           name = std::move(name)](CancellationToken) -> QCoro::Task<void> {
            std::string outcome = "slept";
            try {
                co_await sleeps.sleep(duration);
            } catch (const CancellationError&) {
                outcome = "cancelled";
            }
            ended.push_back(name + " " + outcome + " at " +
                            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               runtime.now(Clock::continuous) - start)
                                               .count()));
        });
        // Starting a task merely queues it. Running to idle brings it to its co_await, so the
        // sleep is under way before the test moves the clock or cancels.
        runtime.runUntilIdle();
    }

    // Must stay first: the initialisers of `start` and `sleeps` use it.
    VirtualRuntime runtime;
    ClockTime start = runtime.now(Clock::continuous);
    CancellableSleeps sleeps{runtime, Clock::continuous};
    std::vector<std::string> ended;
};

// A stop ends the waits under way at once, not the ones that come after it.
TEST_F(CancellableSleepsTest, CancelEndsTheSleepsUnderWayAndLaterOnesWaitAsUsual) {
    sleepFor(2s, "first");
    sleepFor(4s, "second");
    runtime.advance(100ms);
    sleeps.cancelAll();
    runtime.runUntilIdle();
    EXPECT_THAT(ended, UnorderedElementsAre("first cancelled at 100", "second cancelled at 100"));

    sleepFor(1s, "after");
    // The sleep began at 100 ms, so it is still pending at 1099 and ends at 1100.
    runtime.advance(999ms);
    EXPECT_EQ(ended.size(), 2U);
    runtime.advance(1ms);
    EXPECT_EQ(ended.back(), "after slept at 1100");
}

} // namespace
} // namespace orvane::platform
