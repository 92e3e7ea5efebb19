// The link's strict figures, from outside, as the link tests cannot hold them on a busy machine:
// the stream host (the e2e host program, built beside this bench) streams a screen that changes
// all the time to the reference tablet, which reads slowly for a while and then as fast as it
// comes again. For a link that slows (4 Mbit/s from 6 s to 66 s, a minute once settled) and one
// that stalls (16 kbit/s from 6 s to 18 s), in each codec, it prints what the goals name beside
// the goal:
//  - slowing: how long after the slowing the encoded rate is at or under the link's (3 s), the
//    overflows once settled (at most one a minute), the keyframes forced, the longest delay
//    from capture to decoded (0.5 s) and the longest gap between pictures (0.5 s);
//  - stall: how long until the target is at the floor (about a second), the keyframes forced in
//    the stall (one), and how long after the link came back the first picture arrives (0.5 s).
// The reference is the link itself, in the same run: the encoded rate is printed as a share of
// what the tablet reads, and each delay beside the time the link takes for the largest picture.
// How fast this machine encodes decides much of it: run it on a quiet machine, and read the
// share of the processors used by others that it prints.
//
//   build/bench/bench/link_figures_bench [--codec h264|hevc] [--ladder 0x8000|0x0004]

#include "tests/e2e/HostProgram.hpp"
#include "tests/e2e/ProcessEvents.hpp"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using namespace orvane::testsupport;

constexpr std::int64_t slowAtMicros = 6'000'000;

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

std::int64_t captureMicros(const json& frame) {
    const auto capture = frame["captureWallClockMicros"].get<std::int64_t>();
    return capture > 0 ? capture : frame["presentationTimestampMicros"].get<std::int64_t>();
}

// The share of the processors that other programs used over a second.
double othersShare() {
    const auto read = [] {
        std::ifstream stat("/proc/stat");
        std::string cpu;
        std::uint64_t total = 0;
        std::uint64_t idle = 0;
        stat >> cpu;
        for (int field = 0; field < 8; ++field) {
            std::uint64_t value = 0;
            stat >> value;
            total += value;
            if (field == 3 || field == 4) {
                idle += value;
            }
        }
        return std::pair{total, idle};
    };
    const auto [total0, idle0] = read();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto [total1, idle1] = read();
    return total1 > total0 ? 1.0 - double(idle1 - idle0) / double(total1 - total0) : 0.0;
}

struct Run {
    std::int64_t hello = 0;
    std::vector<json> frames;
    std::vector<LogLine> lines;
};

std::optional<Run> run(const std::string& codec, const std::string& ladder, std::int64_t rate,
                       std::int64_t clearAtMicros, int seconds) {
    QTemporaryDir home;
    const auto host =
        startHost(QStringLiteral(ORVANE_E2E_STREAM_HOST_PATH),
                  {"--approval", "allow", "--platform=simulated", "--screen", "moving"}, home);
    if (!host ||
        !waitFor(host->process, [&] { return !eventsIn(host->out, "started").empty(); },
                 hostStartMillis)) {
        std::fprintf(stderr, "the host did not start\n");
        return std::nullopt;
    }
    const int port = eventsIn(host->out, "started").at(0)["port"].get<int>();
    const QString tabletOut = home.filePath("tablet.out");
    const std::string decoder =
        "0:" + codec + ":1:40000000:" + (codec == "hevc" ? "16" : "3") + "/52/" + ladder;
    QProcess tablet;
    tablet.setProgram(QStringLiteral(ORVANE_TABLET_PATH));
    tablet.setArguments({"--port", QString::number(port), "--cert-dir", home.filePath("tablet"),
                         "--device-id", "bench", "--device-name", "Bench Tablet", "--decode",
                         "--decoder", QString::fromStdString(decoder), "--read-rate",
                         QString("clear,%1@%2ms,clear@%3ms")
                             .arg(rate)
                             .arg(slowAtMicros / 1000)
                             .arg(clearAtMicros / 1000),
                         "--duration", QString::number(seconds)});
    tablet.setStandardOutputFile(tabletOut);
    tablet.start();
    tablet.waitForFinished((seconds + 30) * 1000);
    const std::int64_t wallMinusMonotonic = wallMinusMonotonicMicros();
    signal(host->process, SIGTERM);
    host->process.waitForFinished(30'000);
    const auto hellos = eventsIn(tabletOut, "hello");
    if (hellos.empty()) {
        std::fprintf(stderr, "the tablet got no hello\n");
        return std::nullopt;
    }
    Run result;
    result.hello = hellos[0]["receivedMicros"].get<std::int64_t>();
    result.frames = eventsIn(tabletOut, "videoFrame");
    result.lines = sinkLines(contentsOf(host->log), wallMinusMonotonic);
    return result;
}

std::size_t forced(const Run& run, std::int64_t from, std::int64_t to) {
    return static_cast<std::size_t>(
        std::count_if(run.lines.begin(), run.lines.end(), [&](const LogLine& line) {
            return line.monotonicMicros >= from && line.monotonicMicros < to &&
                   line.text.find("send backlog overflowed") != std::string::npos;
        }));
}

void slowing(const std::string& codec, const std::string& ladder) {
    constexpr std::int64_t link = 4'000'000;
    constexpr std::int64_t clearAt = 66'000'000;
    const auto result = run(codec, ladder, link, clearAt, 70);
    if (!result) {
        return;
    }
    const Run& r = *result;
    const std::int64_t slow = r.hello + slowAtMicros;
    const std::int64_t clear = r.hello + clearAt;
    // The encoded rate by capture time, in half seconds: fitted from the first half second from
    // which on every whole second until the clearing carries no more than the link.
    const auto bitsBetween = [&](std::int64_t from, std::int64_t to) {
        std::int64_t bytes = 0;
        for (const json& frame : r.frames) {
            if (captureMicros(frame) >= from && captureMicros(frame) < to) {
                bytes += frame["bytes"].get<std::int64_t>();
            }
        }
        return double(bytes) * 8;
    };
    std::optional<std::int64_t> fitted;
    for (std::int64_t at = slow; at + 1'000'000 <= clear && !fitted; at += 500'000) {
        bool fits = true;
        for (std::int64_t from = at; from + 1'000'000 <= clear; from += 500'000) {
            fits = fits && bitsBetween(from, from + 1'000'000) <= double(link);
        }
        if (fits) {
            fitted = at - slow;
        }
    }
    const std::int64_t settled = slow + 3'000'000;
    std::int64_t delay = 0;
    std::int64_t gap = 0;
    std::int64_t largest = 0;
    std::optional<std::int64_t> previous;
    for (const json& frame : r.frames) {
        const auto received = frame["receivedMicros"].get<std::int64_t>();
        if (captureMicros(frame) >= settled && captureMicros(frame) < clear) {
            delay = std::max(delay, frame["decodedMicros"].get<std::int64_t>() - captureMicros(frame));
            largest = std::max(largest, frame["bytes"].get<std::int64_t>());
        }
        if (received >= settled && received < clear && previous) {
            gap = std::max(gap, received - *previous);
        }
        previous = received;
    }
    const double settledMinutes = double(clear - settled) / 60e6;
    std::printf("%s, link slowed to %lld kbit/s:\n", codec.c_str(),
                static_cast<long long>(link / 1000));
    if (fitted) {
        std::printf("  encoded rate at or under the link %.1f s after the slowing (goal 3 s)\n",
                    double(*fitted) / 1e6);
    } else {
        std::printf("  encoded rate never at or under the link before it cleared (goal 3 s)\n");
    }
    std::printf("  once settled: %.0f %% of the link carried; %.1f overflows a minute (goal at most "
                "1); %zu keyframes forced while it slowed\n",
                100.0 * bitsBetween(settled, clear) / (double(link) * double(clear - settled) / 1e6),
                double(forced(r, settled, clear)) / settledMinutes,
                forced(r, slow, settled));
    std::printf("  delay capture to decoded at most %lld ms, longest gap %lld ms (goal 500 ms; "
                "the link carries the largest picture, %lld kB, in %lld ms)\n",
                static_cast<long long>(delay / 1000), static_cast<long long>(gap / 1000),
                static_cast<long long>(largest / 1000),
                static_cast<long long>(largest * 8 * 1000 / link));
}

void stall(const std::string& codec, const std::string& ladder) {
    constexpr std::int64_t link = 16'000;
    constexpr std::int64_t clearAt = 18'000'000;
    const auto result = run(codec, ladder, link, clearAt, 26);
    if (!result) {
        return;
    }
    const Run& r = *result;
    const std::int64_t stalled = r.hello + slowAtMicros;
    const std::int64_t clear = r.hello + clearAt;
    std::optional<std::int64_t> floorAt;
    for (const LogLine& line : r.lines) {
        if (line.monotonicMicros >= stalled &&
            line.text.find("\u2192 3000000 bit/s at 20 fps") != std::string::npos) {
            floorAt = line.monotonicMicros - stalled;
            break;
        }
    }
    std::optional<std::int64_t> firstAfter;
    for (const json& frame : r.frames) {
        if (frame["receivedMicros"].get<std::int64_t>() >= clear) {
            firstAfter = frame["receivedMicros"].get<std::int64_t>() - clear;
            break;
        }
    }
    std::printf("%s, link stalled at %lld kbit/s for %lld s:\n", codec.c_str(),
                static_cast<long long>(link / 1000),
                static_cast<long long>((clearAt - slowAtMicros) / 1'000'000));
    std::printf("  target at the floor %s (goal about a second); %zu keyframes forced in the "
                "stall (goal one at a time); first picture %s after the link came back (goal "
                "0.5 s)\n",
                floorAt ? (std::to_string(*floorAt / 1000) + " ms in").c_str() : "never",
                forced(r, stalled, clear + 1'000'000),
                firstAfter ? (std::to_string(*firstAfter / 1000) + " ms").c_str() : "never");
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    std::vector<std::string> codecs{"h264", "hevc"};
    std::string ladder = "0x8000"; // 640×400 at 30 pictures a second
    for (int k = 1; k + 1 < argc; k += 2) {
        const std::string flag = argv[k];
        if (flag == "--codec") {
            codecs = {argv[k + 1]};
        } else if (flag == "--ladder") {
            ladder = argv[k + 1];
        }
    }
    std::printf("processors used by others before the run: %.0f %%\n", othersShare() * 100);
    for (const auto& codec : codecs) {
        slowing(codec, ladder);
        stall(codec, ladder);
    }
    std::printf("processors used by others after the run: %.0f %%\n", othersShare() * 100);
    return 0;
}
