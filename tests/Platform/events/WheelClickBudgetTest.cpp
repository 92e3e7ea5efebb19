/*
 * Feeds timed scroll amounts to a click budget and checks how much of each it grants. Limits count
 * in clicks whatever the unit, and both directions draw on the same allowance.
 */
#include "Platform/events/WheelClickBudget.hpp"

#include <gtest/gtest.h>

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(WheelClickBudget, BoundsTheClicksOfAnEventAndOfAShortTime) {
    struct Step {
        ClockTime at;
        std::int32_t amount;
        std::int32_t granted;
    };
    struct Case {
        const char* name;
        std::int32_t unitsPerClick;
        std::vector<Step> steps;
    };
    // One event gets at most 10 clicks and a 100 ms window 30. At 120 units a click the window
    // holds 3600: after 1200, 60 and 1200 are spent, 1140 remain for the last step.
    const std::vector<Case> cases{
        {"small scrolls pass whole", 1, {{0ms, 3, 3}, {10ms, -2, -2}, {20ms, 0, 0}}},
        {"one huge event is ten clicks", 1, {{0ms, 819, 10}, {200ms, -819, -10}}},
        {"a burst stops at thirty within the window",
         1,
         {{0ms, 10, 10}, {10ms, 10, 10}, {20ms, 10, 10}, {30ms, 10, 0}, {99ms, -5, 0}}},
        {"the next window grants again",
         1,
         {{0ms, 30, 10}, {1ms, 30, 10}, {2ms, 30, 10}, {3ms, 30, 0}, {100ms, 30, 10}}},
        {"hi-res units in the same clicks",
         120,
         {{0ms, 32767 * 3, 1200}, {1ms, 60, 60}, {2ms, -2400, -1200}, {3ms, 1200, 1200 - 60}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an unspent budget; its steps share it, in time order.
        WheelClickBudget budget;
        for (const Step& step : c.steps) {
            EXPECT_EQ(budget.grant(step.amount, c.unitsPerClick, step.at), step.granted)
                << step.at.count();
        }
    }
}

} // namespace
} // namespace orvane::platform
