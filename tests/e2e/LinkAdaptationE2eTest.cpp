// A link slower than the stream, from outside: orvane-e2e-stream-host streams a screen that
// changes all the time (30 pictures a second) to the reference tablet, which reads the stream at
// 4 Mbit/s for a while and then as fast as it comes again; its receive window stays small, so
// the host's sends wait for its reads as they would for a slow link. In each codec the stream
// fits the link within 3 s; from then on the pictures stay timely and the send backlog seldom
// overflows; once the link clears, the target climbs back step by step. What the host's log
// says of the targets is what a user's log shows.

#include "tests/e2e/HostProgram.hpp"
#include "tests/e2e/ProcessEvents.hpp"
#include "tests/support/QtTestSupport.hpp"

#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using namespace orvane::testsupport;

constexpr std::int64_t linkBitsPerSecond = 4'000'000;
// After the hello: the link slows, then clears; the tablet stops at the end (from its start).
constexpr std::int64_t slowAtMicros = 6'000'000;
constexpr std::int64_t clearAtMicros = 18'000'000;
constexpr int tabletSeconds = 28;
// What the stream must meet once it had this long to fit the link.
constexpr std::int64_t settleMicros = 3'000'000;
constexpr std::int64_t longestDelayMicros = 500'000;
constexpr std::int64_t longestGapMicros = 500'000;

// The host's log lines carry the wall clock; the tablet's times are the monotonic clock.
std::int64_t wallMinusMonotonicMicros() {
    using namespace std::chrono;
    const auto wall = duration_cast<microseconds>(system_clock::now().time_since_epoch());
    const auto monotonic = duration_cast<microseconds>(steady_clock::now().time_since_epoch());
    return (wall - monotonic).count();
}

struct LogLine {
    std::int64_t monotonicMicros = 0;
    std::string text;
};

// "2026-12-18 00:04:39.114477+0000 info [com.orvane.mac:NetworkPacketSink] ..." lines of the
// category, on the monotonic clock.
std::vector<LogLine> sinkLines(const std::string& log, std::int64_t wallMinusMonotonic) {
    std::vector<LogLine> lines;
    std::istringstream stream(log);
    for (std::string line; std::getline(stream, line);) {
        if (line.find("[com.orvane.mac:NetworkPacketSink]") == std::string::npos) {
            continue;
        }
        std::tm parts{};
        int micros = 0;
        if (std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%d.%d", &parts.tm_year, &parts.tm_mon,
                        &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec,
                        &micros) != 7) {
            continue;
        }
        parts.tm_year -= 1900;
        parts.tm_mon -= 1;
        const std::int64_t wall = static_cast<std::int64_t>(timegm(&parts)) * 1'000'000 + micros;
        lines.push_back({wall - wallMinusMonotonic, line});
    }
    return lines;
}

struct Target {
    std::int64_t atMicros = 0;
    std::int64_t bitrate = 0;
    int fps = 0;
};

std::vector<Target> targetsIn(const std::vector<LogLine>& lines) {
    std::vector<Target> targets;
    for (const LogLine& line : lines) {
        const auto at = line.text.find("adapting to the link \u2192 ");
        if (at == std::string::npos) {
            continue;
        }
        long long bitrate = 0;
        int fps = 0;
        if (std::sscanf(line.text.c_str() + at + std::string("adapting to the link \u2192 ").size(),
                        "%lld bit/s at %d fps", &bitrate, &fps) == 2) {
            targets.push_back({line.monotonicMicros, bitrate, fps});
        }
    }
    return targets;
}

// One step up of the adaptation: the frame rate by 10 to its ceiling first, then the bit rate
// by 2 Mbit/s to its ceiling.
Target stepUp(Target from, const Target& ceiling) {
    if (from.fps < ceiling.fps) {
        from.fps = std::min(from.fps + 10, ceiling.fps);
    } else {
        from.bitrate = std::min(from.bitrate + 2'000'000, ceiling.bitrate);
    }
    return from;
}

std::int64_t captureMicros(const json& frame) {
    // A picture encoded again without a capture carries its presentation time, which is the
    // host's clock when it was encoded.
    const auto capture = frame["captureWallClockMicros"].get<std::int64_t>();
    return capture > 0 ? capture : frame["presentationTimestampMicros"].get<std::int64_t>();
}

std::string describe(const Target& target) {
    return std::to_string(target.bitrate) + " bit/s at " + std::to_string(target.fps) + " fps";
}

struct Codec {
    const char* name;
    const char* decoder; // 640×400 at 30 pictures a second only
};

// The test's name shows the codec, not the bytes of the record.
void PrintTo(const Codec& codec, std::ostream* out) {
    *out << codec.name;
}

class LinkAdaptationE2e : public ::testing::TestWithParam<Codec> {};

TEST_P(LinkAdaptationE2e, ASlowLinkGetsASofterTimelyPictureAndTheRateComesBackWhenItClears) {
    testApplication();
    const Codec& codec = GetParam();
    QTemporaryDir home;
    const auto host =
        startHost(QStringLiteral(ORVANE_E2E_STREAM_HOST_PATH),
                  {"--approval", "allow", "--platform=simulated", "--screen", "moving"}, home);
    ASSERT_TRUE(host);
    const auto started = [&] { return !eventsIn(host->out, "started").empty(); };
    ASSERT_TRUE(waitFor(host->process, started, hostStartMillis)) << contentsOf(host->log);
    const int port = eventsIn(host->out, "started").at(0)["port"].get<int>();

    const QString tabletOut = home.filePath("tablet.out");
    QProcess tablet;
    tablet.setProgram(QStringLiteral(ORVANE_TABLET_PATH));
    tablet.setArguments({"--port", QString::number(port), "--cert-dir", home.filePath("tablet"),
                         "--device-id", "slow-link", "--device-name", "Slow Link Tablet",
                         "--decode", "--decoder", codec.decoder, "--read-rate",
                         QString("clear,%1@%2ms,clear@%3ms")
                             .arg(linkBitsPerSecond)
                             .arg(slowAtMicros / 1000)
                             .arg(clearAtMicros / 1000),
                         "--duration", QString::number(tabletSeconds)});
    tablet.setStandardOutputFile(tabletOut);
    tablet.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tablet.start();
    ASSERT_TRUE(tablet.waitForStarted(5000));
    ASSERT_TRUE(tablet.waitForFinished((tabletSeconds + 30) * 1000));
    const std::int64_t wallMinusMonotonic = wallMinusMonotonicMicros();
    signal(host->process, SIGTERM);
    ASSERT_TRUE(host->process.waitForFinished(30'000));
    const std::string log = contentsOf(host->log);

    const auto hellos = eventsIn(tabletOut, "hello");
    ASSERT_EQ(hellos.size(), 1u) << contentsOf(tabletOut);
    const auto hello = hellos[0]["receivedMicros"].get<std::int64_t>();
    const std::int64_t slow = hello + slowAtMicros;
    const std::int64_t settled = slow + settleMicros;
    const std::int64_t clear = hello + clearAtMicros;
    const auto frames = eventsIn(tabletOut, "videoFrame");
    ASSERT_FALSE(frames.empty()) << log;
    EXPECT_EQ(frames[0]["codec"], codec.name);
    EXPECT_LT(captureMicros(frames[0]), slow) << "the video ran before the link slowed";

    // The stream fits the link once settled: the pictures captured from then until the link
    // cleared carry no more bits a second than it.
    std::int64_t settledBytes = 0;
    std::int64_t settledCount = 0;
    for (const json& frame : frames) {
        const std::int64_t capture = captureMicros(frame);
        EXPECT_FALSE(frame.contains("decodeError")) << frame.dump();
        if (capture >= settled && capture < clear) {
            settledBytes += frame["bytes"].get<std::int64_t>();
            ++settledCount;
        }
    }
    ASSERT_GT(settledCount, 0) << log;
    const double settledRate =
        static_cast<double>(settledBytes) * 8.0 / (static_cast<double>(clear - settled) / 1e6);
    EXPECT_LE(settledRate, static_cast<double>(linkBitsPerSecond));

    // From then on every picture is decoded within 0.5 s of its capture, and the tablet never
    // waits longer than 0.5 s for the next one.
    std::optional<std::int64_t> previousReceived;
    std::int64_t longestDelay = 0;
    std::int64_t longestGap = 0;
    for (const json& frame : frames) {
        const auto received = frame["receivedMicros"].get<std::int64_t>();
        if (captureMicros(frame) >= settled) {
            longestDelay = std::max(longestDelay, frame["decodedMicros"].get<std::int64_t>() -
                                                      captureMicros(frame));
            EXPECT_LT(frame["decodedMicros"].get<std::int64_t>() - captureMicros(frame),
                      longestDelayMicros)
                << (captureMicros(frame) - hello) / 1000 << " ms after the hello: " << frame.dump();
        }
        if (received >= settled && previousReceived) {
            longestGap = std::max(longestGap, received - *previousReceived);
            EXPECT_LE(received - *previousReceived, longestGapMicros)
                << (received - hello) / 1000 << " ms after the hello: " << frame.dump();
        }
        previousReceived = received;
    }
    std::printf("%s once settled: %.0f kbit/s on a link of %lld, delay to decoded at most %lld "
                "ms, longest gap %lld ms\n",
                codec.name, settledRate / 1000, static_cast<long long>(linkBitsPerSecond / 1000),
                static_cast<long long>(longestDelay / 1000),
                static_cast<long long>(longestGap / 1000));

    // No keyframe storm: at most one overflow a minute once settled.
    const auto lines = sinkLines(log, wallMinusMonotonic);
    const auto overflows = std::count_if(lines.begin(), lines.end(), [&](const LogLine& line) {
        return line.monotonicMicros >= settled &&
               line.text.find("send backlog overflowed") != std::string::npos;
    });
    EXPECT_LE(overflows, 1) << log;

    // The log shows the adaptation: the ceiling first, a target that fits the link within 3 s
    // of its slowing, and once it cleared one step up after the other back to the ceiling.
    const auto targets = targetsIn(lines);
    ASSERT_FALSE(targets.empty()) << log;
    const Target ceiling = targets.front();
    EXPECT_TRUE(std::any_of(targets.begin(), targets.end(), [&](const Target& target) {
        return target.atMicros < settled && target.bitrate <= linkBitsPerSecond;
    })) << log;
    // From the last step down, each change is one step up. (The climb may start before the link
    // clears: a stream that fits the slow link without pressure, such as HEVC's, whose encoder
    // holds a rise back after its rate fell, lets the target climb while the link is slow.)
    std::vector<Target> climb;
    for (const Target& target : targets) {
        const bool down = !climb.empty() &&
                          (target.bitrate < climb.back().bitrate || target.fps < climb.back().fps);
        if (down) {
            climb.assign(1, target);
        } else {
            climb.push_back(target);
        }
    }
    // The log holds a line a second at most: a change there may be two steps when a completion
    // came late (the host's pictures and its log wait for the same busy processors).
    ASSERT_GE(climb.size(), 2u) << log;
    for (std::size_t k = 1; k < climb.size(); ++k) {
        const Target one = stepUp(climb[k - 1], ceiling);
        const Target two = stepUp(one, ceiling);
        const auto is = [&](const Target& expected) {
            return climb[k].bitrate == expected.bitrate && climb[k].fps == expected.fps;
        };
        EXPECT_TRUE(is(one) || is(two))
            << describe(climb[k - 1]) << " went to " << describe(climb[k]) << "\n"
            << log;
    }
    EXPECT_EQ(describe(climb.back()), describe(ceiling)) << log;
}

INSTANTIATE_TEST_SUITE_P(Codecs, LinkAdaptationE2e,
                         ::testing::Values(Codec{"h264", "0:h264:1:40000000:3/52/0x8000"},
                                           Codec{"hevc", "0:hevc:1:40000000:16/52/0x8000"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
