/*
 * Exercises a runtime whose clocks stand still until a test moves them. Tasks, posts, queue jobs
 * and timers become entries with a due time: running until idle handles what is due now, and
 * advancing steps through later entries up to a target time. Most tests use the fixture, whose
 * entries append labels stamped with the media time, and compare the resulting list with exact
 * times. The tests at the end cover destroying the runtime with work outstanding and calling it
 * from inside one of its own entries.
 */
#include "Platform/runtime/VirtualRuntime.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;

// Entries capture the fixture and write to `events`, which is declared after the runtime and so is
// destroyed before it. A test should leave no entry behind that would still write a note during
// the runtime's destruction.
class VirtualRuntimeTest : public ::testing::Test {
protected:
    VirtualRuntime runtime;
    std::vector<std::string> events;

    // Media time since the runtime's start, in milliseconds.
    long long elapsedMs() const {
        // Subtracts the default start time, so the result is right for a runtime built with
        // default start times, as the fixture's is.
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   runtime.now(Clock::media) - VirtualRuntime::StartTimes{}.media)
            .count();
    }
    void note(const std::string& what) {
        events.push_back(what + "@" + std::to_string(elapsedMs()));
    }
};

TEST_F(VirtualRuntimeTest, EntriesRunByDueTimeThenInsertionOrder) {
    auto queue = runtime.makeSerialQueue("com.orvane.mac.test", QualityOfService::utility);
    // Due at 100 ms, added in this order: sleep A, timer, sleep B. Due now: post, queue job.
    runtime.startTask([this](CancellationToken token) -> QCoro::Task<void> {
        co_await runtime.sleep(100ms, Clock::media, token);
        note("sleepA");
    });
    runtime.runUntilIdle(); // starts the task: its sleep is added now
    auto timer = queue->makeTimer({.firstFire = 100ms}, [this] { note("timer"); });
    runtime.startTask([this](CancellationToken token) -> QCoro::Task<void> {
        co_await runtime.sleep(100ms, Clock::continuous, token);
        note("sleepB");
    });
    runtime.post([this] { note("post"); });
    queue->async([this] { note("queue"); });
    runtime.post([this] { note("later"); });
    runtime.runUntilIdle();
    // Main-thread posts and queue jobs share one order: the queue job runs between the two posts
    // because it was added between them.
    EXPECT_EQ(events, (std::vector<std::string>{"post@0", "queue@0", "later@0"}));

    events.clear();
    runtime.advance(99ms);
    EXPECT_TRUE(events.empty());
    runtime.advance(1ms);
    // A sleep's deadline entry resumes its task itself, so the three entries due at 100 ms
    // run in the order they were added, whatever their clock: A, the timer, then B.
    EXPECT_EQ(events, (std::vector<std::string>{"sleepA@100", "timer@100", "sleepB@100"}));
}

TEST_F(VirtualRuntimeTest, AdvanceSetsTheClocksToEachEntryThenToTheTarget) {
    auto queue = runtime.makeSerialQueue("q", QualityOfService::utility);
    auto first = queue->makeTimer({.firstFire = 30ms}, [this] {
        note("t30");
        // Added while running at 30 ms: due at 30 + 50 = 80 ms, within this advance.
        runtime.startTask([this](CancellationToken token) -> QCoro::Task<void> {
            co_await runtime.sleep(50ms, Clock::media, token);
            note("s80");
        });
    });
    auto second = queue->makeTimer({.firstFire = 70ms}, [this] { note("t70"); });
    auto start = runtime.now(Clock::continuous);
    // One call steps through 30, 70 and 80 ms. The task started at 30 ms must read its clock as
    // 30, not 200, or its sleep would end at 250 and "s80" would be missing.
    runtime.advance(200ms);
    EXPECT_EQ(events, (std::vector<std::string>{"t30@30", "t70@70", "s80@80"}));
    // The clocks go on to the target although the last entry was due at 80 ms.
    EXPECT_EQ(elapsedMs(), 200);
    EXPECT_EQ(runtime.now(Clock::continuous) - start, 200ms);
    // With no entry left the result is an empty optional, not a zero duration.
    EXPECT_FALSE(runtime.timeToNextEntry().has_value());
}

TEST_F(VirtualRuntimeTest, ThirtySecondDeadlineFiresExactlyOnTime) {
    bool fired = false;
    runtime.startTask([&](CancellationToken token) -> QCoro::Task<void> {
        co_await runtime.sleep(30s, Clock::continuous, token);
        fired = true;
    });
    // The task has not started yet, so this call also starts it, before any time passes. Its
    // deadline is therefore 30,000 ms, and 1 ms remains afterwards.
    runtime.advance(29'999ms);
    EXPECT_FALSE(fired);
    EXPECT_EQ(runtime.timeToNextEntry(), std::optional<Duration>(1ms));
    runtime.advance(1ms);
    EXPECT_TRUE(fired);
}

TEST_F(VirtualRuntimeTest, CancellingASleepingTaskWakesItAtOnceWithCancellationError) {
    std::string outcome = "running";
    auto task = runtime.startTask([&](CancellationToken token) -> QCoro::Task<void> {
        try {
            co_await runtime.sleep(10s, Clock::media, token);
            outcome = "slept";
        } catch (const CancellationError&) {
            outcome = "cancelled";
        }
    });
    // Starts the task at 0 and stops at 1 s, well inside the 10 s sleep.
    runtime.advance(1s);
    EXPECT_FALSE(task.isDone());
    task.cancel();
    runtime.runUntilIdle();
    EXPECT_EQ(outcome, "cancelled");
    EXPECT_EQ(elapsedMs(), 1000); // no clock moved to reach the wake-up
    EXPECT_TRUE(task.isDone());
    EXPECT_EQ(runtime.pendingCount(), 0u); // the sleep's deadline entry is gone
    // Moves past the old deadline of 10 s, to 21 s, to show that the cancelled sleep does not
    // resume the task a second time.
    runtime.advance(20s);
    EXPECT_EQ(outcome, "cancelled");
}

TEST_F(VirtualRuntimeTest, SleepOnACancelledTokenThrowsWithoutWaiting) {
    std::vector<std::string> seen;
    auto task = runtime.startTask([&](CancellationToken token) -> QCoro::Task<void> {
        seen.push_back(token.isCancelled() ? "cancelled at start" : "not cancelled");
        try {
            co_await runtime.sleep(5s, Clock::media, token);
        } catch (const CancellationError& error) {
            seen.push_back(error.description());
        }
    });
    task.cancel(); // before the task starts: its body still runs, with a cancelled token
    // Running to idle moves no clock, so a sleep that waited for its 5 s would leave the task
    // unfinished.
    runtime.runUntilIdle();
    EXPECT_EQ(seen, (std::vector<std::string>{"cancelled at start", "the task was cancelled"}));
    EXPECT_TRUE(task.isDone());
}

TEST_F(VirtualRuntimeTest, StartTaskAndPostNeverRunInline) {
    bool ran = false;
    runtime.startTask([&](CancellationToken) -> QCoro::Task<void> {
        ran = true;
        co_return;
    });
    runtime.post([&] { events.push_back("posted"); });
    // Checked before the runtime is given control: both callables are queued, so a caller can
    // finish its own work before either runs.
    EXPECT_FALSE(ran);
    EXPECT_TRUE(events.empty());
    runtime.runUntilIdle();
    EXPECT_TRUE(ran);
    EXPECT_EQ(events, std::vector<std::string>{"posted"});
}

TEST_F(VirtualRuntimeTest, ZeroSleepYieldsToJobsPostedBefore) {
    runtime.startTask([this](CancellationToken token) -> QCoro::Task<void> {
        runtime.post([this] { note("posted"); });
        // Even a sleep of no length goes through the queue and resumes behind the job posted just
        // before it. Returning at once would put "after sleep" first.
        co_await runtime.sleep(0s, Clock::media, token);
        note("after sleep");
    });
    runtime.runUntilIdle();
    EXPECT_EQ(events, (std::vector<std::string>{"posted@0", "after sleep@0"}));
}

TEST_F(VirtualRuntimeTest, EscapingErrorsAreReportedAndCancellationIsNot) {
    runtime.startTask([](CancellationToken) -> QCoro::Task<void> {
        throw std::runtime_error("boom");
        // Makes the lambda a coroutine, so that the exception is raised inside the task and not by
        // the call that creates it.
        co_return;
    });
    auto cancelled = runtime.startTask([this](CancellationToken token) -> QCoro::Task<void> {
        // The CancellationError is deliberately left uncaught here, so that it escapes the task.
        co_await runtime.sleep(1s, Clock::media, token);
    });
    runtime.post([] { throw std::logic_error("bad job"); });
    // Brings the third task to its sleep, so the cancellation below interrupts a wait under way.
    // It also produces both failures, in the order their entries were added.
    runtime.runUntilIdle();
    cancelled.cancel();
    runtime.runUntilIdle();
    EXPECT_EQ(runtime.failures(),
              (std::vector<std::string>{"task failed: boom", "job failed: bad job"}));
}

TEST_F(VirtualRuntimeTest, OperationsChainedOnTheirPredecessorRunOneAfterAnother) {
    // The serialized-chain pattern: each operation waits for the task before it.
    TaskHandle tail;
    auto append = [&](std::string name, Duration work) {
        // Copied before `tail` is replaced and captured by value. An operation that captured
        // `tail` by reference would find a later handle there, possibly its own, and wait for
        // itself.
        TaskHandle previous = tail;
        tail = runtime.startTask(
            [this, previous, name, work](CancellationToken token) -> QCoro::Task<void> {
                if (previous != TaskHandle{}) {
                    co_await previous.finished();
                }
                note(name + " begins");
                co_await runtime.sleep(work, Clock::media, token);
                note(name + " ends");
            });
    };
    append("first", 2s);
    append("second", 10ms);
    // "second" is started at 0 but waits for the 2 s of "first", then sleeps 10 ms, so its lines
    // are stamped 2000 and 2010.
    runtime.advance(3s);
    EXPECT_EQ(events, (std::vector<std::string>{"first begins@0", "first ends@2000",
                                                "second begins@2000", "second ends@2010"}));
}

TEST_F(VirtualRuntimeTest, TimerFiresAtFirstFireAndIntervalOnItsQueueUntilCancelled) {
    auto queue =
        runtime.makeSerialQueue("com.orvane.mac.encode.watchdog", QualityOfService::utility);
    std::vector<bool> onQueue;
    std::shared_ptr<TimerSource> timer;
    timer = queue->makeTimer({.firstFire = 250ms, .interval = 250ms, .leeway = 50ms}, [&] {
        note("tick");
        // A timer's handler counts as running on its queue and not on the main thread. The end of
        // the test checks that both answers return to normal once the entry is over.
        onQueue.push_back(queue->isCurrent() && !runtime.isMainThread());
    });
    // An entry due exactly at the target still runs, so 1 s holds four ticks, the last at 1000 ms.
    // The 50 ms leeway does not shift any of them.
    runtime.advance(1s);
    EXPECT_EQ(events, (std::vector<std::string>{"tick@250", "tick@500", "tick@750", "tick@1000"}));
    EXPECT_EQ(onQueue, (std::vector<bool>{true, true, true, true}));
    timer->cancel();
    runtime.advance(1s);
    EXPECT_EQ(events.size(), 4u);
    EXPECT_TRUE(runtime.isMainThread());
    EXPECT_FALSE(queue->isCurrent());
}

TEST_F(VirtualRuntimeTest, TimerCancelledFromItsHandlerOrDroppedFiresNoMore) {
    auto queue = runtime.makeSerialQueue("q", QualityOfService::utility);
    int fires = 0;
    // Declared before it is assigned because the handler refers to it. That works since makeTimer
    // does not call the handler inline, even with a first fire of 0 ms: the handle is set by the
    // time it runs.
    std::shared_ptr<TimerSource> selfStopping;
    selfStopping = queue->makeTimer({.firstFire = 0ms, .interval = 10ms}, [&] {
        // Fires come at 0, 10 and 20 ms; the third cancels the timer from within its own handler,
        // which must also prevent the rescheduling that would follow.
        if (++fires == 3) {
            selfStopping->cancel();
        }
    });
    int droppedFires = 0;
    auto dropped = queue->makeTimer({.firstFire = 5ms, .interval = 10ms}, [&] { ++droppedFires; });
    runtime.advance(20ms);
    EXPECT_EQ(droppedFires, 2); // at 5 and 15 ms
    // Dropping the last handle cancels the timer just as cancel() does; its next fire would have
    // been at 25 ms.
    dropped.reset();
    runtime.advance(100ms);
    EXPECT_EQ(fires, 3);
    EXPECT_EQ(droppedFires, 2);
}

TEST_F(VirtualRuntimeTest, OneShotTimerFiresOnce) {
    auto queue = runtime.makeSerialQueue("q", QualityOfService::utility);
    int fires = 0;
    // The handle has to be kept although it is not used again, since dropping it would cancel the
    // timer before 40 ms.
    auto timer = queue->makeTimer({.firstFire = 40ms}, [&] { ++fires; });
    runtime.advance(1s);
    EXPECT_EQ(fires, 1);
}

TEST_F(VirtualRuntimeTest, TimerHandlerHoldingItsOwnerWeaklyStopsWhenTheOwnerGoes) {
    // The owner holds the timer and the timer holds its handler. A strong pointer in the handler
    // would close a cycle, and the owner would never be destroyed.
    struct Owner : std::enable_shared_from_this<Owner> {
        int ticks = 0;
        std::shared_ptr<TimerSource> timer;
        void start(SerialQueue& queue) {
            // weak_from_this yields a usable pointer once a shared_ptr owns the object, so start()
            // is called after make_shared and could not be called from the constructor.
            timer = queue.makeTimer({.firstFire = 1ms, .interval = 1ms}, [weak = weak_from_this()] {
                if (auto self = weak.lock()) {
                    ++self->ticks;
                }
            });
        }
    };
    auto queue = runtime.makeSerialQueue("q", QualityOfService::utility);
    auto owner = std::make_shared<Owner>();
    owner->start(*queue);
    runtime.advance(3ms);
    EXPECT_EQ(owner->ticks, 3);
    std::weak_ptr<Owner> weak = owner;
    owner.reset(); // the owner's timer handle goes with it and cancels the timer
    EXPECT_TRUE(weak.expired());
    runtime.advance(10ms);
    // Zero pending entries shows that the timer itself is gone, not just that its handler finds no
    // owner.
    EXPECT_EQ(runtime.pendingCount(), 0u);
}

TEST_F(VirtualRuntimeTest, SystemSleepMovesContinuousAndWallClocksButNotMedia) {
    auto mediaBefore = runtime.now(Clock::media);
    auto wallBefore = runtime.wallTime();
    runtime.startTask([this](CancellationToken token) -> QCoro::Task<void> {
        co_await runtime.sleep(5s, Clock::continuous, token);
        note("continuous");
    });
    runtime.startTask([this](CancellationToken token) -> QCoro::Task<void> {
        co_await runtime.sleep(5s, Clock::media, token);
        note("media");
    });
    // Both tasks must reach their sleeps first, so that their deadlines are set from the time
    // before the system sleeps.
    runtime.runUntilIdle();
    // The continuous clock jumps an hour, past its 5 s deadline, so that task resumes at once. Its
    // note reads 0 because notes carry media time, which stood still.
    runtime.systemSleep(1h);
    EXPECT_EQ(events, std::vector<std::string>{"continuous@0"});
    EXPECT_EQ(runtime.now(Clock::media), mediaBefore);
    EXPECT_EQ(runtime.wallTime() - wallBefore, 1h);
    // The media sleep has used up none of its 5 s and still needs the whole of it.
    runtime.advance(5s);
    EXPECT_EQ(events, (std::vector<std::string>{"continuous@0", "media@5000"}));
}

TEST_F(VirtualRuntimeTest, MediaClockHelpersCutMicroseconds) {
    // 1,234,567,891 ns is 1,234,567.891 microseconds. The whole-number helper drops the fraction,
    // where rounding would give 1,234,568, while the seconds keep it.
    VirtualRuntime custom(VirtualRuntime::StartTimes{.media = 1'234'567'891ns});
    EXPECT_EQ(custom.mediaMicros(), 1'234'567u);
    EXPECT_DOUBLE_EQ(custom.mediaSeconds(), 1.234567891);
}

TEST_F(VirtualRuntimeTest, BackgroundWorkResolvesOnTheMainQueue) {
    std::vector<std::string> seen;
    runtime.startTask([&](CancellationToken) -> QCoro::Task<void> {
        auto work = [&] {
            seen.push_back(runtime.isMainThread() ? "work on main" : "work off main");
            return 42;
        };
        // The value returned off the main thread comes back as the result of the co_await, with
        // the task on the main thread again.
        int value = co_await runtime.runInBackground<int>(QualityOfService::utility, work);
        seen.push_back("got " + std::to_string(value) +
                       (runtime.isMainThread() ? " on main" : " off main"));
        try {
            // An exception thrown by the work is carried over and raised again at the co_await, so
            // the task can catch it like a local one. Being caught there, it does not count as a
            // task failure.
            auto fail = [] { throw std::runtime_error("adb failed"); };
            co_await runtime.runInBackground<void>(QualityOfService::utility, fail);
        } catch (const std::runtime_error& error) {
            seen.push_back(error.what());
        }
    });
    runtime.runUntilIdle();
    EXPECT_EQ(seen, (std::vector<std::string>{"work off main", "got 42 on main", "adb failed"}));
}

TEST_F(VirtualRuntimeTest, ResumeOnMainLeavesAQueueJob) {
    auto queue = runtime.makeSerialQueue("q", QualityOfService::userInteractive);
    std::vector<bool> mainSeen;
    queue->async([&] {
        // This lambda captures nothing and takes what it needs as parameters. The lambda object
        // dies at the end of the statement while the coroutine is still suspended; parameters are
        // kept in the coroutine's frame, captures would not be. The returned task is dropped, yet
        // the coroutine goes on to record its second value.
        [](Runtime& rt, std::vector<bool>& seen) -> QCoro::Task<void> {
            seen.push_back(rt.isMainThread());
            co_await rt.resumeOnMain();
            seen.push_back(rt.isMainThread());
        }(runtime, mainSeen);
    });
    runtime.runUntilIdle();
    EXPECT_EQ(mainSeen, (std::vector<bool>{false, true}));
}

TEST_F(VirtualRuntimeTest, CompletionWakesEveryWaiterInOrderWithTheFirstValue) {
    Completion<std::string> completion(runtime);
    std::vector<std::string> seen;
    for (std::string name : {"a", "b"}) {
        // `name` is captured by value, because the loop variable is gone when the tasks run.
        runtime.startTask([&, name](CancellationToken) -> QCoro::Task<void> {
            seen.push_back(name + " got " + co_await completion);
        });
    }
    // Brings both tasks to their wait, so that resolving has to wake them instead of finding the
    // value ready.
    runtime.runUntilIdle();
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(completion.resolve("first"));
    // The first value stays. A later resolve changes nothing and says so by returning false.
    EXPECT_FALSE(completion.resolve("second"));
    runtime.runUntilIdle();
    // Begins to wait after the completion was resolved and still receives the value, so a waiter
    // need not arrive in time.
    runtime.startTask([&](CancellationToken) -> QCoro::Task<void> {
        seen.push_back("late got " + co_await completion);
    });
    runtime.runUntilIdle();
    EXPECT_EQ(seen, (std::vector<std::string>{"a got first", "b got first", "late got first"}));
}

TEST_F(VirtualRuntimeTest, QueueJobsRunInOrderAndKeepRunningAfterTheHandleGoes) {
    auto queue = runtime.makeSerialQueue("q", QualityOfService::utility);
    for (int i = 0; i < 3; ++i) {
        queue->async([this, i] {
            note("job" + std::to_string(i) + (runtime.isMainThread() ? " on main" : " on queue"));
        });
    }
    // None of the three jobs has run yet. Dropping the handle does not discard them, unlike a
    // timer, which is cancelled along with its handle.
    queue.reset();
    runtime.runUntilIdle();
    EXPECT_EQ(events,
              (std::vector<std::string>{"job0 on queue@0", "job1 on queue@0", "job2 on queue@0"}));
}

TEST(VirtualRuntimeShutdown, DestroyingTheRuntimeCancelsSleepingTasks) {
    // Outlives the runtime, whose destructor resumes the task and lets it write its result here.
    std::string outcome;
    {
        VirtualRuntime runtime;
        runtime.startTask([&](CancellationToken token) -> QCoro::Task<void> {
            try {
                co_await runtime.sleep(1h, Clock::media, token);
                outcome = "slept";
            } catch (const CancellationError&) {
                outcome = "cancelled";
            }
            // A sleep during shutdown ends at once too.
            try {
                // Passes an empty token instead of the task's cancelled one, so this second error
                // comes from the runtime shutting down and not from the token.
                co_await runtime.sleep(1h, Clock::media, {});
            } catch (const CancellationError&) {
                outcome += ", then cancelled again";
            }
        });
        // Puts the task into its first sleep before the scope ends.
        runtime.runUntilIdle();
    }
    EXPECT_EQ(outcome, "cancelled, then cancelled again");
}

TEST(VirtualRuntimeShutdown, QueuesAndTimersOutlivingTheRuntimeDoNothing) {
    // An encoder's own thread may drop the last handle after the test's runtime has gone.
    std::shared_ptr<SerialQueue> queue;
    std::shared_ptr<TimerSource> timer;
    int ran = 0;
    {
        VirtualRuntime runtime;
        queue = runtime.makeSerialQueue("q", QualityOfService::utility);
        timer = queue->makeTimer({.firstFire = 1h}, [&] { ++ran; });
    }
    // The queue handle is still valid, but the runtime behind it is gone: the job is dropped, not
    // run and not reported by an exception.
    queue->async([&] { ++ran; });
    // Cancelling and releasing also have to work without the runtime. The timer was still an hour
    // from firing when the runtime went, so neither it nor the job has raised the count.
    timer->cancel();
    timer.reset();
    queue.reset();
    EXPECT_EQ(ran, 0);
}

TEST(VirtualRuntimeMisuse, AdvanceFromInsideAnEntryIsRefused) {
    VirtualRuntime runtime;
    // The refusal arrives as an exception inside the posted job, so it is found among the
    // runtime's failures instead of reaching this test directly.
    runtime.post([&] { runtime.advance(1s); });
    runtime.runUntilIdle();
    ASSERT_EQ(runtime.failures().size(), 1u);
    // Looks for a fragment of the message, so the rest of its wording can change.
    EXPECT_NE(runtime.failures()[0].find("outside its entries"), std::string::npos);
}

} // namespace
} // namespace orvane::platform
