// When libx265 is opened again at a new rate: driven by presentation time alone, sixty pictures
// a second, with the keyframes of a two-second cadence where the session has one.

#include "Platform/video/RateReopening.hpp"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace orvane::platform {
namespace {

constexpr std::int64_t second = 1'000'000;
constexpr std::int64_t picture = second / 60;

RateReopening::Rate rate(std::int64_t megabits) {
    const std::int64_t average = megabits * 1'000'000;
    return {average, DataRateLimit{average / 4, 1.0}};
}

// Feeds a picture every `step` (1/60 s) from 0 to `end`, the rate wanted at each time given by
// `wanted`; returns the times of the reopenings. On a cadence a keyframe falls due two seconds
// after the last one, a reopening's included, and only such a keyframe may reopen.
std::vector<std::int64_t> drive(std::int64_t end, bool periodic,
                                const std::function<std::int64_t(std::int64_t)>& wanted,
                                std::int64_t step = picture) {
    RateReopening policy(rate(4));
    std::vector<std::int64_t> reopenings;
    std::int64_t lastKeyframe = 0;
    for (std::int64_t now = step; now < end; now += step) {
        const bool due = periodic && now - lastKeyframe >= 2 * second;
        const auto want = rate(wanted(now));
        if (policy.shouldReopen(now, want, due, periodic)) {
            EXPECT_TRUE(due || !periodic) << now;
            policy.reopened(now, want);
            reopenings.push_back(now);
            lastKeyframe = now;
        } else if (due) {
            lastKeyframe = now;
        }
    }
    return reopenings;
}

TEST(RateReopening, FallsFollowInHalfASecondRisesOnceTheyHoldAndACadenceWaitsForItsKeyframe) {
    struct Case {
        const char* name;
        bool periodic;
        std::function<std::int64_t(std::int64_t)> wanted;
        std::vector<std::int64_t> reopenings;
    };
    const Case cases[] = {
        {"a fall, half a second after it",
         false,
         [](std::int64_t t) { return t < 1 * second ? 4 : 2; },
         {1 * second + second / 2}},
        {"a rise, once it has held two seconds",
         false,
         [](std::int64_t t) { return t < 1 * second ? 4 : 8; },
         {3 * second}},
        {"a climb of a step a second: once, at its top",
         false,
         [](std::int64_t t) { return std::min<std::int64_t>(4 + 2 * (t / second), 12); },
         {6 * second}},
        {"a change smaller than a tenth: never",
         false,
         [](std::int64_t t) { return t < 1 * second ? 4 : 4; },
         {}},
        {"on a cadence, the fall waits for the keyframe due",
         true,
         [](std::int64_t t) { return t < 2500 * 1000 ? 4 : 2; },
         {4 * second}},
        {"on a cadence, a rise with the first keyframe due once it has held two seconds",
         true,
         [](std::int64_t t) { return t < 2500 * 1000 ? 4 : 8; },
         {6 * second}},
    };
    for (const auto& c : cases) {
        auto got = drive(10 * second, c.periodic, c.wanted);
        // Within a picture of the times named.
        ASSERT_EQ(got.size(), c.reopenings.size()) << c.name;
        for (std::size_t index = 0; index < got.size(); ++index) {
            EXPECT_NEAR(static_cast<double>(got[index]), static_cast<double>(c.reopenings[index]),
                        3.0 * static_cast<double>(picture))
                << c.name;
        }
    }
}

TEST(RateReopening, AFallThatTakesBackARiseDoublesTheHoldOffAndAFallAfterAFallKeepsIt) {
    constexpr auto first = RateReopening::firstHoldoffMicros;
    RateReopening policy(rate(4));
    policy.reopened(0, rate(8)); // a rise
    policy.reopened(1 * second, rate(6));
    EXPECT_EQ(policy.raiseHoldoffMicros(), first);
    policy.reopened(2 * second, rate(4)); // a fall after a fall
    EXPECT_EQ(policy.raiseHoldoffMicros(), first);
    // A rise within the hold-off waits, however long it has held and whatever keyframe comes.
    EXPECT_FALSE(policy.shouldReopen(2 * second, rate(8), true, false));
    EXPECT_FALSE(policy.shouldReopen(2 * second + first - 1, rate(8), true, false));
    EXPECT_TRUE(policy.shouldReopen(2 * second + first, rate(8), true, false));
    policy.reopened(2 * second + first, rate(8));
    // Taken back a minute later: still a rise that failed.
    policy.reopened(62 * second + first, rate(4));
    EXPECT_EQ(policy.raiseHoldoffMicros(), 2 * first);
    // Within the hold-off a further fall waits until it has held two seconds, unless a keyframe
    // comes anyway: the link is short, and that keyframe costs the reopening nothing more.
    EXPECT_FALSE(policy.shouldReopen(63 * second + first, rate(2), false, false));
    EXPECT_TRUE(policy.shouldReopen(63 * second + first + 1, rate(2), true, false));
    EXPECT_TRUE(policy.shouldReopen(65 * second + first, rate(2), false, false));
    // A rise that holds five minutes halves the hold-off.
    const auto rise = 100 * second + 2 * first;
    policy.reopened(rise, rate(8));
    EXPECT_FALSE(policy.shouldReopen(rise + RateReopening::heldRiseMicros, rate(8), false, false));
    EXPECT_EQ(policy.raiseHoldoffMicros(), first);
}

// The patterns of a link that cannot settle, each for an hour: a few reopenings a minute at most
// (in its first minute; then the hold-off spaces them out), and few enough in the hour that what
// libx265 keeps of each stays small (bench/HevcRateChangeBench measures it).
TEST(RateReopening, ALinkThatNeverSettlesGetsFewReopeningsInAnHour) {
    constexpr std::int64_t hour = 3600 * second;
    struct Case {
        const char* name;
        std::function<std::int64_t(std::int64_t)> wanted;
    };
    const Case cases[] = {
        {"rise, fall, fall, rise every three seconds",
         [](std::int64_t t) {
             constexpr std::int64_t steps[] = {10, 8, 6, 8};
             return steps[(t / (3 * second)) % 4];
         }},
        {"a fall twenty-one seconds after each rise",
         [](std::int64_t t) { return (t / (21 * second + 600'000)) % 2 == 0 ? 10 : 8; }},
        {"down in steps, then up a step a second, every twelve seconds",
         [](std::int64_t t) {
             constexpr std::int64_t steps[] = {12, 10, 8, 6, 4, 3, 3, 4, 6, 8, 10, 12};
             return steps[(t / second) % 12];
         }},
    };
    for (const auto& c : cases) {
        for (const bool periodic : {false, true}) {
            // Ten pictures a second: the policy's times are tenths of a second and more.
            const auto got = drive(hour, periodic, c.wanted, second / 10);
            std::size_t busiestMinute = 0;
            for (auto at = got.begin(); at != got.end(); ++at) {
                const auto inMinute = static_cast<std::size_t>(
                    std::upper_bound(at, got.end(), *at + 60 * second - 1) - at);
                busiestMinute = std::max(busiestMinute, inMinute);
            }
            // On a cadence every reopening goes with a keyframe due anyway (drive() checks).
            EXPECT_LE(busiestMinute, 4u) << c.name << (periodic ? ", on a cadence" : "");
            EXPECT_LE(got.size(), 20u) << c.name << (periodic ? ", on a cadence" : "");
            // The last half hour: the hold-off has grown to its longest.
            const auto late = std::ranges::count_if(got, [](auto t) { return t >= hour / 2; });
            EXPECT_LE(late, 4) << c.name << (periodic ? ", on a cadence" : "");
        }
    }
}

} // namespace
} // namespace orvane::platform
