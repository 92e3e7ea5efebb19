// The real serial queue: a worker thread per queue, timers on it, abandonment of a hung worker.
// Waits here are short and bounded; exact timing is tested on the virtual runtime.

#include "Platform/runtime/ThreadSerialQueue.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Polls every millisecond and gives up once `limit` has passed. The condition is tested before the
// deadline, so one that already holds succeeds whatever the limit.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 2000ms) {
    auto deadline = SteadyClock::now() + limit;
    while (!done()) {
        if (SteadyClock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Passes no failure handler, so it suits tests whose jobs do not throw.
std::shared_ptr<SerialQueue> makeQueue(const std::string& label) {
    return makeThreadSerialQueue(label, QualityOfService::utility, nullptr);
}

TEST(ThreadSerialQueue, RunsJobsOneAtATimeInOrderOnItsNamedThread) {
    auto queue = makeQueue("com.orvane.mac.encode.pacer");
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> allOnQueue{true};
    std::string threadName;
    for (int i = 0; i < 50; ++i) {
        queue->async([&, i] {
            // fetch_add returns the count before the increment, so anything but 0 means another
            // job had entered and not yet left.
            if (running.fetch_add(1) != 0) {
                overlapped = true;
            }
            if (!queue->isCurrent()) {
                allOnQueue = false;
            }
            std::lock_guard lock(mutex);
            order.push_back(i);
            if (i == 0) {
                // Linux thread names hold at most 15 bytes plus the terminator.
                char name[16] = {};
                pthread_getname_np(pthread_self(), name, sizeof name);
                threadName = name;
            }
            running.fetch_sub(1);
        });
    }
    // The worker may still be appending, so the size is read under the mutex. Once it is 50 no job
    // writes to `order` again, and the checks below can read it without the lock.
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return order.size() == 50;
    }));
    std::vector<int> expected(50);
    for (int i = 0; i < 50; ++i) {
        expected[static_cast<std::size_t>(i)] = i;
    }
    EXPECT_EQ(order, expected);
    EXPECT_FALSE(overlapped);
    EXPECT_TRUE(allOnQueue);
    EXPECT_FALSE(queue->isCurrent());
    EXPECT_EQ(threadName, "encode.pacer");
}

// A label loses its "com.orvane.mac." prefix unless nothing would remain, and is then cut to 15
// bytes: "a.very.long.queue.label" becomes "a.very.long.que". The cut does not split a UTF-8
// character. In the last case the first accented letter after "-queue-" ends at byte 14 and the
// next would need bytes 15 and 16, so the name stops at 14.
TEST(ThreadSerialQueue, ThreadNamesFitTheKernelLimit) {
    struct Case {
        std::string label;
        std::string name;
    };
    for (const auto& c : std::vector<Case>{
             {"com.orvane.mac.capture", "capture"},
             {"com.orvane.mac.encode.watchdog", "encode.watchdog"},
             {"com.orvane.mac.sleepwake.path", "sleepwake.path"},
             {"com.orvane.mac.virtualdisplay", "virtualdisplay"},
             {"a.very.long.queue.label", "a.very.long.que"},
             {"com.orvane.mac.", "com.orvane.mac."},
             {"caf\xC3\xA9-queue-\xC3\xA9\xC3\xA9\xC3\xA9", "caf\xC3\xA9-queue-\xC3\xA9"},
         }) {
        EXPECT_EQ(threadNameForLabel(c.label), c.name) << c.label;
        EXPECT_LE(threadNameForLabel(c.label).size(), 15u);
    }
}

TEST(ThreadSerialQueue, TimerFiresRepeatedlyOnTheQueueAndStopsOnCancel) {
    auto queue = makeQueue("timer");
    std::atomic<int> fires{0};
    std::atomic<bool> onQueue{true};
    auto timer = queue->makeTimer({.firstFire = 5ms, .interval = 5ms, .leeway = 1ms}, [&] {
        if (!queue->isCurrent()) {
            onQueue = false;
        }
        ++fires;
    });
    // With fires due at about 5, 10 and 15 ms, three of them prove repetition, and the default 2 s
    // limit leaves room for a busy machine.
    ASSERT_TRUE(waitFor([&] { return fires.load() >= 3; }));
    timer->cancel();
    EXPECT_TRUE(timer->isCancelled());
    int atCancel = fires.load();
    // Six intervals long, so a timer still running would very likely raise the count.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(fires.load(), atCancel);
    EXPECT_TRUE(onQueue);
}

TEST(ThreadSerialQueue, OneShotTimerFiresOnceAndADroppedTimerNever) {
    auto queue = makeQueue("oneshot");
    std::atomic<int> once{0};
    std::atomic<int> dropped{0};
    // No interval is given, which makes this a one-shot timer. The handle is kept because dropping
    // it would cancel the timer.
    auto timer = queue->makeTimer({.firstFire = 1ms}, [&] { ++once; });
    // Timers start when made; the first fire lies far enough ahead that the handle is surely
    // dropped before it, even on a loaded machine.
    queue->makeTimer({.firstFire = 100ms, .interval = 5ms}, [&] { ++dropped; }).reset();
    ASSERT_TRUE(waitFor([&] { return once.load() == 1; }));
    // Longer than the 100 ms to the dropped timer's first fire, and long enough for a wrongly
    // repeated one-shot to show.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(once.load(), 1);
    EXPECT_EQ(dropped.load(), 0);
}

TEST(ThreadSerialQueue, AFailingJobIsReportedAndTheQueueGoesOn) {
    // Declared before the queue, so it is destroyed after it. The handler may set it once, since a
    // second set_value would throw; here a single job fails.
    std::promise<std::string> reported;
    auto queue = makeThreadSerialQueue("failing", QualityOfService::utility,
                                       [&](const std::string& what) { reported.set_value(what); });
    std::atomic<bool> next{false};
    queue->async([] { throw std::runtime_error("encoder gone"); });
    queue->async([&] { next = true; });
    auto future = reported.get_future();
    // A bounded wait, so a failure that is never reported fails the test instead of blocking in
    // get().
    ASSERT_EQ(future.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(future.get(), "job on failing failed: encoder gone");
    EXPECT_TRUE(waitFor([&] { return next.load(); }));
}

TEST(ThreadSerialQueue, DroppingAQueueWithAHungJobDoesNotWait) {
    auto queue = makeQueue("hung");
    std::atomic<bool> entered{false};
    // The worker stays in this loop after the test has returned. It touches the captured flag
    // once, before pausing, and so does not reach into a stack frame that has gone.
    queue->async([&entered] {
        entered = true;
        for (;;) {
            pause(); // stands for a call that never returns
        }
    });
    // Without this the queue could be dropped before the job starts, and no hung worker would be
    // involved.
    ASSERT_TRUE(waitFor([&] { return entered.load(); }));
    auto start = SteadyClock::now();
    queue.reset();
    EXPECT_LT(SteadyClock::now() - start, 500ms);
}

TEST(ThreadSerialQueueDeathTest, ProcessExitsWhileAQueueIsStuck) {
    // This style runs the test again in a new process instead of continuing from a bare fork,
    // which matters in a program that has started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto start = SteadyClock::now();
    EXPECT_EXIT(
        {
            auto queue = makeQueue("com.orvane.mac.encode.pacer");
            std::atomic<bool> entered{false};
            queue->async([&entered] {
                entered = true;
                for (;;) {
                    pause();
                }
            });
            while (!entered) {
                // Exiting before the job has entered its loop would not exercise an exit with a
                // stuck worker.
                std::this_thread::sleep_for(1ms);
            }
            std::exit(7); // runs static destructors and atexit handlers with the worker stuck
        },
        ::testing::ExitedWithCode(7), "");
    EXPECT_LT(SteadyClock::now() - start, 20s);
}

} // namespace
} // namespace orvane::platform
