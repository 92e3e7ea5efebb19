// The encode side's error texts and the one-shot signal through which a generation's start
// result and teardown outcome travel.

#include "Orvane/pipeline/EncodeError.hpp"
#include "Orvane/pipeline/OnceSignal.hpp"
#include "Orvane/shared/PixelSize.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace orvane {
namespace {

using platform::CancellationToken;
using platform::QualityOfService;
using platform::VirtualRuntime;

// Each row builds an error through its factory and pins both the case it lands in and the exact
// words it yields, so any change of wording must be made here too.
TEST(EncodeError, DescriptionsAreTheUserFacingTexts) {
    struct Row {
        EncodeError error;
        EncodeError::Case errorCase;
        std::string description;
    };
    // The three factories that take a reason put it after a colon and a space, so "status -12911"
    // becomes "Encoding failed: status -12911". The other three take none and give a fixed
    // sentence.
    const std::vector<Row> rows{
        {EncodeError::captureFailed("no frames"), EncodeError::Case::captureFailed,
         "Couldn\u2019t start capture for encoding: no frames"},
        {EncodeError::configurationFailed("hardware: -12902; software: -12903"),
         EncodeError::Case::configurationFailed,
         "Couldn\u2019t configure the encoder: hardware: -12902; software: -12903"},
        {EncodeError::encodeFailed("status -12911"), EncodeError::Case::encodeFailed,
         "Encoding failed: status -12911"},
        {EncodeError::noDisplayToCapture(), EncodeError::Case::noDisplayToCapture,
         "There\u2019s no virtual display to capture \u2014 create one first."},
        {EncodeError::encoderHung(), EncodeError::Case::encoderHung,
         "The video encoder stopped responding."},
        // No final full stop.
        {EncodeError::restartRequired(), EncodeError::Case::restartRequired,
         "The video encoder stopped responding; restart Orvane"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.error.errorCase(), row.errorCase);
        EXPECT_EQ(row.error.description(), row.description);
        // Code that catches the error as a std::exception sees just what(), so it has to match
        // description() byte for byte.
        EXPECT_STREQ(row.error.what(), row.description.c_str());
    }
}

TEST(EncodeError, EqualWhenCaseAndReasonAgree) {
    EXPECT_EQ(EncodeError::encodeFailed("x"), EncodeError::encodeFailed("x"));
    EXPECT_NE(EncodeError::encodeFailed("x"), EncodeError::encodeFailed("y"));
    EXPECT_NE(EncodeError::encodeFailed("x"), EncodeError::captureFailed("x"));
    EXPECT_EQ(EncodeError::encoderHung(), EncodeError::encoderHung());
    // Neither of these has a reason, so the case alone must tell them apart.
    EXPECT_NE(EncodeError::encoderHung(), EncodeError::restartRequired());
    EXPECT_EQ(EncodeError::captureFailed("why").reason(), "why");
    // A case built without a reason reports an empty string, not a missing value.
    EXPECT_EQ(EncodeError::restartRequired().reason(), "");
}

class OnceSignalTest : public ::testing::Test {
protected:
    // Tasks and posted work wait in this runtime until runUntilIdle drains them, which lets a test
    // look at the state between a resolve and the waiters' resumption.
    VirtualRuntime runtime;
};

TEST_F(OnceSignalTest, FirstResolutionWinsForEveryWaiterBeforeAndAfter) {
    OnceSignal<int> signal(runtime);
    std::vector<std::string> seen;
    // The name is captured by copy because the loop's string is gone by the time the task resumes.
    for (const std::string name : {"a", "b", "c"}) {
        runtime.startTask([&, name](CancellationToken) -> QCoro::Task<void> {
            const int value = co_await signal.value();
            seen.push_back(name + std::to_string(value));
        });
    }
    // Draining here parks all three tasks at their co_await, so they are true early waiters when
    // the signal resolves.
    runtime.runUntilIdle();
    EXPECT_TRUE(seen.empty());
    EXPECT_FALSE(signal.isResolved());

    EXPECT_TRUE(signal.resolve(7));
    // Never inside resolve: main-thread waiters are posted to the main queue.
    EXPECT_TRUE(seen.empty());
    // The losing value is dropped even though no waiter has resumed yet: the list below holds a7,
    // not a8, and keeps the order in which the waiters arrived.
    EXPECT_FALSE(signal.resolve(8));
    runtime.runUntilIdle();
    EXPECT_EQ(seen, (std::vector<std::string>{"a7", "b7", "c7"}));

    // A late waiter on the main thread gets the first value at once, without a hop.
    bool late = false;
    auto lateWaiter = [&]() -> QCoro::Task<void> {
        const int value = co_await signal.value();
        EXPECT_EQ(value, 7);
        late = true;
    };
    // A QCoro task starts running as soon as it is called. Since value() need not suspend on a
    // resolved signal, the body finishes inside this call and late is true without draining the
    // runtime.
    auto task = lateWaiter();
    EXPECT_TRUE(late);
    EXPECT_FALSE(signal.resolve(9));
}

TEST_F(OnceSignalTest, CopiesShareOneState) {
    OnceSignal<std::variant<PixelSize, EncodeError>> start(runtime);
    // The copy is const and can still resolve, because resolving changes the state both copies
    // share and not the handle itself.
    const auto handedOut = start;
    EXPECT_TRUE(handedOut.resolve(EncodeError::encoderHung()));
    EXPECT_TRUE(start.isResolved());
    // Success and failure travel through the same signal, so a size that arrives after the error
    // is refused and the waiter below still gets the error.
    EXPECT_FALSE(start.resolve(PixelSize{1920, 1200}));
    std::optional<std::variant<PixelSize, EncodeError>> got;
    runtime.startTask(
        [&](CancellationToken) -> QCoro::Task<void> { got = co_await start.value(); });
    runtime.runUntilIdle();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<EncodeError>(*got), EncodeError::encoderHung());
}

TEST_F(OnceSignalTest, WaitersResumeOnTheirOwnExecutor) {
    OnceSignal<int> signal(runtime);
    // Resolving from a third queue that no waiter began on or named makes it visible if a waiter
    // is resumed inline by the resolver.
    auto resolver = runtime.makeSerialQueue("resolver", QualityOfService::utility);
    auto pacer = runtime.makeSerialQueue("pacer", QualityOfService::userInteractive);
    struct Where {
        bool main = false;
        bool onPacer = false;
        bool onResolver = false;
    };
    std::vector<std::pair<std::string, Where>> resumed;
    // This samples the executor at the moment of the call, so each waiter has to call it after its
    // co_await; before that it would report where the waiter started.
    auto where = [&] {
        return Where{runtime.isMainThread(), pacer->isCurrent(), resolver->isCurrent()};
    };

    runtime.startTask([&](CancellationToken) -> QCoro::Task<void> {
        co_await signal.value();
        resumed.emplace_back("main", where());
    });
    runtime.startTask([&](CancellationToken) -> QCoro::Task<void> {
        // Passing the queue names the executor to resume on.
        co_await signal.value(pacer);
        resumed.emplace_back("pacer", where());
    });
    // A waiter that began on a queue without naming it continues as background work.
    auto offMain = [&]() -> QCoro::Task<void> {
        co_await signal.value();
        resumed.emplace_back("background", where());
    };
    // The task handle is dropped while the coroutine is still suspended, and the count of three
    // below relies on it finishing all the same. The lambda and what it captures by reference must
    // therefore outlive the last drain.
    pacer->async([&] { auto task = offMain(); });
    runtime.runUntilIdle();
    ASSERT_TRUE(resumed.empty());

    resolver->async([&] { EXPECT_TRUE(signal.resolve(1)); });
    runtime.runUntilIdle();
    // Checked before the loop, which would pass without a word if a waiter never resumed.
    ASSERT_EQ(resumed.size(), 3u);
    for (const auto& [name, at] : resumed) {
        EXPECT_FALSE(at.onResolver) << name;
        // Each flag must be true for its own waiter and false for the rest. The one named
        // "background" is thus off both the main thread and the pacer, although it began on the
        // pacer.
        EXPECT_EQ(at.main, name == "main") << name;
        EXPECT_EQ(at.onPacer, name == "pacer") << name;
    }
}

TEST_F(OnceSignalTest, RacingResolversOnRealThreadsHaveOneWinner) {
    // The outcome of a race depends on timing, so it is run 50 times, each with a fresh signal
    // because a resolved one can't be used again.
    for (int round = 0; round < 50; ++round) {
        OnceSignal<int> signal(runtime);
        std::atomic<int> winners{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            // The index is copied because the loop moves on while the thread runs, and the counter
            // is atomic because four threads may add to it.
            threads.emplace_back([&, i] { winners += signal.resolve(i) ? 1 : 0; });
        }
        // Joining comes before the count is read, and before the signal and counter go out of
        // scope; destroying a thread that is still joinable would end the process.
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(winners.load(), 1);
    }
}

} // namespace
} // namespace orvane
