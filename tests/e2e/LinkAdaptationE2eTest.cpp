// A link slower than the stream, from outside: orvane-e2e-stream-host streams a screen that
// changes all the time (30 pictures a second) to the reference tablet, which reads the stream
// slowly for a while and then as fast as it comes again; its receive window stays small, so
// the host's sends wait for its reads as they would for a slow link. What is judged is what the
// host decides, with margin, so that a machine busy with other work passes as an idle one does:
// the target in its log, the encoded rate against the link, the overflows and the keyframes
// they force, how long pictures wait in the sink. How fast the pictures reach the tablet
// depends on how fast this machine encodes; the tests print it beside what they judge.
//
// A slowing (4 Mbit/s): the stream fits the link, without a keyframe storm, and once the link
// clears the target climbs back step by step. A stall (16 kbit/s, a link that fades): the target
// goes to the floor, one keyframe waits for the link instead of one every few pictures, and
// once the link carries again the pictures come at once and the target climbs.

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
constexpr std::int64_t stallBitsPerSecond = 16'000;
// After the hello: the link slows (or stalls), then clears; the tablet stops at the end.
constexpr std::int64_t slowAtMicros = 6'000'000;
constexpr std::int64_t clearAtMicros = 18'000'000;
// Long enough after the clearing for a rise held back after an overflow (20 s at most here)
// and the climb after it.
constexpr int slowTabletSeconds = 50;
constexpr int stallTabletSeconds = 32;
// What the stream must meet once it had this long to fit the link: 3 s, and as much again for
// a machine whose processors are busy with other work.
constexpr std::int64_t settleMicros = 6'000'000;
// The floor of the adaptation, at the 30 pictures a second of the mode.
constexpr std::int64_t floorBitrate = 3'000'000;
constexpr int floorFps = 20;
// How long a picture may wait in the sink, from the encoder to the link, once settled: the
// backlog of eight pictures on the slow link, with margin for a busy machine.
constexpr std::int64_t longestQueueingMicros = 1'500'000;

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

// One run of the host and the tablet, and what each wrote.
struct LinkRun {
    std::string log;
    std::int64_t hello = 0;
    std::vector<json> frames;
    std::vector<LogLine> lines;
};

LinkRun runTablet(const Codec& codec, const QString& readRate, int seconds) {
    LinkRun run;
    testApplication();
    QTemporaryDir home;
    const auto host =
        startHost(QStringLiteral(ORVANE_E2E_STREAM_HOST_PATH),
                  {"--approval", "allow", "--platform=simulated", "--screen", "moving"}, home);
    EXPECT_TRUE(host);
    if (!host) {
        return run;
    }
    const auto started = [&] { return !eventsIn(host->out, "started").empty(); };
    EXPECT_TRUE(waitFor(host->process, started, hostStartMillis)) << contentsOf(host->log);
    if (!started()) {
        return run;
    }
    const int port = eventsIn(host->out, "started").at(0)["port"].get<int>();

    const QString tabletOut = home.filePath("tablet.out");
    QProcess tablet;
    tablet.setProgram(QStringLiteral(ORVANE_TABLET_PATH));
    tablet.setArguments({"--port", QString::number(port), "--cert-dir", home.filePath("tablet"),
                         "--device-id", "slow-link", "--device-name", "Slow Link Tablet",
                         "--decode", "--decoder", codec.decoder, "--read-rate", readRate,
                         "--duration", QString::number(seconds)});
    tablet.setStandardOutputFile(tabletOut);
    tablet.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tablet.start();
    EXPECT_TRUE(tablet.waitForStarted(5000));
    EXPECT_TRUE(tablet.waitForFinished((seconds + 30) * 1000));
    const std::int64_t wallMinusMonotonic = wallMinusMonotonicMicros();
    signal(host->process, SIGTERM);
    EXPECT_TRUE(host->process.waitForFinished(30'000));
    run.log = contentsOf(host->log);
    const auto hellos = eventsIn(tabletOut, "hello");
    EXPECT_EQ(hellos.size(), 1u) << contentsOf(tabletOut);
    if (hellos.size() != 1) {
        return run;
    }
    run.hello = hellos[0]["receivedMicros"].get<std::int64_t>();
    run.frames = eventsIn(tabletOut, "videoFrame");
    run.lines = sinkLines(run.log, wallMinusMonotonic);
    return run;
}

// The bits a second of the pictures captured from `from` until `to`.
double encodedRate(const std::vector<json>& frames, std::int64_t from, std::int64_t to) {
    std::int64_t bytes = 0;
    for (const json& frame : frames) {
        const std::int64_t capture = captureMicros(frame);
        if (capture >= from && capture < to) {
            bytes += frame["bytes"].get<std::int64_t>();
        }
    }
    return static_cast<double>(bytes) * 8.0 / (static_cast<double>(to - from) / 1e6);
}

// How long the picture waited in the sink: from the encoder's output to the link.
std::int64_t queueingMicros(const json& frame) {
    return frame["wireOutWallClockMicros"].get<std::int64_t>() -
           frame["encodeDoneWallClockMicros"].get<std::int64_t>();
}

std::vector<LogLine> forcedKeyframes(const std::vector<LogLine>& lines, std::int64_t from,
                                     std::int64_t to) {
    std::vector<LogLine> found;
    for (const LogLine& line : lines) {
        if (line.monotonicMicros >= from && line.monotonicMicros < to &&
            line.text.find("send backlog overflowed") != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

// From the last step down on, each change of the target is one step up (or two: the log holds a
// line a second at most, and a completion may come late on a busy machine).
void expectAClimbStepByStep(const std::vector<Target>& targets, const Target& ceiling,
                            bool toTheCeiling, const std::string& log) {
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
    if (toTheCeiling) {
        EXPECT_EQ(describe(climb.back()), describe(ceiling)) << log;
    }
}

class LinkAdaptationE2e : public ::testing::TestWithParam<Codec> {};

TEST_P(LinkAdaptationE2e, ASlowLinkGetsAStreamThatFitsItWithoutAKeyframeStormAndTheRateComesBack) {
    const Codec& codec = GetParam();
    const LinkRun run = runTablet(codec,
                              QString("clear,%1@%2ms,clear@%3ms")
                                  .arg(linkBitsPerSecond)
                                  .arg(slowAtMicros / 1000)
                                  .arg(clearAtMicros / 1000),
                              slowTabletSeconds);
    ASSERT_FALSE(run.frames.empty()) << run.log;
    const std::int64_t slow = run.hello + slowAtMicros;
    const std::int64_t settled = slow + settleMicros;
    const std::int64_t clear = run.hello + clearAtMicros;
    EXPECT_EQ(run.frames[0]["codec"], codec.name);
    EXPECT_LT(captureMicros(run.frames[0]), slow) << "the video ran before the link slowed";

    // Once settled, the stream carries no more than the link, and no picture waits long in the
    // sink; every picture decodes.
    const double settledRate = encodedRate(run.frames, settled, clear);
    EXPECT_LE(settledRate, static_cast<double>(linkBitsPerSecond)) << run.log;
    std::int64_t longestQueueing = 0;
    std::int64_t longestDelay = 0;
    std::optional<std::int64_t> previousReceived;
    std::int64_t longestGap = 0;
    for (const json& frame : run.frames) {
        EXPECT_FALSE(frame.contains("decodeError")) << frame.dump();
        const auto received = frame["receivedMicros"].get<std::int64_t>();
        if (captureMicros(frame) >= settled) {
            longestQueueing = std::max(longestQueueing, queueingMicros(frame));
            longestDelay = std::max(longestDelay, frame["decodedMicros"].get<std::int64_t>() -
                                                      captureMicros(frame));
            EXPECT_LT(queueingMicros(frame), longestQueueingMicros)
                << (captureMicros(frame) - run.hello) / 1000 << " ms after the hello: "
                << frame.dump();
        }
        if (received >= settled && previousReceived) {
            longestGap = std::max(longestGap, received - *previousReceived);
        }
        previousReceived = received;
    }
    std::printf("%s once settled: %.0f kbit/s on a link of %lld, longest wait in the sink %lld "
                "ms, delay to decoded at most %lld ms, longest gap %lld ms\n",
                codec.name, settledRate / 1000, static_cast<long long>(linkBitsPerSecond / 1000),
                static_cast<long long>(longestQueueing / 1000),
                static_cast<long long>(longestDelay / 1000),
                static_cast<long long>(longestGap / 1000));

    // No keyframe storm: at most one overflow once settled (they are logged as the keyframe
    // each asks for is forced), and few while the link slowed.
    EXPECT_LE(forcedKeyframes(run.lines, settled, run.hello + slowTabletSeconds * 1'000'000LL)
                  .size(),
              1u)
        << run.log;
    EXPECT_LE(forcedKeyframes(run.lines, slow, settled).size(), 4u) << run.log;

    // The log shows the adaptation: the ceiling first; where the encoder filled the link after
    // it slowed (a busy machine's may not), a target at or under the link before it settled;
    // once it cleared, one step up after the other back to the ceiling.
    const auto targets = targetsIn(run.lines);
    ASSERT_FALSE(targets.empty()) << run.log;
    const Target ceiling = targets.front();
    if (encodedRate(run.frames, slow, slow + 2'000'000) > static_cast<double>(linkBitsPerSecond)) {
        EXPECT_TRUE(std::any_of(targets.begin(), targets.end(), [&](const Target& target) {
            return target.atMicros < settled && target.bitrate <= linkBitsPerSecond;
        })) << run.log;
    }
    // An encoder starved by a busy machine may never have filled the slow link: then nothing fell,
    // and there is nothing to climb back from.
    const bool fell = std::any_of(targets.begin(), targets.end(), [&](const Target& target) {
        return target.bitrate < ceiling.bitrate || target.fps < ceiling.fps;
    });
    if (fell) {
        // Back to the ceiling, unless the host met pressure again after the link cleared (a busy
        // machine's late sends count as such), which holds the last steps back a while: then at
        // least above the slow link.
        bool downAfterClear = false;
        for (std::size_t k = 1; k < targets.size(); ++k) {
            downAfterClear = downAfterClear ||
                             (targets[k].atMicros >= clear &&
                              (targets[k].bitrate < targets[k - 1].bitrate ||
                               targets[k].fps < targets[k - 1].fps));
        }
        expectAClimbStepByStep(targets, ceiling, !downAfterClear, run.log);
        EXPECT_GT(targets.back().bitrate, linkBitsPerSecond) << run.log;
    } else {
        std::printf("%s: the encoder never filled the slow link; no step down to climb back from\n",
                    codec.name);
    }
}

TEST_P(LinkAdaptationE2e, AStalledLinkMeetsTheFloorWithOneKeyframeAndThePicturesComeBackAtOnce) {
    const Codec& codec = GetParam();
    const LinkRun run = runTablet(codec,
                              QString("clear,%1@%2ms,clear@%3ms")
                                  .arg(stallBitsPerSecond)
                                  .arg(slowAtMicros / 1000)
                                  .arg(clearAtMicros / 1000),
                              stallTabletSeconds);
    ASSERT_FALSE(run.frames.empty()) << run.log;
    const std::int64_t stall = run.hello + slowAtMicros;
    const std::int64_t clear = run.hello + clearAtMicros;

    // The target goes to the floor while the link stalls (within about a second; three here,
    // for a busy machine's main thread).
    const auto targets = targetsIn(run.lines);
    ASSERT_FALSE(targets.empty()) << run.log;
    const auto floor = std::find_if(targets.begin(), targets.end(), [&](const Target& target) {
        return target.atMicros >= stall && target.bitrate == floorBitrate && target.fps == floorFps;
    });
    ASSERT_NE(floor, targets.end()) << run.log;
    EXPECT_LT(floor->atMicros - stall, 3'000'000) << run.log;

    // One keyframe for the stall, not one every few pictures: the overflow's keyframe is forced
    // once the frame in flight has been carried.
    EXPECT_LE(forcedKeyframes(run.lines, stall, clear + 1'000'000).size(), 2u) << run.log;
    std::size_t keyframes = 0;
    for (const json& frame : run.frames) {
        EXPECT_FALSE(frame.contains("decodeError")) << frame.dump();
        const auto received = frame["receivedMicros"].get<std::int64_t>();
        if (frame["keyframe"] == true && received >= stall && received < clear + 1'000'000) {
            ++keyframes;
        }
    }
    EXPECT_LE(keyframes, 3u) << run.log;

    // Once the link carries again, the pictures come at once (within 0.5 s; two here, for a busy
    // machine), and the target climbs from the floor step by step.
    const auto after = std::find_if(run.frames.begin(), run.frames.end(), [&](const json& frame) {
        return frame["receivedMicros"].get<std::int64_t>() >= clear;
    });
    ASSERT_NE(after, run.frames.end()) << run.log;
    const std::int64_t firstAfter = (*after)["receivedMicros"].get<std::int64_t>() - clear;
    EXPECT_LT(firstAfter, 2'000'000) << run.log;
    std::printf("%s: at the floor %lld ms into the stall, %zu keyframes forced, the first picture "
                "%lld ms after the link came back\n",
                codec.name, static_cast<long long>((floor->atMicros - stall) / 1000),
                forcedKeyframes(run.lines, stall, clear + 1'000'000).size(),
                static_cast<long long>(firstAfter / 1000));
    // (Not always to the ceiling: an overflow late in the stall holds the bit rate back a while.)
    const std::vector<Target> fromTheFloor(floor, targets.end());
    ASSERT_GE(fromTheFloor.size(), 2u) << run.log;
    expectAClimbStepByStep(fromTheFloor, targets.front(), false, run.log);
}

INSTANTIATE_TEST_SUITE_P(Codecs, LinkAdaptationE2e,
                         ::testing::Values(Codec{"h264", "0:h264:1:40000000:3/52/0x8000"},
                                           Codec{"hevc", "0:hevc:1:40000000:16/52/0x8000"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
