/*
 * Feeds events to a timing recorder and compares the log lines it produces, with the clock
 * replaced by a variable the test sets. The recorder counts connections as it goes, so the rows
 * form one sequence and their order matters. Further tests cover the default clock and the
 * conversion of change kinds to text and back.
 */
#include "Orvane/settings/TimingLine.hpp"

#include "Platform/runtime/VirtualRuntime.hpp"
#include "Platform/system/Log.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using namespace std::chrono_literals;

TEST(TimingLineTest, LinesNumberConnectionsAndNameTheKind) {
    platform::LogCapture capture;
    std::uint64_t now = 0;
    // The clock reads now by reference, so each assignment before record decides the t value of
    // that line.
    TimingLine timing([&now] { return now; });
    struct Row {
        TimingEvent event;
        std::optional<DisplayChange> kind;
        std::uint64_t micros;
        std::string line;
    };
    // The count starts at 0 and rises before a connect line is written, so the first connect
    // already says conn=1 and the later one conn=2. Times may run backwards, as from 1000002 to 3,
    // and the largest 64-bit value must print unsigned.
    const Row rows[] = {
        {TimingEvent::change, DisplayChange::rotation, 7,
         "orv-timing v=1 side=mac event=change conn=0 kind=rotation t=7"},
        {TimingEvent::connect, std::nullopt, 1'000'000,
         "orv-timing v=1 side=mac event=connect conn=1 t=1000000"},
        {TimingEvent::change, DisplayChange::textSize, 1'000'001,
         "orv-timing v=1 side=mac event=change conn=1 kind=text-size t=1000001"},
        {TimingEvent::screenChange, std::nullopt, 1'000'002,
         "orv-timing v=1 side=mac event=screen-change conn=1 t=1000002"},
        {TimingEvent::change, DisplayChange::resolution, 3,
         "orv-timing v=1 side=mac event=change conn=1 kind=resolution t=3"},
        {TimingEvent::effectiveMode, std::nullopt, 4,
         "orv-timing v=1 side=mac event=effective-mode conn=1 t=4"},
        {TimingEvent::connect, std::nullopt, 5, "orv-timing v=1 side=mac event=connect conn=2 t=5"},
        {TimingEvent::change, DisplayChange::position, 18'446'744'073'709'551'615u,
         "orv-timing v=1 side=mac event=change conn=2 kind=position t=18446744073709551615"},
        {TimingEvent::firstFrame, std::nullopt, 0,
         "orv-timing v=1 side=mac event=first-frame conn=2 t=0"},
    };
    std::vector<std::string> expected;
    for (const auto& row : rows) {
        now = row.micros;
        timing.record(row.event, row.kind);
        expected.push_back(row.line);
    }
    EXPECT_EQ(capture.messages("Timing"), expected);
    for (const auto& entry : capture.entries()) {
        EXPECT_EQ(entry.level, platform::LogLevel::notice);
        EXPECT_EQ(entry.redactedMessage, entry.message) << "the line is public";
    }
}

TEST(TimingLineTest, TheDefaultClockIsTheMediaClockInMicroseconds) {
    platform::VirtualRuntime runtime;
    runtime.advance(2500ms);
    const auto micros = TimingLine::defaultMicros(runtime);
    EXPECT_EQ(micros(), runtime.mediaMicros());
    // The same function is called again after time has moved, so it has to read the runtime on
    // each call and not keep its first value.
    runtime.advance(1ms);
    EXPECT_EQ(micros(), runtime.mediaMicros());
}

TEST(TimingLineTest, KindsReadBackFromTheirTexts) {
    for (const auto kind : {DisplayChange::rotation, DisplayChange::textSize,
                            DisplayChange::resolution, DisplayChange::position}) {
        EXPECT_EQ(displayChangeFromText(displayChangeText(kind)), kind);
    }
    // Matching is exact: the enumerator's own spelling, a capital letter and a trailing space are
    // all refused.
    for (const auto* text : {"textSize", "Rotation", "", "position "}) {
        EXPECT_EQ(displayChangeFromText(text), std::nullopt) << text;
    }
}

} // namespace
} // namespace orvane
