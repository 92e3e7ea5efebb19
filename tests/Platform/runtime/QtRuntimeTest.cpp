/*
 * Runs the Qt-backed runtime against real threads and real clocks. Jobs, sleeps and background
 * results are handed to the main thread, so each test pumps the event loop until a condition holds
 * and then compares what the jobs recorded. Several tests announce a post that is still to come
 * and check that the main thread's wait for it delays nothing else. The shutdown tests give the
 * runtime an inner scope and look at what its destructor did to work still under way.
 */
#include "Platform/runtime/QtRuntime.hpp"

#include "tests/support/QtTestSupport.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;
using testsupport::runUntil;

// The application is a base class and the runtime a member, so the application is constructed
// first and destroyed last.
class QtRuntimeTest : public ::testing::Test, private testsupport::WithApplication {
protected:
    QtRuntime runtime;
};

TEST_F(QtRuntimeTest, PostRunsLaterOnTheMainThreadInOrderFromAnyThread) {
    std::vector<std::string> seen;
    runtime.post([&] { seen.push_back("a"); });
    runtime.post([&] { seen.push_back("b"); });
    EXPECT_TRUE(seen.empty()); // never inline
    bool threadJobOnMain = false;
    // Joined before the event loop runs, so "t" is queued behind "a" and "b" and the expected
    // order is fixed.
    std::thread([&] {
        runtime.post([&] {
            threadJobOnMain = runtime.isMainThread();
            seen.push_back("t");
        });
    }).join();
    ASSERT_TRUE(runUntil([&] { return seen.size() == 3; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "t"}));
    EXPECT_TRUE(threadJobOnMain);
}

// A wait the tests below must never sit out: the expected job ends it.
constexpr auto longWait = 60s;

// After "a": another thread says a post is coming and posts "b" and "c"; all three run in
// order, without sitting out the wait.
void expectAndPostTwo(QtRuntime& runtime, std::vector<std::string>& seen,
                      const QElapsedTimer& elapsed) {
    // The join puts the announcement and both posts in place before the main thread pumps its
    // events, so it meets them together with whatever was queued earlier.
    std::thread([&] {
        runtime.expectPost(longWait);
        runtime.post([&] { seen.push_back("b"); });
        runtime.post([&] { seen.push_back("c"); });
    }).join();
    ASSERT_TRUE(runUntil([&] { return seen.size() == 3; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
    // Half of the 60 s wait: sitting the wait out would exceed it, while a slow machine still has
    // plenty of room.
    EXPECT_LT(elapsed.elapsed(), 30'000);
}

TEST_F(QtRuntimeTest, JobsPostedAfterAnExpectedPostRunInTheirOrder) {
    std::vector<std::string> seen;
    QElapsedTimer elapsed;
    elapsed.start();
    runtime.post([&] { seen.push_back("a"); });
    // Queued behind the wait in one batch: the wait must not hold them up.
    expectAndPostTwo(runtime, seen, elapsed);
}

TEST_F(QtRuntimeTest, AJobPostedWhileTheMainThreadStaysAwakeRunsAtOnce) {
    // Written by a job on the main thread and read by the poster, hence atomic.
    std::atomic<bool> waiting{false};
    std::vector<std::string> seen;
    QElapsedTimer elapsed;
    elapsed.start();
    std::thread poster([&] {
        // The first job runs just before the wait, in the same batch.
        runtime.post([&] { waiting = true; });
        runtime.expectPost(longWait);
        // Holds back the expected post until the first job has run. Posting earlier could put
        // "expected" into the same batch, and the main thread would have no reason to wait.
        while (!waiting) {
            std::this_thread::yield();
        }
        runtime.post([&] { seen.push_back("expected"); });
        runtime.post([&] { seen.push_back("next"); });
    });
    ASSERT_TRUE(runUntil([&] { return seen.size() == 2; }));
    // Joined after the event loop has run, not before: the poster spins until the main thread runs
    // its first job, so an earlier join would block both threads for good.
    poster.join();
    EXPECT_EQ(seen, (std::vector<std::string>{"expected", "next"}));
    EXPECT_LT(elapsed.elapsed(), 30'000);
}

TEST_F(QtRuntimeTest, AnExpectedPostThatNeverComesLeavesTheQueueWorking) {
    // One millisecond, so that the wait ends by itself instead of being ended by a job.
    runtime.expectPost(1ms);
    QCoreApplication::processEvents(); // the wait runs out with nothing posted
    bool ran = false;
    std::thread([&] { runtime.post([&] { ran = true; }); }).join();
    ASSERT_TRUE(runUntil([&] { return ran; }));
}

// Holds this thread, and the threads it starts meanwhile, to the processor it runs on.
class OneProcessor {
public:
    OneProcessor() {
        // Zero means the calling thread, so the object has to be destroyed on the thread that made
        // it for the saved mask to go back to the right place.
        sched_getaffinity(0, sizeof before_, &before_);
        cpu_set_t one;
        CPU_ZERO(&one);
        // The processor in use at this moment becomes the whole mask. Threads started afterwards
        // inherit it, which is what puts the announcing thread on the main thread's processor.
        CPU_SET(sched_getcpu(), &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    ~OneProcessor() { sched_setaffinity(0, sizeof before_, &before_); }
    // A copy would put the saved mask back a second time, possibly while the other object is still
    // meant to hold the thread.
    OneProcessor(const OneProcessor&) = delete;
    OneProcessor& operator=(const OneProcessor&) = delete;

private:
    cpu_set_t before_{};
};

TEST_F(QtRuntimeTest, AnExpectationFromTheMainThreadsOwnProcessorDoesNotHoldItUp) {
    const OneProcessor pinned;
    std::vector<std::string> seen;
    QElapsedTimer elapsed;
    elapsed.start();
    // The announcing thread could only post once the main thread stopped waiting for it.
    std::thread([&] {
        runtime.post([&] { seen.push_back("a"); });
        runtime.expectPost(longWait);
    }).join();
    // A Qt timer is not a posted job, so its firing shows that the event loop reaches its other
    // work although an expected post is outstanding.
    bool timerFired = false;
    QTimer::singleShot(0, [&] { timerFired = true; });
    ASSERT_TRUE(runUntil([&] { return timerFired && seen.size() == 1; }));
    // "a" has already run here, so the helper's expected list still begins with it.
    expectAndPostTwo(runtime, seen, elapsed);
}

TEST_F(QtRuntimeTest, SleepsOnEveryClockEndAfterTheirDuration) {
    std::vector<std::string> seen;
    // One task per clock, with `clock` captured by value because the loop variable changes while
    // the tasks are still to run.
    for (Clock clock : {Clock::media, Clock::continuous, Clock::wall}) {
        runtime.startTask([&, clock](CancellationToken token) -> QCoro::Task<void> {
            auto start = runtime.now(clock);
            co_await runtime.sleep(20ms, clock, token);
            // Measured on the same clock the sleep used. The thread is checked in the same string,
            // so a wrong thread and an early wake-up both show up as a mismatch.
            bool waited = runtime.now(clock) - start >= 20ms;
            seen.push_back(waited && runtime.isMainThread() ? "ok" : "early or off main");
        });
    }
    ASSERT_TRUE(runUntil([&] { return seen.size() == 3; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"ok", "ok", "ok"}));
}

TEST_F(QtRuntimeTest, CancellingFromAnotherThreadWakesASleeperAtOnce) {
    std::string outcome;
    auto task = runtime.startTask([&](CancellationToken token) -> QCoro::Task<void> {
        try {
            co_await runtime.sleep(60s, Clock::continuous, token);
            outcome = "slept";
        } catch (const CancellationError&) {
            outcome = "cancelled";
        }
    });
    // Expected to time out: the 30 ms let the task start and reach its sleep, and show that it has
    // not ended by itself.
    ASSERT_FALSE(runUntil([&] { return task.isDone(); }, 30ms));
    std::thread([&] { task.cancel(); }).join();
    // One second is far below the 60 s sleep, so the task can finish in time through the
    // cancellation alone.
    ASSERT_TRUE(runUntil([&] { return task.isDone(); }, 1000ms));
    EXPECT_EQ(outcome, "cancelled");
}

TEST_F(QtRuntimeTest, BackgroundResultComesBackOnTheMainThread) {
    std::vector<std::string> seen;
    runtime.startTask([&](CancellationToken) -> QCoro::Task<void> {
        // The string is built where the work runs, while the line after the co_await records where
        // the task resumes, so the two threads are checked separately.
        auto work = [&] { return std::string(runtime.isMainThread() ? "on main" : "off main"); };
        auto value = co_await runtime.runInBackground<std::string>(QualityOfService::utility, work);
        seen.push_back(value);
        seen.push_back(runtime.isMainThread() ? "resumed on main" : "resumed off main");
    });
    ASSERT_TRUE(runUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"off main", "resumed on main"}));
}

TEST_F(QtRuntimeTest, EscapingErrorGoesToTheFailureHandler) {
    std::vector<std::string> failures;
    runtime.setFailureHandler([&](const std::string& what) { failures.push_back(what); });
    auto task = runtime.startTask([](CancellationToken) -> QCoro::Task<void> {
        throw std::runtime_error("lost connection");
        // Not reached, but it makes the lambda a coroutine. Without it the exception would leave
        // the plain call instead of being raised inside the task.
        co_return;
    });
    ASSERT_TRUE(runUntil([&] { return task.isDone(); }));
    EXPECT_EQ(failures, std::vector<std::string>{"task failed: lost connection"});
}

TEST(QtRuntimeShutdown, DestroyingTheRuntimeLetsSleepingTasksEnd) {
    testsupport::testApplication();
    // Declared outside the scope of the runtime, because the task writes to it while the runtime
    // is being destroyed.
    std::string outcome;
    {
        QtRuntime runtime;
        runtime.startTask([&](CancellationToken token) -> QCoro::Task<void> {
            outcome = "sleeping";
            try {
                co_await runtime.sleep(1h, Clock::media, token);
                outcome = "slept";
            } catch (const CancellationError&) {
                outcome = "cancelled";
            }
        });
        // The runtime must not go before the task has reached its sleep, or the test would cover a
        // task that never started sleeping.
        ASSERT_TRUE(runUntil([&] { return outcome == "sleeping"; }));
    }
    EXPECT_EQ(outcome, "cancelled");
}

TEST(QtRuntimeShutdown, BackgroundWorkThatStopsOnCancellationHandsBackItsResultFirst) {
    testsupport::testApplication();
    std::string outcome;
    {
        QtRuntime runtime;
        runtime.startTask([&](CancellationToken token) -> QCoro::Task<void> {
            // Stands for a child process waited on until the task's token ends it.
            auto work = [token] {
                // Ends the loop with "ran out" if the token is never cancelled, so a failure shows
                // as a wrong string instead of a hang.
                const auto limit = std::chrono::steady_clock::now() + 20s;
                while (!token.isCancelled() && std::chrono::steady_clock::now() < limit) {
                    std::this_thread::sleep_for(5ms);
                }
                return std::string(token.isCancelled() ? "stopped" : "ran out");
            };
            outcome = "working";
            // Assigned after the co_await resumes. Finding "stopped" below therefore shows that
            // the destructor waited for the work and let the task continue with its result.
            outcome = co_await runtime.runInBackground<std::string>(QualityOfService::utility,
                                                                    work);
        });
        ASSERT_TRUE(runUntil([&] { return outcome == "working"; }));
    }
    EXPECT_EQ(outcome, "stopped");
}

TEST(QtRuntimeShutdown, BackgroundWorkThatOutlivesTheRuntimeReachesNothingOfIt) {
    testsupport::testApplication();
    // The promise and the flag live outside the inner scope, since the work uses them after the
    // runtime has gone.
    std::promise<void> release;
    std::atomic<bool> returned{false};
    {
        QtRuntime runtime;
        // Nobody awaits it; its end still resolves a Completion made from the runtime.
        runtime.runInBackground<int>(QualityOfService::utility,
                                     [wait = release.get_future().share(), &returned] {
                                         wait.wait();
                                         returned = true;
                                         return 1;
                                     });
    }
    // Released after the destructor has returned, so the runtime had to go while the work was
    // still blocked.
    release.set_value();
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!returned && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(returned);
    std::this_thread::sleep_for(100ms); // its result is handed on after it returned
}

} // namespace
} // namespace orvane::platform
