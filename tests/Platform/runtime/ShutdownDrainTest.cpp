// How a runtime ends: every post of background work that ends while the runtime winds down is
// run, whenever the work ends between the runtime's looks at its queue and at its count.

#include "Platform/runtime/ShutdownDrain.hpp"

#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace orvane::platform {
namespace {

// A runtime's queue and count of background jobs as the shutdown sees them, with one job that
// posts its result and ends (its count dropping after the post) right after a given look.
class Ending {
public:
    explicit Ending(int endsAfterLook)
        : endsAfterLook_(endsAfterLook) {}

    ShutdownDrain drain() {
        return {
            .running =
                [this] {
                    const int now = running_;
                    look();
                    return now;
                },
            .runQueued =
                [this] {
                    std::deque<std::string> batch;
                    batch.swap(queue_);
                    for (const auto& job : batch) {
                        ran.push_back(job);
                    }
                    look();
                    return !batch.empty();
                },
            .waitForBackground = [this] { look(); },
            .timeIsUp = [this] { return ++waits_ > 100; },
        };
    }

    std::vector<std::string> ran;

private:
    void look() {
        if (++looks_ == endsAfterLook_) {
            queue_.push_back("the job's result");
            running_ = 0;
        }
    }

    int endsAfterLook_;
    int looks_ = 0;
    int waits_ = 0;
    int running_ = 1;
    std::deque<std::string> queue_;
};

TEST(ShutdownDrain, AJobThatPostsAndEndsAtAnyMomentHasItsPostRun) {
    // Each look at the count, the queue or the wait, and the job ending right after it.
    for (int endsAfter = 1; endsAfter <= 12; ++endsAfter) {
        SCOPED_TRACE(endsAfter);
        Ending ending(endsAfter);
        EXPECT_EQ(ending.drain().run(1000), 0);
        EXPECT_EQ(ending.ran, std::vector<std::string>{"the job's result"});
    }
}

TEST(ShutdownDrain, AJobThatNeverEndsIsLeftBehindOnceTimeIsUp) {
    Ending never(0);
    EXPECT_EQ(never.drain().run(1000), 1);
    EXPECT_TRUE(never.ran.empty());
}

} // namespace
} // namespace orvane::platform
