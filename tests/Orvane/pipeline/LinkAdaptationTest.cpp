#include "Orvane/pipeline/AdaptationController.hpp"
#include "Orvane/pipeline/LinkAdaptiveFrameRateController.hpp"
#include "Orvane/pipeline/SendRateMeter.hpp"
#include "Orvane/pipeline/StageLatencyMeter.hpp"

#include <cstdint>
#include <optional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace orvane {
namespace {

// An hour after boot, as on a real machine: times there are not exact in binary.
constexpr double start = 3600.0;

struct Observation {
    std::size_t backlog = 0;
    std::int64_t overflowCount = 0;
    std::int64_t latencyMicros = 1'000;
};
const Observation pressure{8, 0, 1'000};
const Observation clear{0, 0, 1'000};
const Observation neutral{5, 0, 10'000};

// Observes every `stepMillis` ms for `count` observations and records each change of the
// target with the time it happened.
template <class Controller, class Read>
std::vector<std::pair<int, std::int64_t>> run(Controller& controller, Observation observation,
                                              int count, int stepMillis, Read read,
                                              int fromMillis = 0) {
    std::vector<std::pair<int, std::int64_t>> changes;
    auto last = read(controller);
    for (int i = 0; i < count; ++i) {
        const int atMillis = fromMillis + i * stepMillis;
        controller.observe(observation.backlog, observation.overflowCount,
                           observation.latencyMicros, start + atMillis / 1000.0);
        if (read(controller) != last) {
            last = read(controller);
            changes.emplace_back(atMillis, last);
        }
    }
    return changes;
}

// Bit rate and frame rate as one number, so that one list shows both kinds of step.
std::int64_t both(const AdaptationController& c) {
    return c.currentBitrate * 100 + c.currentFps;
}

TEST(LinkClassification, BoundariesOfPressureAndClear) {
    struct Case {
        bool overflowGrew;
        std::size_t backlog;
        std::int64_t latency;
        LinkCondition expected;
    };
    const std::vector<Case> cases = {
        {false, 0, 0, LinkCondition::clear},        {false, 2, 15'000, LinkCondition::clear},
        {false, 3, 0, LinkCondition::neutral},      {false, 7, 0, LinkCondition::neutral},
        {false, 8, 0, LinkCondition::pressure},     {false, 0, 15'001, LinkCondition::neutral},
        {false, 0, 39'999, LinkCondition::neutral}, {false, 0, 40'000, LinkCondition::pressure},
        {true, 0, 0, LinkCondition::pressure},      {false, 5, 10'000, LinkCondition::neutral},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classifyLink(c.overflowGrew, c.backlog, c.latency), c.expected)
            << c.overflowGrew << " " << c.backlog << " " << c.latency;
    }
}

TEST(AdaptationControllerSteps, LastingPressureLowersBitRateThenFrameRateEvery300ms) {
    auto controller = AdaptationController::fresh({12'000'000, 60});
    const auto changes = run(controller, pressure, 60, 100, both);
    const std::vector<std::pair<int, std::int64_t>> expected = {
        {300, 10'000'000 * 100LL + 60}, {600, 8'000'000 * 100LL + 60},
        {900, 6'000'000 * 100LL + 60},  {1200, 4'000'000 * 100LL + 60},
        {1500, 3'000'000 * 100LL + 60}, {1800, 3'000'000 * 100LL + 50},
        {2100, 3'000'000 * 100LL + 40}, {2400, 3'000'000 * 100LL + 30},
        {2700, 3'000'000 * 100LL + 20},
    };
    EXPECT_EQ(changes, expected);
    EXPECT_EQ(controller.target(), (AdaptationTarget{3'000'000, 20}));
}

TEST(AdaptationControllerSteps, LastingClearRaisesFrameRateFirstThenBitRateOncePerSecond) {
    auto controller = AdaptationController::fresh({12'000'000, 60});
    controller.currentBitrate = 3'000'000;
    controller.currentFps = 20;
    const auto changes = run(controller, clear, 120, 100, both);
    const std::vector<std::pair<int, std::int64_t>> expected = {
        {1000, 3'000'000 * 100LL + 30},  {2000, 3'000'000 * 100LL + 40},
        {3000, 3'000'000 * 100LL + 50},  {4000, 3'000'000 * 100LL + 60},
        {5000, 5'000'000 * 100LL + 60},  {6000, 7'000'000 * 100LL + 60},
        {7000, 9'000'000 * 100LL + 60},  {8000, 11'000'000 * 100LL + 60},
        {9000, 12'000'000 * 100LL + 60},
    };
    EXPECT_EQ(changes, expected);
}

TEST(LinkAdaptiveFrameRateControllerSteps, FallsToSixtyPercentAndNeverBelowOne) {
    auto controller = LinkAdaptiveFrameRateController::fresh(60);
    const auto changes = run(controller, pressure, 40, 100,
                             [](const auto& c) { return std::int64_t{c.currentFps}; });
    const std::vector<std::pair<int, std::int64_t>> expected = {
        {300, 36}, {600, 21}, {900, 12}, {1200, 7}, {1500, 4}, {1800, 2}, {2100, 1},
    };
    EXPECT_EQ(changes, expected);

    // And back up by 10 per second of clear link, to the ceiling.
    const auto back = run(
        controller, clear, 80, 100, [](const auto& c) { return std::int64_t{c.currentFps}; }, 4000);
    const std::vector<std::pair<int, std::int64_t>> up = {
        {5000, 11}, {6000, 21}, {7000, 31}, {8000, 41}, {9000, 51}, {10000, 60},
    };
    EXPECT_EQ(back, up);
}

// A step down taken while a send waits for the link goes as low as the rate the link has
// carried it at, at most: at least one step, the bit rate first, and the frame rate's floor too
// when the link carries less than the lowest bit rate.
TEST(AdaptationControllerSteps, AStepDownGoesAsLowAsTheLinkCarriedAtMost) {
    struct Case {
        AdaptationTarget from;
        std::optional<std::int64_t> carried;
        AdaptationTarget to;
    };
    const std::vector<Case> cases = {
        {{12'000'000, 60}, std::nullopt, {10'000'000, 60}},
        {{12'000'000, 60}, 40'000'000, {10'000'000, 60}},
        {{12'000'000, 60}, 7'999'999, {6'000'000, 60}},
        {{12'000'000, 60}, 4'000'000, {4'000'000, 60}},
        {{12'000'000, 60}, 3'500'000, {3'000'000, 60}},
        {{12'000'000, 60}, 2'999'999, {3'000'000, 20}},
        {{3'000'000, 50}, 3'000'000, {3'000'000, 40}},
        {{3'000'000, 50}, 16'000, {3'000'000, 20}},
        {{9'000'000, 30}, 6'000'000, {5'000'000, 30}},
    };
    for (const auto& c : cases) {
        auto controller = AdaptationController::fresh({12'000'000, 60});
        controller.currentBitrate = c.from.bitrate;
        controller.currentFps = c.from.framesPerSecond;
        controller.observe(0, 0, 400'000, start);
        controller.observe(0, 0, 700'000, start + 0.3, c.carried);
        EXPECT_EQ(controller.target(), c.to)
            << c.from.bitrate << "/" << c.from.framesPerSecond << " carried "
            << c.carried.value_or(-1);
    }

    auto pinned = LinkAdaptiveFrameRateController::fresh(60);
    pinned.observe(0, 0, 400'000, start);
    pinned.observe(0, 0, 700'000, start + 0.3, 0.5);
    EXPECT_EQ(pinned.currentFps, 30) << "half the pinned rate: half the frames";
    pinned.observe(0, 0, 700'000, start + 0.6, 0.9);
    EXPECT_EQ(pinned.currentFps, 18) << "never less than a step";
    pinned.observe(0, 0, 700'000, start + 0.9, 0.001);
    EXPECT_EQ(pinned.currentFps, 1);
}

// A link that looks clear while the picture is small would have the bit rate climb back to a
// rate that overflowed as soon as the page rests: after an overflow the bit rate waits 10 s
// before it rises to that rate again, twice as long after each rise the link takes back, and
// the link is trusted again once it has gone that long again without an overflow. The frame
// rate and rises below that rate are not held.
TEST(AdaptationControllerSteps, AfterAnOverflowTheBitRateWaitsBeforeItRisesToThatRateAgain) {
    auto controller = AdaptationController::fresh({7'000'000, 60});
    controller.currentBitrate = 5'000'000;
    controller.currentFps = 50;
    std::vector<std::pair<int, std::int64_t>> changes;
    auto last = both(controller);
    std::int64_t overflows = 0;
    const auto observe = [&](int atMillis, const Observation& o) {
        controller.observe(o.backlog, o.overflowCount, o.latencyMicros,
                           start + atMillis / 1000.0);
        if (both(controller) != last) {
            last = both(controller);
            changes.emplace_back(atMillis, last);
        }
    };
    // An overflow, and 0.3 s of pressure after it.
    const auto overflow = [&](int atMillis) {
        ++overflows;
        observe(atMillis, {0, overflows, 1'000});
        observe(atMillis + 300, {8, overflows, 1'000});
    };
    const auto clearUntil = [&](int fromMillis, int toMillis) {
        for (int at = fromMillis; at < toMillis; at += 100) {
            observe(at, {0, overflows, 1'000});
        }
    };
    overflow(0);                  // at 5 Mbit/s, not reached by a rise: 10 s
    clearUntil(400, 15'000);      // the frame rate comes back at once
    overflow(15'000);             // at 7, reached by a rise: twice as long
    clearUntil(15'400, 40'000);
    overflow(40'000);             // again after a rise: 40 s
    clearUntil(40'400, 130'000);  // 40 s more without one: forgotten
    overflow(130'000);            // so the next rise taken back holds 20 s, not a minute
    clearUntil(130'400, 160'000);
    const std::vector<std::pair<int, std::int64_t>> expected = {
        {300, 3'000'000 * 100LL + 50},    {1'400, 3'000'000 * 100LL + 60},
        {10'400, 5'000'000 * 100LL + 60}, {11'400, 7'000'000 * 100LL + 60},
        {15'300, 5'000'000 * 100LL + 60}, {35'400, 7'000'000 * 100LL + 60},
        {40'300, 5'000'000 * 100LL + 60}, {80'400, 7'000'000 * 100LL + 60},
        {130'300, 5'000'000 * 100LL + 60}, {150'400, 7'000'000 * 100LL + 60},
    };
    EXPECT_EQ(changes, expected);
}

// Each row: observations (time in ms, kind) and the bit rate after the last one.
TEST(AdaptationControllerSteps, RunsOfObservations) {
    struct Case {
        std::string name;
        std::vector<std::pair<int, Observation>> observations;
        std::int64_t bitrate;
    };
    const std::vector<Case> cases = {
        {"one pressure does not step", {{0, pressure}}, 12'000'000},
        {"a second pressure 0.3 s later steps", {{0, pressure}, {300, pressure}}, 10'000'000},
        {"0.299 s is too early", {{0, pressure}, {299, pressure}}, 12'000'000},
        {"neutral keeps the run", {{0, pressure}, {200, neutral}, {300, pressure}}, 10'000'000},
        {"neutral starts no run", {{0, neutral}, {300, pressure}}, 12'000'000},
        {"clear breaks the run", {{0, pressure}, {200, clear}, {300, pressure}}, 12'000'000},
        {"high latency is pressure", {{0, {0, 0, 40'000}}, {300, {0, 0, 40'000}}}, 10'000'000},
        {"steps are 0.3 s apart",
         {{0, pressure}, {300, pressure}, {500, pressure}, {600, pressure}},
         8'000'000},
    };
    for (const auto& c : cases) {
        auto controller = AdaptationController::fresh({12'000'000, 60});
        for (const auto& [atMillis, o] : c.observations) {
            controller.observe(o.backlog, o.overflowCount, o.latencyMicros,
                               start + atMillis / 1000.0);
        }
        EXPECT_EQ(controller.currentBitrate, c.bitrate) << c.name;
    }
}

TEST(AdaptationControllerSteps, EarlierOverflowsCountAsPressureOnceAfterAFreshStart) {
    auto controller = AdaptationController::fresh({12'000'000, 60});
    // The sink's overflow count is cumulative; a fresh controller has seen 0.
    controller.observe(0, 3, 1'000, start);
    EXPECT_EQ(controller.pressureSinceSeconds, start) << "starts a pressure run";
    EXPECT_EQ(controller.currentBitrate, 12'000'000) << "cannot step by itself";
    controller.observe(0, 3, 1'000, start + 0.3);
    EXPECT_EQ(controller.currentBitrate, 12'000'000) << "no growth any more: clear";
    EXPECT_FALSE(controller.pressureSinceSeconds);
    controller.observe(0, 4, 1'000, start + 0.6);
    controller.observe(0, 5, 1'000, start + 0.9);
    EXPECT_EQ(controller.currentBitrate, 10'000'000);
}

// New ceilings on the same link: a controller still at its ceiling takes the new one; one the
// link held below keeps its target (within the new ceilings) and its runs.
TEST(AdaptationCeilings, NewCeilingsKeepWhatTheLinkWasFoundToCarry) {
    struct Case {
        const char* name;
        AdaptationTarget current;
        AdaptationTarget newCeiling;
        AdaptationTarget expected;
        bool fresh;
    };
    const std::vector<Case> cases = {
        {"at the ceiling: a higher one", {12'000'000, 60}, {20'000'000, 30}, {20'000'000, 30}, true},
        {"at the ceiling: a lower one", {12'000'000, 60}, {8'000'000, 60}, {8'000'000, 60}, true},
        {"held below: kept", {6'000'000, 60}, {20'000'000, 60}, {6'000'000, 60}, false},
        {"held below: within the new ceiling", {6'000'000, 40}, {4'000'000, 30}, {4'000'000, 30},
         false},
    };
    for (const auto& c : cases) {
        AdaptationController controller = AdaptationController::fresh({12'000'000, 60});
        controller.currentBitrate = c.current.bitrate;
        controller.currentFps = c.current.framesPerSecond;
        controller.lastStepAtSeconds = start;
        const AdaptationController after = controller.withCeiling(c.newCeiling);
        EXPECT_EQ(after.target(), c.expected) << c.name;
        EXPECT_EQ(after.ceiling, c.newCeiling) << c.name;
        EXPECT_EQ(after.lastStepAtSeconds == start, !c.fresh) << c.name;
    }

    LinkAdaptiveFrameRateController frameRate = LinkAdaptiveFrameRateController::fresh(60);
    EXPECT_EQ(frameRate.withCeiling(30), LinkAdaptiveFrameRateController::fresh(30));
    frameRate.currentFps = 36;
    frameRate.lastStepAtSeconds = start;
    const auto kept = frameRate.withCeiling(30);
    EXPECT_EQ(kept.currentFps, 30);
    EXPECT_EQ(kept.frameRateCeiling, 30);
    EXPECT_EQ(kept.lastStepAtSeconds, start);
}

TEST(SendRateMeter, KeepsOneSecondOfFrameTimes) {
    SendRateMeter meter;
    EXPECT_EQ(meter.framesPerSecond(), 0);
    for (int i = 0; i <= 30; ++i) {
        meter.record(1'000, start + i / 30.0);
    }
    EXPECT_EQ(meter.bytesSent, 31'000);
    EXPECT_EQ(meter.frameTimes.size(), 31u) << "a time exactly one second old stays";
    EXPECT_NEAR(meter.framesPerSecond(), 30.0, 1e-6);
    meter.record(1'000, start + 1.5);
    EXPECT_EQ(meter.frameTimes.size(), 17u) << "0.5 s to 1.0 s, and 1.5 s";
    EXPECT_EQ(meter.bytesSent, 32'000);
    meter.record(10, start + 5.0);
    EXPECT_EQ(meter.frameTimes.size(), 1u);
    EXPECT_EQ(meter.framesPerSecond(), 0);
}

TEST(StageLatencyMeter, SummarisesTheWindowAndDropsStaleSamplesLazily) {
    StageLatencyMeter meter;
    EXPECT_EQ(meter.summary(), (StageLatencyMeter::Summary{0, 0, 0}));
    meter.record(1, start);
    meter.record(2, start + 0.01);
    EXPECT_EQ(meter.summary(), (StageLatencyMeter::Summary{2, 1, 2}));

    meter.record(90, start + 1.005); // the first sample left the window
    EXPECT_EQ(meter.summary(), (StageLatencyMeter::Summary{90, 46, 90}));
    EXPECT_EQ(meter.samples.size(), 3u) << "one stale sample of three is kept";

    for (int i = 1; i <= 600; ++i) {
        meter.record(i, start + 2 + i / 60.0);
    }
    EXPECT_EQ(meter.summary().current, 600);
    EXPECT_EQ(meter.summary().max, 600);
    EXPECT_LE(meter.samples.size(), 2u * 61u + 2u) << "bounded by the send rate";
}

} // namespace
} // namespace orvane
