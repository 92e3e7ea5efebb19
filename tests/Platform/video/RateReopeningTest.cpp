// When libx265 is opened again at a new rate: driven by presentation time alone, with the
// keyframes of a two-second cadence where the session has one.

#include "Platform/video/RateReopening.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace orvane::platform {
namespace {

constexpr std::int64_t second = 1'000'000;
constexpr std::int64_t picture = second / 60;
constexpr std::int64_t hour = 3600 * second;

// The encoder's rate update for a bit rate in Mbit/s: the average, and a limit of twice it over
// a second.
RateReopening::Rate rate(double megabits) {
    const auto average = static_cast<std::int64_t>(std::llround(megabits * 1e6));
    return {average, DataRateLimit{average / 4, 1.0}};
}

using Wanted = std::function<double(std::int64_t)>;

// The levels of the link adaptation that a wandering link steps among, Mbit/s.
constexpr double walkLevels[] = {12, 10, 8, 6, 4.5, 3.5, 2.5, 2};

// Feeds a picture every `step` after `begin` up to `end`, the rate wanted at each time given by
// `wanted` (Mbit/s); returns the times of the reopenings. On a cadence a keyframe falls due two
// seconds after the last one, a reopening's included, and only such a keyframe may reopen.
std::vector<std::int64_t> drive(RateReopening& policy, std::int64_t begin, std::int64_t end,
                                bool periodic, const Wanted& wanted, std::int64_t step = picture) {
    std::vector<std::int64_t> reopenings;
    std::int64_t lastKeyframe = begin;
    for (std::int64_t now = begin + step; now < end; now += step) {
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

std::vector<std::int64_t> drive(double openedAt, std::int64_t end, bool periodic,
                                const Wanted& wanted, std::int64_t step = picture) {
    RateReopening policy(rate(openedAt));
    return drive(policy, 0, end, periodic, wanted, step);
}

std::size_t busiestMinute(const std::vector<std::int64_t>& reopenings) {
    std::size_t busiest = 0;
    for (auto at = reopenings.begin(); at != reopenings.end(); ++at) {
        busiest = std::max(busiest, static_cast<std::size_t>(std::upper_bound(
                                        at, reopenings.end(), *at + 60 * second - 1) -
                                    at));
    }
    return busiest;
}

std::string times(const std::vector<std::int64_t>& reopenings) {
    std::string text;
    for (auto at : reopenings) {
        text += std::to_string(static_cast<double>(at) / second) + " ";
    }
    return text;
}

// The adaptation over an encoder held low: the link carries what it sends, so the rate wanted
// climbs back to the top, a step a second, whether or not the link has cleared.
double slowPatch(std::int64_t t, std::int64_t from, std::int64_t to) {
    if (t < from) {
        return 12;
    }
    const std::int64_t sinceStart = t - from;
    // Down a step every 0.3 s to 3 Mbit/s; from three seconds after the start (or the end, when
    // that comes first) up a step a second.
    constexpr double steps[] = {10, 8, 6, 4, 3};
    const auto down = sinceStart / (second * 3 / 10);
    if (down < 5) {
        return steps[down];
    }
    const std::int64_t climbFrom = std::min(from + 3 * second, to);
    if (t < climbFrom) {
        return 3;
    }
    return std::min(12.0, 3.0 + 2.0 * static_cast<double>((t - climbFrom) / second + 1));
}

TEST(RateReopening, FallsFollowAtTheFootRisesAtTheTopAndACadenceWaitsForItsKeyframe) {
    struct Case {
        const char* name;
        bool periodic;
        Wanted wanted;
        std::vector<std::int64_t> reopenings;
    };
    const Case cases[] = {
        {"a fall, half a second after it",
         false,
         [](std::int64_t t) { return t < 1 * second ? 4 : 2; },
         {1 * second + second / 2}},
        {"a descent of a step a third of a second: once, at its foot",
         false,
         [](std::int64_t t) { return slowPatch(t, 1 * second, hour); },
         {1 * second + 12 * second / 10 + second / 2}},
        {"a rise, once it has held two seconds",
         false,
         [](std::int64_t t) { return t < 1 * second ? 4 : 8; },
         {3 * second}},
        {"a climb of a step a second: once, at its top",
         false,
         [](std::int64_t t) { return std::min<double>(4 + 2 * static_cast<double>(t / second), 12); },
         {6 * second}},
        {"a change smaller than a tenth: never",
         false,
         [](std::int64_t) { return 4.2; },
         {}},
        {"a fall undone within half a second: never",
         false,
         [](std::int64_t t) { return t > 1 * second && t < 1400 * 1000 ? 2 : 4; },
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
        const auto got = drive(4, 10 * second, c.periodic, c.wanted);
        // Within a few pictures of the times named.
        ASSERT_EQ(got.size(), c.reopenings.size()) << c.name << ": " << times(got);
        for (std::size_t index = 0; index < got.size(); ++index) {
            EXPECT_NEAR(static_cast<double>(got[index]), static_cast<double>(c.reopenings[index]),
                        3.0 * static_cast<double>(picture))
                << c.name;
        }
    }
}

TEST(RateReopening, ASlowPatchCostsAFallAndARiseAndTheStreamIsBackSoonAfterItEnds) {
    struct Case {
        const char* name;
        std::int64_t from;
        std::int64_t to;
        // The rise comes by then.
        std::int64_t riseBy;
    };
    // The link is back at its full rate from `to` on: within ten seconds of that; after a short
    // patch within fifteen seconds of the fall and a keyframe due.
    const Case cases[] = {
        {"fourteen seconds", 6 * second, 20 * second, 30 * second},
        {"ten seconds", 6 * second, 16 * second, 26 * second},
        {"three seconds", 6 * second, 9 * second, 27 * second},
    };
    for (const bool periodic : {false, true}) {
        for (const auto& c : cases) {
            const auto got = drive(12, 2 * 60 * second, periodic,
                                   [&](std::int64_t t) { return slowPatch(t, c.from, c.to); });
            const std::string name = std::string(c.name) + (periodic ? ", on a cadence" : "");
            // The fall at the descent's foot, not tried again while the link is short, and the
            // rise within ten seconds of the link clearing.
            ASSERT_EQ(got.size(), 2u) << name << ": " << times(got);
            EXPECT_GE(got[0], c.from + 15 * second / 10) << name;
            EXPECT_LE(got[0], c.from + 15 * second / 10 + second / 2 + 2 * second) << name;
            EXPECT_GE(got[1], c.to) << name;
            EXPECT_LE(got[1], c.riseBy) << name;
        }
    }
}

TEST(RateReopening, ARiseTheLinkDidNotCarryHoldsRisesOffForAMinuteAndMoreNeverLess) {
    constexpr auto minute = RateReopening::firstHoldoffMicros;
    RateReopening policy(rate(4));
    policy.reopened(0, rate(8)); // a rise
    policy.reopened(1 * second, rate(3));
    EXPECT_EQ(policy.raiseHoldoffMicros(), 0) << "a fall below where the rise started";
    policy.reopened(2 * second, rate(8));
    policy.reopened(3 * second, rate(6)); // back between where the rise started and its top
    EXPECT_EQ(policy.raiseHoldoffMicros(), minute);
    policy.reopened(4 * second, rate(4)); // a fall after a fall
    EXPECT_EQ(policy.raiseHoldoffMicros(), minute);
    // A rise within the hold-off waits, however long it has held and whatever keyframe comes.
    const auto free = 3 * second + minute;
    EXPECT_FALSE(policy.shouldReopen(4 * second, rate(8), true, false));
    EXPECT_FALSE(policy.shouldReopen(free - 1, rate(8), true, false));
    EXPECT_TRUE(policy.shouldReopen(free, rate(8), true, false));

    // Each rise taken back doubles it, up to half an hour; each rise that holds five minutes
    // halves it, down to a minute and never below.
    std::int64_t now = free;
    std::vector<std::int64_t> holdoffs;
    for (int takenBack = 0; takenBack < 7; ++takenBack) {
        policy.reopened(now, rate(8));
        policy.reopened(now + 5 * second, rate(8 * 0.95));
        holdoffs.push_back(policy.raiseHoldoffMicros());
        now += 5 * second + policy.raiseHoldoffMicros();
    }
    EXPECT_EQ(holdoffs, (std::vector<std::int64_t>{2 * minute, 4 * minute, 8 * minute,
                                                   16 * minute, 30 * minute, 30 * minute,
                                                   30 * minute}));
    for (int held = 0; held < 8; ++held) {
        policy.reopened(now, rate(8));
        now += RateReopening::heldRiseMicros;
        EXPECT_FALSE(policy.shouldReopen(now, rate(8), false, false));
        holdoffs.push_back(policy.raiseHoldoffMicros());
        policy.reopened(now, rate(4)); // the link changed: a fall far below
        now += minute;
    }
    EXPECT_EQ(std::vector<std::int64_t>(holdoffs.begin() + 7, holdoffs.end()),
              (std::vector<std::int64_t>{15 * minute, 7 * minute + minute / 2,
                                         3 * minute + 3 * minute / 4, 1 * minute + 7 * minute / 8,
                                         minute, minute, minute, minute}));
}

// A link that wanders among the adaptation's levels, a step up or down at random every second or
// every three seconds, for an hour; and patterns made to defeat the rules. Whatever the link
// does: at most four reopenings in any minute, and few in the hour, so that what libx265 keeps of
// each stays small (bench/HevcRateChangeBench measures it).
TEST(RateReopening, ALinkThatNeverSettlesGetsFewReopeningsInAnHour) {
    struct Case {
        std::string name;
        Wanted wanted;
        std::size_t mostInTheHour;
    };
    std::vector<Case> cases = {
        {"rise, fall, fall, rise every three seconds",
         [](std::int64_t t) {
             constexpr double steps[] = {10, 8, 6, 8};
             return steps[(t / (3 * second)) % 4];
         },
         20},
        {"a fall twenty-one seconds after each rise",
         [](std::int64_t t) { return (t / (21 * second + 600'000)) % 2 == 0 ? 10 : 8; },
         20},
        {"down in steps, then up a step a second, every twelve seconds",
         [](std::int64_t t) {
             constexpr double steps[] = {12, 10, 8, 6, 4, 3, 3, 4, 6, 8, 10, 12};
             return steps[(t / second) % 12];
         },
         20},
    };
    for (const std::int64_t every : {1 * second, 3 * second}) {
        for (const std::uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
            // Where the link is at each step of the walk.
            std::mt19937 random(seed);
            auto walk = std::make_shared<std::vector<int>>();
            int level = static_cast<int>(random() % 8);
            for (std::int64_t at = 0; at <= hour; at += every) {
                walk->push_back(level);
                const bool up = random() % 2 == 0;
                level = std::clamp(level + (up ? -1 : 1), 0, 7);
            }
            cases.push_back({"a walk every " + std::to_string(every / second) + " s, seed " +
                                 std::to_string(seed),
                             [walk, every](std::int64_t t) {
                                 return walkLevels[(*walk)[static_cast<std::size_t>(t / every)]];
                             },
                             60});
        }
    }
    for (const auto& c : cases) {
        for (const bool periodic : {false, true}) {
            const std::string name = c.name + (periodic ? ", on a cadence" : "");
            // Ten pictures a second: the policy's times are tenths of a second and more.
            const auto got = drive(4, hour, periodic, c.wanted, second / 10);
            // On a cadence every reopening goes with a keyframe due anyway (drive() checks).
            EXPECT_LE(busiestMinute(got), 4u) << name << ": " << times(got);
            EXPECT_LE(got.size(), c.mostInTheHour) << name;
            EXPECT_GE(got.size(), 1u) << name;
        }
    }
}

TEST(RateReopening, ANewLinkStartsAtItsRateWithItsFirstKeyframeAndOwesNothingToTheLastOne) {
    // A slow link: a rise taken back, a fall, a minute's hold-off.
    RateReopening policy(rate(4));
    policy.reopened(1 * second, rate(12));
    policy.reopened(3 * second, rate(4));
    policy.reopened(10 * second, rate(3));
    ASSERT_EQ(policy.raiseHoldoffMicros(), RateReopening::firstHoldoffMicros);
    ASSERT_FALSE(policy.shouldReopen(30 * second, rate(12), true, false)) << "the old link";

    // Another tablet: its first keyframe opens the encoder at its rate at once, on a cadence
    // too; a picture that is not a keyframe does not.
    policy.newLink();
    EXPECT_FALSE(policy.shouldReopen(30 * second, rate(12), false, false));
    EXPECT_TRUE(policy.shouldReopen(30 * second + picture, rate(12), true, true));
    policy.reopened(30 * second + picture, rate(12));
    EXPECT_EQ(policy.raiseHoldoffMicros(), 0);

    // It starts afresh: a slow patch on it is a fall, and the next rise waits for the patch, not
    // for the old link's hold-off.
    const auto start = 30 * second;
    const auto got = drive(policy, start + picture, start + 60 * second, false, [&](std::int64_t t) {
        return slowPatch(t, start + 10 * second, start + 24 * second);
    });
    const auto later = std::vector<std::int64_t>(
        std::ranges::find_if(got, [&](auto t) { return t > start + picture; }), got.end());
    ASSERT_EQ(later.size(), 2u) << times(later);
    EXPECT_LE(later[1], start + 34 * second);

    // The same rate with a new link's keyframe: nothing to open.
    policy.newLink();
    EXPECT_FALSE(policy.shouldReopen(start + 61 * second, rate(12), true, false));
}

} // namespace
} // namespace orvane::platform
