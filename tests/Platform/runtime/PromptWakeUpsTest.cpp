/*
 * Asks for prompt wake-ups on a fresh thread and checks that the thread's nice value survives and
 * that its turn is then 200 microseconds.
 */
#include "Platform/runtime/PromptWakeUps.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;

// On a thread of its own, so that the test's thread keeps its settings.
TEST(PromptWakeUps, ShortenTheTurnAndKeepTheNiceValue) {
    bool changed = false;
    std::optional<std::chrono::microseconds> turn;
    int niceBefore = 0;
    int niceAfter = 0;
    std::thread([&] {
        const pid_t self = gettid();
        // On Linux a thread id here changes that one thread. A nice value of 5 differs from the
        // usual 0, so a reset would show.
        setpriority(PRIO_PROCESS, static_cast<id_t>(self), 5);
        niceBefore = getpriority(PRIO_PROCESS, static_cast<id_t>(self));
        changed = requestPromptWakeUps();
        turn = currentTurn();
        niceAfter = getpriority(PRIO_PROCESS, static_cast<id_t>(self));
    }).join();
    EXPECT_EQ(niceBefore, 5);
    EXPECT_EQ(niceAfter, 5);
    // The request can report failure, and then the turn is left unchecked.
    if (changed) {
        EXPECT_EQ(turn, 200us);
    }
}

} // namespace
} // namespace orvane::platform
