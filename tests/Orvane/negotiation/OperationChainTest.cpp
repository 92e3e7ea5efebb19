/*
 * Runs OperationChain on a virtual runtime and checks that queued coroutine operations execute one
 * at a time, in the order they were appended. The fixture's operations write their start and end
 * with the virtual time into events, so one list shows both order and overlap. collect() awaits an
 * entry in a task of its own and stores the value or the error text. Timed steps need advance(),
 * so results are checked after it.
 */
#include "Orvane/negotiation/OperationChain.hpp"

#include "Platform/runtime/VirtualRuntime.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using platform::CancellationToken;
using platform::Clock;
using platform::VirtualRuntime;

class OperationChainTest : public ::testing::Test {
protected:
    VirtualRuntime runtime;
    OperationChain chain{runtime};
    std::vector<std::string> events;

    long long elapsedMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   runtime.now(Clock::media) - VirtualRuntime::StartTimes{}.media)
            .count();
    }
    void note(const std::string& what) {
        events.push_back(what + "@" + std::to_string(elapsedMs()));
    }

    // An operation that notes its start, waits `wait` and notes its end.
    std::function<QCoro::Task<int>()> waiting(std::string name, platform::Duration wait,
                                              int value) {
        // Returns a function, not a task, because a QCoro task starts running as soon as it is
        // made; the start note then shows when the chain called it. The work sits in run(), whose
        // by-value arguments live in the coroutine's own frame and do not depend on this lambda's
        // captures.
        return [this, name, wait, value]() -> QCoro::Task<int> { return run(name, wait, value); };
    }
    QCoro::Task<int> run(std::string name, platform::Duration wait, int value) {
        note(name + " starts");
        co_await runtime.sleep(wait, Clock::media);
        note(name + " ends");
        co_return value;
    }

    // Awaits the entry in a task of its own and keeps what it yields.
    template <class T>
    void collect(OperationChain::Entry<T> entry, std::optional<T>& value,
                 std::optional<std::string>& error) {
        // value and error are held by reference, so the caller's variables must outlive the task.
        // A caught exception stays out of the runtime's own failures and leaves value empty.
        runtime.startTask([entry, &value, &error](CancellationToken) -> QCoro::Task<void> {
            try {
                value = co_await entry;
            } catch (const std::exception& e) {
                error = e.what();
            }
        });
    }
};

TEST_F(OperationChainTest, RunsInAppendOrderEachAfterThePreviousHasEnded) {
    std::optional<int> a, b, c;
    std::optional<std::string> errorA, errorB, errorC;
    collect(chain.append(waiting("A", 3s, 1)), a, errorA);
    collect(chain.append(waiting("B", 1s, 2)), b, errorB);
    collect(chain.append(waiting("C", 0s, 3)), c, errorC);
    EXPECT_FALSE(chain.isIdle());
    runtime.advance(10s);
    // B is shorter than A and C takes no time, so both would end before A if the operations
    // overlapped.
    EXPECT_EQ(events, (std::vector<std::string>{"A starts@0", "A ends@3000", "B starts@3000",
                                                "B ends@4000", "C starts@4000", "C ends@4000"}));
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(c, 3);
    EXPECT_TRUE(chain.isIdle());

    // An operation appended while one waits starts only when that one has ended, and sees the
    // state it left.
    int shared = 0;
    chain.append<void>([this, &shared]() -> QCoro::Task<void> {
        co_await runtime.sleep(2s, Clock::media);
        shared = 7;
    });
    // One second in, the first operation is still asleep and shared is 0. The second must wait for
    // it and so read 7.
    runtime.advance(1s);
    std::optional<int> seen;
    std::optional<std::string> error;
    collect(chain.append<int>([&shared]() -> QCoro::Task<int> { co_return shared; }), seen, error);
    runtime.advance(5s);
    EXPECT_EQ(seen, 7);
}

TEST_F(OperationChainTest, AFailingOperationFailsOnlyItsCaller) {
    std::optional<int> first, second, third;
    std::optional<std::string> firstError, secondError, thirdError;
    collect(chain.append<int>([this]() -> QCoro::Task<int> {
        co_await runtime.sleep(1s, Clock::media);
        throw std::runtime_error("the encoder refused the setup");
    }),
            first, firstError);
    // Throws before it makes its coroutine.
    collect(chain.append<int>([]() -> QCoro::Task<int> { throw std::logic_error("no display"); }),
            second, secondError);
    collect(chain.append(waiting("after", 1s, 5)), third, thirdError);
    runtime.advance(5s);
    EXPECT_EQ(firstError, "the encoder refused the setup");
    EXPECT_EQ(secondError, "no display");
    EXPECT_EQ(third, 5);
    EXPECT_EQ(thirdError, std::nullopt);
    EXPECT_TRUE(runtime.failures().empty());
}

TEST_F(OperationChainTest, AnAbandonedCallerDoesNotStopItsOperation) {
    // The caller gives up waiting (its task is cancelled) while its operation is still queued.
    std::optional<int> blocker;
    std::optional<std::string> blockerError;
    collect(chain.append(waiting("blocker", 2s, 0)), blocker, blockerError);
    bool callerResumed = false;
    auto caller = runtime.startTask([&](CancellationToken token) -> QCoro::Task<void> {
        auto entry = chain.append(waiting("abandoned", 1s, 1));
        co_await runtime.sleep(500ms, Clock::media, token);
        co_await entry;
        callerResumed = true;
    });
    // Lets the caller queue its operation before "dropped" is appended; the expected events depend
    // on that order.
    runtime.runUntilIdle();
    // An entry dropped at once.
    chain.append(waiting("dropped", 1s, 2));
    runtime.advance(100ms);
    // At 100 ms the caller is still in its 500 ms sleep and has not awaited its entry, while the
    // blocker runs until 2,000 ms. The operation thus loses its caller while queued, yet must run
    // in its turn.
    caller.cancel();
    runtime.advance(10s);
    EXPECT_FALSE(callerResumed);
    EXPECT_EQ(events, (std::vector<std::string>{"blocker starts@0", "blocker ends@2000",
                                                "abandoned starts@2000", "abandoned ends@3000",
                                                "dropped starts@3000", "dropped ends@4000"}));
    EXPECT_TRUE(chain.isIdle());
}

TEST_F(OperationChainTest, AnOperationMayAppendWithoutAwaiting) {
    std::optional<int> outer;
    std::optional<std::string> error;
    collect(chain.append<int>([this]() -> QCoro::Task<int> {
        // The entry is let go: the inner operation cannot start before this one ends, so awaiting
        // it here would block both. It starts at 1,000 ms, when the outer one is done.
        chain.append(waiting("appended inside", 1s, 0));
        co_await runtime.sleep(1s, Clock::media);
        note("outer ends");
        co_return 1;
    }),
            outer, error);
    runtime.advance(5s);
    EXPECT_EQ(outer, 1);
    EXPECT_EQ(events, (std::vector<std::string>{"outer ends@1000", "appended inside starts@1000",
                                                "appended inside ends@2000"}));
}

#ifndef NDEBUG
TEST(OperationChainDeathTest, AnOperationAwaitingItsOwnChainAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In the threadsafe style the test program is run again for the child process, which must die
    // with this message on its error output.
    EXPECT_DEATH(
        {
            VirtualRuntime runtime;
            OperationChain chain{runtime};
            chain.append<void>([&chain]() -> QCoro::Task<void> {
                auto nothing = []() -> QCoro::Task<void> { co_return; };
                co_await chain.append<void>(std::move(nothing));
            });
            runtime.runUntilIdle();
        },
        "awaited an entry of its own chain");
}
#endif

} // namespace
} // namespace orvane
