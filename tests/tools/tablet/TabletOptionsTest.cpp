/*
 * Checks how the tablet's command line and script text become typed values, and how a read-rate
 * plan becomes a byte budget over time. Script and option tests feed text to a parser and compare
 * the fields it fills, or expect UsageError for malformed input. The budget tests pass in every
 * time point themselves, so they never sleep and their results are exact. Within a budget test the
 * order of calls matters, because spending and starting the steps change what later calls return.
 */
#include "tools/tablet/ReadBudget.hpp"
#include "tools/tablet/TabletOptions.hpp"

#include "tools/tablet/TabletScript.hpp"

#include <gtest/gtest.h>

namespace orvane::tablet {
namespace {

using namespace std::chrono_literals;

TEST(TabletScript, StepsAreParsedAndOrderedByTime) {
    // Semicolons and newlines both separate steps, # starts a comment, and a time without a unit
    // counts as milliseconds, so "at 100" and "at 100ms" tie.
    const auto steps = parseScript("at 1.5s clockSync; at 100ms pointerMove 100 200\n"
                                   "# a comment\n"
                                   "at 100 scroll 5 6 0 0 0 -3 12 1  # scroll with a phase\n"
                                   "at 0 report 6 2; at 0ms recovery 41 decoderError; at 2s close\n"
                                   "at 3s input 42 1 2; at 3s raw EE 00 00 00 00");
    ASSERT_EQ(steps.size(), 8u);
    EXPECT_EQ(steps[0].at, 0ms);
    const auto& report = std::get<SendReport>(steps[0].action).report;
    EXPECT_EQ(report.kind, 6);
    EXPECT_EQ(report.alternatesLeft, 2);
    // The script gives only kind and count, so the component index keeps its default of 255.
    EXPECT_EQ(report.componentIndex, 255);
    const auto& recovery = std::get<SendRecovery>(steps[1].action).request;
    EXPECT_EQ(recovery.lastGoodSequence, 41u);
    EXPECT_EQ(recovery.reason, transport::RecoveryReason::decoderError);
    // Steps of one time keep their written order.
    EXPECT_EQ(steps[2].at, 100ms);
    EXPECT_EQ(std::get<SendInput>(steps[2].action).event.kind, 1);
    EXPECT_EQ(std::get<SendInput>(steps[2].action).event.y, 200);
    const auto& scroll = std::get<SendInput>(steps[3].action).event;
    // The eight numbers are x, y, three zeros, then scrollX -3, scrollY 12 and buttons 1.
    EXPECT_EQ(scroll.kind, 5);
    EXPECT_EQ(scroll.scrollX, -3);
    EXPECT_EQ(scroll.scrollY, 12);
    EXPECT_EQ(scroll.buttons, 1);
    EXPECT_EQ(steps[4].at, 1500ms);
    EXPECT_TRUE(std::holds_alternative<SendClockSync>(steps[4].action));
    EXPECT_TRUE(std::holds_alternative<CloseConnection>(steps[5].action));
    EXPECT_EQ(std::get<SendInput>(steps[6].action).event.kind, 42);
    EXPECT_EQ(std::get<SendRaw>(steps[7].action).bytes,
              (std::vector<std::uint8_t>{0xEE, 0, 0, 0, 0}));
}

TEST(TabletScript, MistakesAreUsageErrors) {
    // In turn: no time, an unreadable time, no action, an unknown action, a missing coordinate,
    // 70000 beyond 16 bits, 40000 beyond a signed 16-bit value, a number as the recovery reason,
    // an odd count of hex digits, and twice an argument too many.
    for (const char* script :
         {"clockSync", "at soon clockSync", "at 1s", "at 1s fly", "at 1s pointerMove 1",
          "at 1s pointerMove 70000 1", "at 1s scroll 1 1 0 0 0 40000", "at 1s recovery 1 2",
          "at 1s raw ABC", "at 1s close now", "at 1s pointerMove 1 2 0 0 0 0 0 0 9"}) {
        SCOPED_TRACE(script);
        EXPECT_THROW(parseScript(script), UsageError);
    }
}

TEST(TabletOptions, DecodersAndDisplayMakeTheFeaturesMessage) {
    // A decoder reads index:codec:class:bitrate:profiles, and each profile reads
    // profile/level/mask. Numbers may be decimal or hexadecimal, so the bitrate 0x10 is 16.
    const auto options = parseOptions({"--cert-dir", "/tmp/x", "--decoder",
                                       "3:hevc:2:8000000:1/93/0x0F0F,2/90/0x00F0", "--decoder",
                                       "4:h264:1:0x10:100/51/255", "--display",
                                       "2560:1600:2500:1560", "--session-token", "9"});
    const auto features = options.features();
    EXPECT_EQ(features.flags, 0x1Fu);
    ASSERT_TRUE(features.decoderCapabilities.has_value());
    EXPECT_EQ(features.decoderCapabilities->sessionToken, 9u);
    ASSERT_EQ(features.decoderCapabilities->components.size(), 2u);
    const auto& hevc = features.decoderCapabilities->components[0];
    EXPECT_EQ(hevc.index, 3);
    EXPECT_EQ(hevc.codec, 2);
    EXPECT_EQ(hevc.decoderClass, 2);
    EXPECT_EQ(hevc.profiles.size(), 2u);
    EXPECT_EQ(features.decoderCapabilities->components[1].maxBitrateBps, 16u);
    ASSERT_TRUE(features.display.has_value());
    // Without masks given, one per profile entry in section order.
    EXPECT_EQ(features.display->tallPointMasks, (std::vector<std::uint16_t>{0x0F0F, 0x00F0, 255}));

    // Without a decoder or display the flags drop from 0x1F to 0x19, so those two sections account
    // for the bits 0x06.
    EXPECT_EQ(parseOptions({"--cert-dir", "/tmp/x"}).features().flags, 0x19u);
    // An explicit --flags replaces the computed value instead of adding to it.
    EXPECT_EQ(parseOptions({"--cert-dir", "/tmp/x", "--flags", "2"}).features().flags, 2u);
    // This misbehaving mode parses without --cert-dir, which the empty command line in the next
    // test may not omit.
    EXPECT_EQ(parseOptions({"--misbehave", "plain"}).misbehaviour, Misbehaviour::plain);
}

TEST(TabletOptions, MistakesAreUsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--cert-dir"},
        {"--cert-dir", "/tmp/x", "--port", "70000"},
        {"--cert-dir", "/tmp/x", "--decoder", "1:h264:1:5"},
        {"--cert-dir", "/tmp/x", "--decoder", "1:h264:1:5:100/51"},
        {"--cert-dir", "/tmp/x", "--display", "1:2:3"},
        {"--cert-dir", "/tmp/x", "--identity", "maybe"},
        {"--cert-dir", "/tmp/x", "--duration", "-1"},
        {"--cert-dir", "/tmp/x", "--raw", "0G"},
        {"--cert-dir", "/tmp/x", "--fly"},
        {"--cert-dir", "/tmp/x", "--read-rate", ""},
        {"--cert-dir", "/tmp/x", "--read-rate", "0"},
        {"--cert-dir", "/tmp/x", "--read-rate", "fast"},
        {"--cert-dir", "/tmp/x", "--read-rate", "4000000@soon"},
        {"--cert-dir", "/tmp/x", "--read-rate", "clear@1s,4000000"},
    };
    for (const auto& arguments : cases) {
        EXPECT_THROW(parseOptions(arguments), UsageError);
    }
}

TEST(TabletOptions, ReadRateStepsAreParsedInTimeOrder) {
    // Written out of order on purpose: 20 s stands before 5 s. The entry without a time comes
    // first, and "clear" becomes an absent rate.
    const auto options =
        parseOptions({"--cert-dir", "/tmp/x", "--read-rate", "8000000,clear@20s,4000000@5s"});
    const std::vector<ReadRateStep> expected{
        {std::nullopt, 8'000'000}, {5s, 4'000'000}, {20s, std::nullopt}};
    EXPECT_EQ(options.readRate, expected);
}

TEST(ReadBudget, ReadsKeepToTheRateInForceFromStepToStep) {
    using Clock = ReadBudget::Clock;
    const Clock::time_point start{};
    // 800 kbit/s (100,000 bytes a second) from the start, none from 1 s after the hello, 80 kbit/s
    // from 2 s after it.
    ReadBudget budget({{std::nullopt, 800'000}, {1s, std::nullopt}, {2s, 80'000}}, start);
    ASSERT_TRUE(budget.limits());

    // A full bucket to begin with (20 ms of the rate, at least 4096 bytes), then what refills.
    EXPECT_EQ(budget.allowance(start), 4096u);
    budget.spend(4096);
    EXPECT_EQ(budget.allowance(start), 0u);
    // Reading resumes once half the bucket is back: 2048 bytes at 100,000 bytes a second take
    // 20.48 ms.
    EXPECT_EQ(budget.resumeAt(start), start + 20480us);
    EXPECT_EQ(budget.allowance(start + 10ms), 1000u);
    // It never holds more than its depth, however long nothing was read.
    EXPECT_EQ(budget.allowance(start + 10s), 4096u);

    // Timed steps wait for the hello.
    const Clock::time_point hello = start + 10s;
    budget.startSteps(hello);
    budget.spend(4096);
    // The first rate still holds 1 ms before its step ends, and the bucket has long refilled to
    // its depth.
    EXPECT_EQ(budget.allowance(hello + 999ms), 4096u);
    EXPECT_EQ(budget.allowance(hello + 1s), ReadBudget::unlimited);
    // With no limit in force there is nothing to wait for, so the answer is the time passed in.
    EXPECT_EQ(budget.resumeAt(hello + 1s), hello + 1s);
    // The next limit starts with a full bucket; resuming waits for it, or for the next step.
    EXPECT_EQ(budget.allowance(hello + 2s), 4096u);
    budget.spend(4096);
    // 80 kbit/s is 10,000 bytes a second, so the 2048 bytes of half a bucket take 204.8 ms.
    EXPECT_EQ(budget.resumeAt(hello + 2s), hello + 2s + 204800us);
    ReadBudget clearing({{std::nullopt, 80'000}, {100ms, std::nullopt}}, start);
    clearing.startSteps(start);
    clearing.spend(4096);
    // Refilling half the bucket would take 204.8 ms, but the limit is lifted at 100 ms, and the
    // earlier of the two wins.
    EXPECT_EQ(clearing.resumeAt(start), start + 100ms);
}

TEST(ReadBudget, NoStepsReadWithoutLimit) {
    ReadBudget budget({}, ReadBudget::Clock::time_point{});
    EXPECT_FALSE(budget.limits());
    EXPECT_EQ(budget.allowance(ReadBudget::Clock::time_point{}), ReadBudget::unlimited);
}

} // namespace
} // namespace orvane::tablet
