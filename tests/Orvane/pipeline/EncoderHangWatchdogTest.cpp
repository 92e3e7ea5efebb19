// The hang watchdog on virtual time: deadlines per operation, one report, the sleep and stall
// extensions, the claim races and the process's hang budget.

#include "Orvane/pipeline/EncoderHangWatchdog.hpp"

#include "Orvane/pipeline/EncoderHangBudget.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using platform::Clock;
using platform::VirtualRuntime;

constexpr std::uint64_t ms = 1000;

class WatchdogTest : public ::testing::Test {
protected:
    WatchdogTest() { origin = runtime.mediaMicros(); }

    // The watchdog's clock is the runtime's, pushed ahead by `stallMicros` on both clocks: a
    // stall of the watchdog queue looks to it like a late tick. `hook` runs inside each reading,
    // that is between the tick's load of the word and its claim.
    std::shared_ptr<EncoderHangWatchdog> make(EncoderHangLimits limits = {}) {
        auto base = watchdogClock(runtime);
        auto queue = queues.queue();
        return EncoderHangWatchdog::make(
            queue, limits,
            [this, base] {
                if (hook) {
                    auto run = std::move(hook);
                    run();
                }
                auto instant = base();
                instant.uptimeMicros += stallMicros;
                instant.continuousMicros += stallMicros;
                return instant;
            },
            [this, queue](EncoderHangReport report) {
                EXPECT_TRUE(queue->isCurrent());
                reports.push_back(report);
                reportedAtMs.push_back((runtime.mediaMicros() - origin) / ms);
            });
    }

    // Moves virtual time to `atMs` after the start.
    void advanceTo(std::uint64_t atMs) {
        const std::uint64_t now = (runtime.mediaMicros() - origin) / ms;
        ASSERT_GE(atMs, now);
        runtime.advance(std::chrono::milliseconds(atMs - now));
    }

    VirtualRuntime runtime;
    EncoderWatchdogQueue queues{runtime};
    std::uint64_t origin = 0;
    std::uint64_t stallMicros = 0;
    std::function<void()> hook;
    std::vector<EncoderHangReport> reports;
    std::vector<std::uint64_t> reportedAtMs;
};

TEST_F(WatchdogTest, ReportsACallAtTheFirstTickPastItsDeadline) {
    struct Row {
        EncoderOperation operation;
        std::uint64_t returnsAtMs; // the call starts at 100 ms
        std::optional<std::uint64_t> reportedAtMs;
    };
    const std::vector<Row> rows{
        // 5 s for the first calls of a session.
        {EncoderOperation::firstFrame, 4'600, std::nullopt},
        {EncoderOperation::create, 4'600, std::nullopt},
        {EncoderOperation::create, 6'000, 5'250},
        {EncoderOperation::firstFrame, 6'000, 5'250},
        // 4 s for the others.
        {EncoderOperation::encode, 4'000, std::nullopt},
        {EncoderOperation::encode, 4'600, 4'250},
        {EncoderOperation::setProperty, 4'600, 4'250},
        {EncoderOperation::invalidate, 4'600, 4'250},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(encoderOperationName(row.operation)) + " returning at " +
                     std::to_string(row.returnsAtMs));
        reports.clear();
        reportedAtMs.clear();
        origin = runtime.mediaMicros();
        auto watchdog = make();
        advanceTo(100);
        watchdog->markCall(row.operation);
        advanceTo(row.returnsAtMs);
        EXPECT_EQ(watchdog->clearCall(), !row.reportedAtMs);
        if (row.reportedAtMs) {
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0].operation, row.operation);
            EXPECT_EQ(reportedAtMs[0], *row.reportedAtMs);
            EXPECT_EQ(reports[0].elapsedMicros, (*row.reportedAtMs - 100) * ms);
            EXPECT_TRUE(watchdog->hasFired());
        } else {
            EXPECT_TRUE(reports.empty());
            EXPECT_FALSE(watchdog->hasFired());
        }
    }
}

TEST_F(WatchdogTest, FiresOnceAndStopsTicking) {
    auto watchdog = make();
    watchdog->markCall(EncoderOperation::encode);
    advanceTo(4'250);
    ASSERT_EQ(reports.size(), 1u);
    // The timer is gone: nothing of the watchdog is scheduled any more.
    EXPECT_FALSE(runtime.timeToNextEntry().has_value());
    watchdog->markCall(EncoderOperation::encode);
    advanceTo(20'000);
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(WatchdogTest, AReleasedWatchdogStopsTicking) {
    auto watchdog = make();
    watchdog->markCall(EncoderOperation::encode);
    advanceTo(1'000);
    EXPECT_TRUE(runtime.timeToNextEntry().has_value());
    watchdog.reset();
    EXPECT_FALSE(runtime.timeToNextEntry().has_value());
    advanceTo(10'000);
    EXPECT_TRUE(reports.empty());
}

TEST_F(WatchdogTest, SleepWhileACallRunsGivesItOneFullLimitAfterWaking) {
    // The call began at 100 ms, before the ticks at 250 ms to 1 s; the computer sleeps for an
    // hour at 1.1 s. The first tick after waking (1.25 s) moves the deadline to 5.25 s.
    for (const bool returns : {true, false}) {
        SCOPED_TRACE(returns ? "returns in time" : "never returns");
        reports.clear();
        reportedAtMs.clear();
        origin = runtime.mediaMicros();
        auto watchdog = make();
        advanceTo(100);
        watchdog->markCall(EncoderOperation::encode);
        advanceTo(1'100);
        runtime.systemSleep(1h);
        advanceTo(5'000);
        EXPECT_TRUE(reports.empty());
        if (returns) {
            EXPECT_TRUE(watchdog->clearCall());
            advanceTo(10'000);
            EXPECT_TRUE(reports.empty());
        } else {
            advanceTo(5'200);
            EXPECT_TRUE(reports.empty());
            advanceTo(30'000);
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reportedAtMs[0], 5'250u);
            EXPECT_EQ(reports[0].elapsedMicros, 5'150 * ms);
        }
    }
}

TEST_F(WatchdogTest, AStalledTickExtendsARunningCallOnlyOnce) {
    auto watchdog = make();
    advanceTo(100);
    watchdog->markCall(EncoderOperation::encode);
    advanceTo(1'100);
    // The tick due at 1.25 s comes 1.5 s late: the deadline becomes that tick + 4 s, read on
    // the watchdog's clock (6.75 s), that is 5.25 s of the runtime.
    stallMicros = 1'500 * ms;
    advanceTo(3'100);
    // A second stall of the same call earns nothing: 6.75 s is now 3.75 s of the runtime.
    stallMicros += 1'500 * ms;
    advanceTo(3'700);
    EXPECT_TRUE(reports.empty());
    advanceTo(3'750);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].elapsedMicros, (6'750 - 100) * ms);
}

TEST_F(WatchdogTest, AStallBeforeTheCallBeganExtendsNothing) {
    auto watchdog = make();
    advanceTo(1'100);
    watchdog->markCall(EncoderOperation::encode); // after the tick at 1 s
    // The tick due at 1.25 s comes 1.5 s late, but the call had not begun by the tick before:
    // its deadline stays 5.1 s on the watchdog's clock, 3.6 s of the runtime.
    stallMicros = 1'500 * ms;
    advanceTo(3'700);
    EXPECT_TRUE(reports.empty());
    advanceTo(3'750);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].elapsedMicros, (3'750 + 1'500 - 1'100) * ms);
}

TEST_F(WatchdogTest, ACallThatReturnsBeforeTheClaimIsNotReported) {
    auto watchdog = make();
    watchdog->markCall(EncoderOperation::encode);
    advanceTo(3'900);
    // The tick at 4 s reads the expired word, then the call returns before the claim.
    hook = [&] { EXPECT_TRUE(watchdog->clearCall()); };
    advanceTo(10'000);
    EXPECT_TRUE(reports.empty());
    EXPECT_FALSE(watchdog->hasFired());
}

TEST_F(WatchdogTest, ANewCallBegunBeforeTheClaimIsWatchedAfresh) {
    auto watchdog = make();
    watchdog->markCall(EncoderOperation::encode);
    advanceTo(3'900);
    hook = [&] {
        watchdog->clearCall();
        watchdog->markCall(EncoderOperation::setProperty);
    };
    advanceTo(7'900);
    EXPECT_TRUE(reports.empty());
    // The new call began at 4 s: its own deadline is 8 s.
    advanceTo(8'000);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].operation, EncoderOperation::setProperty);
    EXPECT_EQ(reports[0].elapsedMicros, 4'000 * ms);
}

TEST_F(WatchdogTest, ClearingAfterTheClaimTellsTheCallerItWasAbandoned) {
    auto watchdog = make();
    EXPECT_FALSE(watchdog->clearCall()); // nothing marked
    watchdog->markCall(EncoderOperation::invalidate);
    advanceTo(4'250);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(watchdog->clearCall());
}

TEST_F(WatchdogTest, TheBudgetCountsEachAbandonedGenerationOnce) {
    EncoderHangBudget budget;
    std::vector<std::shared_ptr<EncoderHangWatchdog>> generations;
    for (int generation = 1; generation <= 3; ++generation) {
        auto queue = queues.queue();
        auto watchdog =
            EncoderHangWatchdog::make(queue, {}, watchdogClock(runtime),
                                      [&](EncoderHangReport) { budget.recordAbandoned(); });
        watchdog->markCall(EncoderOperation::encode);
        generations.push_back(watchdog);
        runtime.advance(10s);
        EXPECT_EQ(budget.abandoned(), static_cast<std::uint64_t>(generation));
        EXPECT_EQ(budget.requiresRestart(), generation == 3);
    }
    runtime.advance(60s);
    EXPECT_EQ(budget.abandoned(), 3u);
}

TEST_F(WatchdogTest, StoppingTheQueueStopsEveryWatchdogMadeOnIt) {
    int readings = 0;
    const auto counting = [&readings, base = watchdogClock(runtime)] {
        ++readings;
        return base();
    };
    const auto record = [this](EncoderHangReport report) { reports.push_back(report); };
    auto first = queues.makeWatchdog({}, counting, record);
    auto second = queues.makeWatchdog({}, counting, record);
    first->markCall(EncoderOperation::encode);
    second->markCall(EncoderOperation::create);
    advanceTo(1'000);
    ASSERT_GT(readings, 0);

    queues.stopAll();
    readings = 0;
    EXPECT_FALSE(runtime.timeToNextEntry().has_value());
    // One made afterwards never ticks either.
    auto late = queues.makeWatchdog({}, counting, record);
    late->markCall(EncoderOperation::encode);
    readings = 0;
    advanceTo(20'000);
    EXPECT_EQ(readings, 0);
    EXPECT_TRUE(reports.empty());
}

TEST_F(WatchdogTest, OneQueueServesEveryWatchdogOfTheRun) {
    auto first = queues.queue();
    EXPECT_EQ(first->label(), "com.orvane.mac.encode.watchdog");
    EXPECT_EQ(first->qualityOfService(), platform::QualityOfService::utility);
    EXPECT_EQ(queues.queue(), first);
}

TEST(EncoderHangJudge, ExtendsOnlyCallsThatSpanAPauseAndOnlyOnce) {
    const EncoderHangLimits limits;
    const std::uint64_t start = 10'000'000;
    const std::uint64_t word =
        EncoderHangWatchdog::word(EncoderOperation::encode, start + 4'000'000);
    auto at = [](std::uint64_t uptime, std::uint64_t slept = 0) {
        return WatchdogInstant{uptime, uptime + 50'000'000 + slept};
    };

    EncoderHangJudge judge;
    // No call: the tick is only recorded.
    EXPECT_FALSE(judge.evaluate(0, limits, at(start - 250'000)));
    EXPECT_EQ(judge.lastTick(), at(start - 250'000));
    // Ordinary ticks: gaps of a quarter second, a second exactly, and sleeps up to a second.
    EXPECT_FALSE(judge.evaluate(word, limits, at(start + 750'000)));
    EXPECT_FALSE(judge.evaluate(word, limits, at(start + 1'750'000, 1'000'000)));
    EXPECT_EQ(judge.rearmedToken(), 0u);
    // A sleep of two seconds: one full limit from this tick.
    EXPECT_FALSE(judge.evaluate(word, limits, at(start + 2'000'000, 3'000'000)));
    EXPECT_EQ(judge.rearmedToken(), word);
    EXPECT_EQ(judge.rearmedDeadlineMicros(), start + 6'000'000);
    // A stall afterwards does not extend it again.
    EXPECT_FALSE(judge.evaluate(word, limits, at(start + 5'000'000, 3'000'000)));
    EXPECT_EQ(judge.rearmedDeadlineMicros(), start + 6'000'000);
    EXPECT_TRUE(judge.evaluate(word, limits, at(start + 6'000'000, 3'000'000)));
    // A word whose operation is not one of the five is never judged expired.
    EXPECT_FALSE(judge.evaluate(start * 8 + 5, limits, at(start * 2)));
}

} // namespace
} // namespace orvane
