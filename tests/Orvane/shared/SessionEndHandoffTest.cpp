/*
 * Checks that a session's final work runs once, whichever trigger comes first: a direct fire, the
 * end of the grace period, a failed sleep or the runtime shutting down. The sleep is passed in as
 * a function, so the tests can use virtual time or make it fail. Most tests judge the outcome by
 * the list of finishing times.
 */
#include "Orvane/shared/SessionEndHandoff.hpp"

#include "Platform/runtime/VirtualRuntime.hpp"

#include <gtest/gtest.h>
#include <stdexcept>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using platform::Clock;
using platform::Duration;

class SessionEndHandoffTest : public ::testing::Test {
protected:
    // Each run of the work adds the current time, so the length of finishedAt counts the runs and
    // its entries say when they happened.
    std::shared_ptr<SessionEndHandoff> make() {
        return SessionEndHandoff::make(
            runtime, [this] { finishedAt.push_back(runtime.now(Clock::continuous)); });
    }
    SessionEndHandoff::Sleep continuousSleep() {
        return [this](Duration duration, platform::CancellationToken token) {
            return runtime.sleep(duration, Clock::continuous, std::move(token));
        };
    }

    platform::VirtualRuntime runtime;
    std::vector<platform::ClockTime> finishedAt;
};

TEST_F(SessionEndHandoffTest, TheWorkRunsOnceAtTheFirstTrigger) {
    auto handoff = make();
    const auto start = runtime.now(Clock::continuous);
    handoff->finishAfterGrace(continuousSleep());
    runtime.advance(100ms);
    handoff->fire();
    handoff->fire();
    EXPECT_TRUE(handoff->hasFinished());
    runtime.advance(1s);
    // The second fire and the grace ending at 300 ms both come after the work has run, so the
    // single entry stays at 100 ms.
    EXPECT_EQ(finishedAt, std::vector{start + 100ms});
}

TEST_F(SessionEndHandoffTest, TheGraceFiresAfterThreeTenthsOfASecond) {
    auto handoff = make();
    const auto start = runtime.now(Clock::continuous);
    handoff->finishAfterGrace(continuousSleep());
    handoff.reset(); // the grace task keeps it
    runtime.advance(299ms);
    EXPECT_TRUE(finishedAt.empty());
    runtime.advance(1ms);
    EXPECT_EQ(finishedAt, std::vector{start + 300ms});
}

TEST_F(SessionEndHandoffTest, ASleepThatFailsFiresAtOnce) {
    auto handoff = make();
    Duration asked{};
    handoff->finishAfterGrace(
        [&](Duration duration, platform::CancellationToken) -> QCoro::Task<void> {
            asked = duration;
            throw std::runtime_error("no clock");
            // Never reached, but it makes the lambda a coroutine. Without it the exception would
            // leave the call itself and not travel through the awaited task.
            co_return;
        });
    runtime.runUntilIdle();
    EXPECT_EQ(asked, 300ms);
    EXPECT_EQ(finishedAt.size(), 1u);
}

TEST_F(SessionEndHandoffTest, ASleepCountsTheTimeTheComputerSleeps) {
    auto handoff = make();
    handoff->finishAfterGrace(continuousSleep());
    runtime.runUntilIdle();
    // The continuous clock keeps counting during system sleep, so one second here covers the 300
    // ms grace.
    runtime.systemSleep(1s);
    EXPECT_EQ(finishedAt.size(), 1u);
}

TEST_F(SessionEndHandoffTest, TheRuntimesShutdownEndsTheGraceAndFires) {
    bool fired = false;
    {
        // The inner scope destroys the runtime while the grace is still pending. No virtual time
        // has passed, so the work can have run only because of the shutdown.
        platform::VirtualRuntime shortLived;
        auto handoff = SessionEndHandoff::make(shortLived, [&] { fired = true; });
        handoff->finishAfterGrace([&](Duration duration, platform::CancellationToken token) {
            return shortLived.sleep(duration, Clock::continuous, std::move(token));
        });
        shortLived.runUntilIdle();
        EXPECT_FALSE(fired);
    }
    EXPECT_TRUE(fired);
}

} // namespace
} // namespace orvane
