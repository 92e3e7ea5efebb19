/*
 * Checks the printf-like log formatter and the Logger that puts its results out. Table rows hold a
 * format, its arguments and the expected texts, once in full and once with private values hidden.
 * The Logger tests read lines back through a LogCapture, which holds both forms, or by catching
 * stderr, where only the redacted form may appear. A capture sees lines from other threads as
 * well, and an inner capture does not keep them from the outer one.
 */
#include "Platform/system/Log.hpp"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace orvane::platform {
namespace {

// A type with a description() method can be passed as an argument: it renders as that text and,
// under a bare %@, is hidden like a string.
struct Described {
    std::string description() const { return "The connection was lost."; }
};

struct FormatCase {
    std::string format;
    std::vector<FormatArg> args;
    std::string shown;
    // Compared only in the first test; the table of mismatched arguments leaves it empty.
    std::string redacted;
};

// What gets hidden depends on the conversion: text under a bare %s or %@ becomes <private>, while
// numbers and %c stay visible. The marks override this both ways, so %{public}s shows its text and
// %{private}d hides a number.
TEST(LogFormat, RendersTheConversionsTheHostUses) {
    // A star takes an argument of its own: {0, 8.0} under %.*f means precision 0 and gives 8.
    // Integers are cut to the size the conversion names, so -1 is 4294967295 under %u and 255
    // under %hhu. 2.25 under %05.1f gives 002.2, because an exact tie goes to the even digit.
    const std::vector<FormatCase> cases = {
        {"clock-sync decode failed: %{public}s",
         {"Unknown message type tag: 0x06"},
         "clock-sync decode failed: Unknown message type tag: 0x06",
         "clock-sync decode failed: Unknown message type tag: 0x06"},
        {"Unknown message type tag: 0x%02X",
         {6},
         "Unknown message type tag: 0x06",
         "Unknown message type tag: 0x06"},
        {"tag 0x%02x / %X", {std::uint8_t{0xAB}, 255u}, "tag 0xab / FF", "tag 0xab / FF"},
        {"adb exited %d for `%s`%s",
         {1, "reverse tcp:9000 tcp:9000", ": error"},
         "adb exited 1 for `reverse tcp:9000 tcp:9000`: error",
         "adb exited 1 for `<private>`<private>"},
        {"adb timed out after %.*fs for `%s`; terminated",
         {0, 8.0, "devices"},
         "adb timed out after 8s for `devices`; terminated",
         "adb timed out after 8s for `<private>`; terminated"},
        {"encoder %{public}llu hung in %{public}s for %{public}llu ms; abandoning it",
         {std::uint64_t{3}, "encode", std::uint64_t{4012}},
         "encoder 3 hung in encode for 4012 ms; abandoning it",
         "encoder 3 hung in encode for 4012 ms; abandoning it"},
        {"capturing display %{public}u (mode %{public}s px) at %{public}ld\u00D7%{public}ld px",
         {7u, "1280\u00D7800", 2560L, 1600L},
         "capturing display 7 (mode 1280\u00D7800 px) at 2560\u00D71600 px",
         "capturing display 7 (mode 1280\u00D7800 px) at 2560\u00D71600 px"},
        {"VTSessionSetProperty(%{public}@) failed with status %{public}d",
         {"AverageBitRate", -12902},
         "VTSessionSetProperty(AverageBitRate) failed with status -12902",
         "VTSessionSetProperty(AverageBitRate) failed with status -12902"},
        {"dropped: %@", {Described{}}, "dropped: The connection was lost.", "dropped: <private>"},
        {"Looks like %d \u00D7 %d \u00B7 %.2f\u00D7",
         {1280, 800, 1.5},
         "Looks like 1280 \u00D7 800 \u00B7 1.50\u00D7",
         "Looks like 1280 \u00D7 800 \u00B7 1.50\u00D7"},
        {"Right of %@, %d%% down",
         {"Built-in Display", 40},
         "Right of Built-in Display, 40% down",
         "Right of <private>, 40% down"},
        {"secret %{private}d, %5d|%-4d|%05.1f|%i",
         {42, 7, 3, 2.25, -1},
         "secret 42,     7|3   |002.2|-1",
         "secret <private>,     7|3   |002.2|-1"},
        {"%lu %lld %u %hhu",
         {std::uint64_t{18446744073709551615u}, std::int64_t{-5}, -1, -1},
         "18446744073709551615 -5 4294967295 255",
         "18446744073709551615 -5 4294967295 255"},
        {"%.3s|%c|%{public}s", {"abcdef", 65, true}, "abc|A|true", "<private>|A|true"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(renderFormat(c.format, c.args), c.shown) << c.format;
        // The marker replaces the whole conversion and precision does not cut it: %.3s gives
        // <private>, not its first three letters.
        EXPECT_EQ(renderFormat(c.format, c.args, {.redactPrivate = true}), c.redacted) << c.format;
    }
}

TEST(LogFormat, MismatchedArgumentsRenderSomethingSensible) {
    // Text under %d and a number under %s are written as what they are, while numbers convert: 3
    // becomes 3.000000 under %f and 2.9 is cut to 2 under %d. Absent arguments show as <missing>,
    // extra ones are dropped, and unknown or unfinished conversions are copied as they stand. Text
    // given for a star leaves the default six decimals. A width of 100000 is held to 512, here 511
    // spaces and one digit.
    const std::vector<FormatCase> cases = {
        {"%d and %s", {"text", 12}, "text and 12", ""},
        {"%f %d", {3, 2.9}, "3.000000 2", ""},
        {"%s %d", {}, "<missing> <missing>", ""},
        {"%{public}s %q %", {"x"}, "x %q %", ""},
        {"%{public", {1}, "%{public", ""},
        {"%.*f", {"not a number", 1.25}, "1.250000", ""},
        {"%*d|", {100000, 1}, std::string(511, ' ') + "1|", ""},
        {"extra %d", {1, 2, 3}, "extra 1", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(renderFormat(c.format, c.args), c.shown) << c.format;
    }
}

TEST(LogFormat, ArgumentsCannotForgeALine) {
    // Unescaped, the newline in this argument would start what looks like another log line.
    // Characters without a short escape are written as hex bytes, such as \x7F.
    EXPECT_EQ(renderFormat("name %{public}s", {FormatArg("Tab\nlet\r\t\x01\x7F")},
                           {.escapeArguments = true}),
              "name Tab\\nlet\\r\\t\\x01\\x7F");
    // C2 85 and E2 80 A8 are UTF-8 for U+0085 and U+2028, which some readers treat as line breaks,
    // so they appear as code points. A lone FF is not valid UTF-8 and appears as a byte, while C3
    // A9, an ordinary é, passes unchanged. The literal is split because a hex escape takes every
    // hex digit after it: \x85b would be read as one escape.
    EXPECT_EQ(escapeControlCharacters("a\xC2\x85"
                                      "b\xE2\x80\xA8"
                                      "c\xFF"
                                      "d\xC3\xA9"),
              "a\\u{0085}b\\u{2028}c\\xFFd\xC3\xA9");
    // The format's own text is left alone.
    EXPECT_EQ(renderFormat("one\ttwo %d", {FormatArg(1)}, {.escapeArguments = true}), "one\ttwo 1");
}

TEST(Logger, CaptureRecordsCategoryLevelAndBothForms) {
    LogCapture capture;
    Logger log{"VideoStreamServer"};
    log.error("clock-sync decode failed: %{public}s", std::string("bad\nline"));
    log.info("pairing %s approved", "Pixel Tablet");
    log.debug("status %d", -12902);
    Logger{"UsbReadiness"}.notice("plain");
    // The newline is escaped in the full form as well as in the redacted one. The debug line is
    // recorded here although stderr leaves that level out by default.
    EXPECT_EQ(capture.entries(),
              (std::vector<LogEntry>{
                  {"VideoStreamServer", LogLevel::error, "clock-sync decode failed: bad\\nline",
                   "clock-sync decode failed: bad\\nline"},
                  {"VideoStreamServer", LogLevel::info, "pairing Pixel Tablet approved",
                   "pairing <private> approved"},
                  {"VideoStreamServer", LogLevel::debug, "status -12902", "status -12902"},
                  {"UsbReadiness", LogLevel::notice, "plain", "plain"},
              }));
    EXPECT_EQ(capture.messages("UsbReadiness"), std::vector<std::string>{"plain"});
}

TEST(Logger, StderrShowsTheRedactedLineWithSubsystemAndCategory) {
    testing::internal::CaptureStderr();
    Logger{"TrustedDeviceStore"}.notice("paired %s as %{public}s", "secret-id", "Tablet");
    Logger{"TrustedDeviceStore"}.debug("not shown at the default output level");
    std::string out = testing::internal::GetCapturedStderr();
    // The search starts at the level, so whatever precedes it on the line is left open.
    EXPECT_NE(out.find(" notice [com.orvane.mac:TrustedDeviceStore] paired <private> as Tablet\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("secret-id"), std::string::npos);
    EXPECT_EQ(out.find("not shown"), std::string::npos);
    // A single newline shows that the notice took one line and that the debug call added none.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST(Logger, CapturesNestAndRestoreAndSeeOtherThreads) {
    LogCapture outer;
    {
        LogCapture inner;
        // Joining before the check makes sure the line has been logged. The thread is told nothing
        // about the capture, so capturing is not tied to the thread that started it.
        std::thread([] { Logger{"H264Encoder"}.notice("from the encoder thread"); }).join();
        EXPECT_EQ(inner.messages("H264Encoder"),
                  std::vector<std::string>{"from the encoder thread"});
    }
    Logger{"H264Encoder"}.notice("after");
    // The first line was logged while the inner capture was active and still reached the outer
    // one; the second shows that logging carries on after the inner one is gone.
    EXPECT_EQ(outer.messages("H264Encoder"),
              (std::vector<std::string>{"from the encoder thread", "after"}));
}

} // namespace
} // namespace orvane::platform
