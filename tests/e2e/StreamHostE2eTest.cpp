// The stream host end to end: orvane-e2e-stream-host runs the stream host with its real parts on
// a simulated display (whatever DISPLAY says), and the reference tablet pairs, gets its mode,
// decodes the video, is told of the host's stop before the close and, after a new start, is let
// in by its pinned certificate. The test waits for the processes' events, never for a time.

#include "tests/e2e/HostProgram.hpp"
#include "tests/e2e/ProcessEvents.hpp"
#include "tests/support/QtTestSupport.hpp"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <vector>

namespace {

using nlohmann::json;
using namespace orvane::testsupport;

TEST(StreamHostE2e, ThePairedTabletDecodesVideoIsToldOfTheStopAndIsLetInAgainByItsPin) {
    orvane::testsupport::testApplication();
    QTemporaryDir home;
    const auto host = startHost(QStringLiteral(ORVANE_E2E_STREAM_HOST_PATH),
                                {"--approval", "allow", "--platform=simulated"}, home);
    ASSERT_TRUE(host);

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const auto started = [&] { return eventsIn(host->out, "started").size() >= size_t(round); };
        ASSERT_TRUE(waitFor(host->process, started, hostStartMillis)) << contentsOf(host->log);
        const json start = eventsIn(host->out, "started").back();
        ASSERT_EQ(start["encoding"], true) << start.dump();

        // An H.264 decoder with every profile and level the planner may choose; no duration,
        // so only the host ends the run.
        const QString tabletOut = home.filePath(QString("tablet%1.out").arg(round));
        QProcess tablet;
        tablet.setProgram(QStringLiteral(ORVANE_TABLET_PATH));
        tablet.setArguments({"--port", QString::number(start["port"].get<int>()), "--cert-dir",
                             home.filePath("tablet"), "--device-id", "stream-host-1",
                             "--device-name", "Stream Host Tablet", "--decode", "--decoder",
                             "0:h264:1:40000000:3/52/0xFFFF,2/52/0xFFFF,1/52/0xFFFF"});
        tablet.setStandardOutputFile(tabletOut);
        tablet.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        tablet.start();
        ASSERT_TRUE(tablet.waitForStarted(5000));
        ASSERT_TRUE(waitFor(tablet, [&] { return eventsIn(tabletOut, "videoFrame").size() >= 10; }))
            << contentsOf(tabletOut) << contentsOf(host->log);

        signal(host->process, SIGUSR1);
        ASSERT_TRUE(tablet.waitForFinished(30'000));
        EXPECT_EQ(tablet.exitCode(), 0) << contentsOf(tabletOut);
        ASSERT_TRUE(waitFor(host->process, [&] {
            return eventsIn(host->out, "stopped").size() >= size_t(round);
        })) << contentsOf(host->log);
        EXPECT_EQ(eventsIn(host->out, "stopped").back()["encoding"], false);

        const auto modes = eventsIn(tabletOut, "effectiveMode");
        ASSERT_EQ(modes.size(), 1u) << contentsOf(tabletOut);
        EXPECT_EQ(modes[0]["terminal"], 0);
        EXPECT_EQ(modes[0]["codec"], 1);

        const auto frames = eventsIn(tabletOut, "videoFrame");
        EXPECT_EQ(frames.at(0)["keyframe"], true);
        std::size_t decoded = 0;
        for (const json& frame : frames) {
            EXPECT_FALSE(frame.contains("decodeError")) << frame.dump();
            EXPECT_EQ(frame["codec"], "h264");
            EXPECT_EQ(frame["width"], modes[0]["width"]);
            EXPECT_EQ(frame["height"], modes[0]["height"]);
            decoded += frame["decoded"].get<std::size_t>();
        }
        EXPECT_EQ(decoded, frames.size());

        // The session end comes before the host's close.
        const auto events = allEventsIn(tabletOut);
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events.back()["event"], "close");
        EXPECT_EQ(events.back()["by"], "host") << events.back().dump();
        EXPECT_EQ(events[events.size() - 2]["event"], "sessionEnd");
        EXPECT_EQ(events[events.size() - 2]["reason"], "sharingStopped");
        EXPECT_EQ(eventsIn(tabletOut, "sessionEnd").size(), 1u);

        if (round == 1) {
            signal(host->process, SIGUSR2);
        }
    }
    // Asked once, at pairing; the second time the pinned certificate let the tablet in.
    EXPECT_EQ(eventsIn(host->out, "approvalRequest").size(), 1u);
    EXPECT_TRUE(eventsIn(host->out, "encoderHang").empty());

    host->process.terminate();
    ASSERT_TRUE(host->process.waitForFinished(15'000));
    EXPECT_EQ(host->process.exitCode(), 0) << contentsOf(host->log);
}

// Tablets that each play one mode only, one that a software encoder here may not sustain: each
// gets decodable video in that mode, served at the rate the encoder manages. The host serves at
// once, with the figures it has before its encoders are measured, as a first start does.
TEST(StreamHostE2e, ATabletThatPlaysOneModeOnlyGetsDecodableVideoInIt) {
    orvane::testsupport::testApplication();
    QTemporaryDir home;
    const auto host = startHost(
        QStringLiteral(ORVANE_E2E_STREAM_HOST_PATH),
        {"--approval", "allow", "--platform=simulated", "--encoder-figures", "serve"}, home, {},
        EncoderFigures::measured);
    ASSERT_TRUE(host);
    const auto started = [&] { return !eventsIn(host->out, "started").empty(); };
    ASSERT_TRUE(waitFor(host->process, started, hostStartMillis)) << contentsOf(host->log);
    const int port = eventsIn(host->out, "started").back()["port"].get<int>();

    struct Case {
        const char* name;
        const char* decoder;
        int codec;
        const char* codecName;
        int ladderIndex;
        int width;
        int height;
    };
    const std::vector<Case> cases{
        {"hevc-1280x800", "0:hevc:1:40000000:16/52/0x0020", 2, "hevc", 5, 1280, 800},
        {"hevc-2560x1600", "0:hevc:1:40000000:16/52/0x0001", 2, "hevc", 0, 2560, 1600},
        {"h264-2560x1600", "0:h264:1:40000000:3/52/0x0001", 1, "h264", 0, 2560, 1600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString tabletOut = home.filePath(QString(c.name) + ".out");
        QProcess tablet;
        tablet.setProgram(QStringLiteral(ORVANE_TABLET_PATH));
        tablet.setArguments({"--port", QString::number(port), "--cert-dir",
                             home.filePath(QString("tablet-") + c.name), "--device-id", c.name,
                             "--device-name", c.name, "--decode", "--frames", "10", "--decoder",
                             c.decoder});
        tablet.setStandardOutputFile(tabletOut);
        tablet.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        tablet.start();
        ASSERT_TRUE(tablet.waitForStarted(5000));
        ASSERT_TRUE(tablet.waitForFinished(120'000)) << contentsOf(tabletOut);

        const auto modes = eventsIn(tabletOut, "effectiveMode");
        ASSERT_FALSE(modes.empty()) << contentsOf(tabletOut) << contentsOf(host->log);
        for (const json& mode : modes) {
            EXPECT_EQ(mode["terminal"], 0) << mode.dump();
            EXPECT_EQ(mode["codec"], c.codec);
            EXPECT_EQ(mode["ladderIndex"], c.ladderIndex);
        }
        const auto frames = eventsIn(tabletOut, "videoFrame");
        ASSERT_EQ(frames.size(), 10u) << contentsOf(tabletOut) << contentsOf(host->log);
        EXPECT_EQ(frames.at(0)["keyframe"], true);
        for (const json& frame : frames) {
            EXPECT_FALSE(frame.contains("decodeError")) << frame.dump();
            EXPECT_EQ(frame["codec"], c.codecName);
            EXPECT_EQ(frame["width"], c.width);
            EXPECT_EQ(frame["height"], c.height);
            EXPECT_EQ(frame["decoded"], 1) << frame.dump();
        }
    }
    EXPECT_TRUE(eventsIn(host->out, "encoderHang").empty());
    host->process.terminate();
    ASSERT_TRUE(host->process.waitForFinished(15'000));
    EXPECT_EQ(host->process.exitCode(), 0) << contentsOf(host->log);
}

// The main screen of the simulated platform.
const std::string mainScreenKey = "37D8832A-2D66-02CA-B9F7-8F30A301B230";

// Runs one tablet with a display section until it has decoded `frames` frames and ended;
// its event file.
QString runSettingsTablet(const QTemporaryDir& home, int port, const QString& deviceID,
                          int frames) {
    const QString out = home.filePath(deviceID + ".out");
    QProcess tablet;
    tablet.setProgram(QStringLiteral(ORVANE_TABLET_PATH));
    tablet.setArguments({"--port", QString::number(port), "--cert-dir",
                         home.filePath("tablet-" + deviceID), "--device-id", deviceID,
                         "--device-name", "Settings Tablet", "--decode", "--frames",
                         QString::number(frames), "--decoder",
                         "0:h264:1:40000000:3/52/0xFFFF,2/52/0xFFFF,1/52/0xFFFF", "--display",
                         "2560:1600:2400:1500:0xFFFF,0xFFFF,0xFFFF"});
    tablet.setStandardOutputFile(out);
    tablet.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tablet.start();
    EXPECT_TRUE(tablet.waitForStarted(5000));
    EXPECT_TRUE(tablet.waitForFinished(60'000)) << contentsOf(out);
    return out;
}

TEST(StreamHostE2e, StoredDisplayChoicesAreAppliedAndAFreshTabletIsAnchoredLeftOfTheMainScreen) {
    orvane::testsupport::testApplication();
    QTemporaryDir home;
    // Rotated a quarter turn, text at 150 % and right of the main screen.
    const json stored = {
        {"version", 1},
        {"tablets",
         {{"rotated-tablet",
           {{"rotation", 1},
            {"textSize", {{"scale", 150}}},
            {"position", {{"anchor", mainScreenKey}, {"edge", "right"}, {"offset", 0}}}}}}}};
    const QString choicesFile = home.filePath("data/Orvane/tablet-display-choices.json");
    ASSERT_TRUE(QDir().mkpath(home.filePath("data/Orvane")));
    {
        QFile file(choicesFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString(stored.dump()));
    }
    const auto host = startHost(
        QStringLiteral(ORVANE_E2E_STREAM_HOST_PATH),
        {"--approval", "allow", "--display-settings", "on", "--platform=simulated"}, home);
    ASSERT_TRUE(host);
    ASSERT_TRUE(waitFor(
        host->process, [&] { return !eventsIn(host->out, "started").empty(); }, hostStartMillis))
        << contentsOf(host->log);
    const int port = eventsIn(host->out, "started").back()["port"].get<int>();

    const QString rotatedOut = runSettingsTablet(home, port, "rotated-tablet", 10);
    ASSERT_FALSE(eventsIn(host->out, "display").empty()) << contentsOf(host->log);
    const json rotatedDisplay = eventsIn(host->out, "display").back();
    // 1600 pixels across at 150 %: 1067 points; the closest portrait mode is 1050 × 1680.
    EXPECT_EQ(rotatedDisplay["points"], json::array({1050, 1680})) << rotatedDisplay.dump();
    EXPECT_EQ(rotatedDisplay["backing"], json::array({2100, 3360}));
    const json main = rotatedDisplay["main"];
    EXPECT_EQ(rotatedDisplay["origin"],
              json::array({main[0].get<double>() + main[2].get<double>(), main[1].get<double>()}));
    const auto rotatedModes = eventsIn(rotatedOut, "effectiveMode");
    ASSERT_FALSE(rotatedModes.empty()) << contentsOf(rotatedOut) << contentsOf(host->log);
    EXPECT_EQ(rotatedModes.back()["rotation"], 1);
    EXPECT_EQ(rotatedModes.back()["terminal"], 0);
    const auto rotatedFrames = eventsIn(rotatedOut, "videoFrame");
    ASSERT_GE(rotatedFrames.size(), 10u);
    for (const json& frame : rotatedFrames) {
        EXPECT_FALSE(frame.contains("decodeError")) << frame.dump();
        EXPECT_EQ(frame["decoded"], 1);
        // The tall picture: the ladder size turned on its side.
        EXPECT_EQ(frame["width"], rotatedModes.back()["height"]);
        EXPECT_EQ(frame["height"], rotatedModes.back()["width"]);
    }

    const QString freshOut = runSettingsTablet(home, port, "fresh-tablet", 10);
    ASSERT_GE(eventsIn(freshOut, "videoFrame").size(), 10u) << contentsOf(freshOut);
    const json freshDisplay = eventsIn(host->out, "display").back();
    EXPECT_EQ(freshDisplay["origin"],
              json::array({main[0].get<double>() - freshDisplay["points"][0].get<double>(),
                           main[1].get<double>()}))
        << freshDisplay.dump();
    const json afterwards = json::parse(contentsOf(choicesFile));
    EXPECT_EQ(afterwards["tablets"]["fresh-tablet"]["position"],
              (json{{"anchor", mainScreenKey}, {"edge", "left"}, {"offset", 0}}))
        << afterwards.dump();
    // Today's display was recorded once, at the first bring-up, when no tablet was paired yet.
    ASSERT_TRUE(afterwards.contains("moveOver")) << afterwards.dump();
    EXPECT_EQ(afterwards["moveOver"].value("done", false), true);
    EXPECT_EQ(afterwards["moveOver"].value("eligible", json()), json::array());
    EXPECT_EQ(afterwards["tablets"]["rotated-tablet"], stored["tablets"]["rotated-tablet"]);

    host->process.terminate();
    ASSERT_TRUE(host->process.waitForFinished(15'000));
    EXPECT_EQ(host->process.exitCode(), 0) << contentsOf(host->log);
}

// The display settings controller driven as the window drives it: a position edit moves the
// live display without a reconnect; a rotation edit has the tablet reconnect, and the tablet is
// admitted again rotated and decodes its video in portrait; a screen moved beside the main screen
// is put back by its undo.
TEST(StreamHostE2e, TheSettingsControllerMovesTheLiveDisplayAndReshapesByReconnect) {
    orvane::testsupport::testApplication();
    QTemporaryDir home;
    const auto host = startHost(QStringLiteral(ORVANE_E2E_STREAM_HOST_PATH),
                                {"--approval", "allow", "--display-settings", "on",
                                 "--settings-commands", "on", "--platform=simulated"},
                                home);
    ASSERT_TRUE(host);
    ASSERT_TRUE(waitFor(
        host->process, [&] { return !eventsIn(host->out, "started").empty(); }, hostStartMillis))
        << contentsOf(host->log);
    const int port = eventsIn(host->out, "started").back()["port"].get<int>();

    // A tablet that stays until the host closes its connection.
    const QString firstOut = home.filePath("first.out");
    QProcess first;
    first.setProgram(QStringLiteral(ORVANE_TABLET_PATH));
    first.setArguments({"--port", QString::number(port), "--cert-dir",
                        home.filePath("tablet-edited-tablet"), "--device-id", "edited-tablet",
                        "--device-name", "Settings Tablet", "--decode", "--decoder",
                        "0:h264:1:40000000:3/52/0xFFFF,2/52/0xFFFF,1/52/0xFFFF", "--display",
                        "2560:1600:2400:1500:0xFFFF,0xFFFF,0xFFFF"});
    first.setStandardOutputFile(firstOut);
    first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    first.start();
    ASSERT_TRUE(first.waitForStarted(5000));
    ASSERT_TRUE(waitFor(first, [&] { return eventsIn(firstOut, "videoFrame").size() >= 5; }))
        << contentsOf(firstOut) << contentsOf(host->log);

    host->process.write("{\"edge\": \"right\", \"offset\": 100}\n");
    ASSERT_TRUE(host->process.waitForBytesWritten(5000));
    ASSERT_TRUE(waitFor(host->process, [&] {
        return !eventsIn(host->out, "settingsApplied").empty();
    })) << contentsOf(host->log);
    const json moved = eventsIn(host->out, "settingsApplied").back();
    const json main = eventsIn(host->out, "display").back()["main"];
    EXPECT_EQ(moved["connected"], true) << moved.dump();
    EXPECT_EQ(moved["moveFailed"], false) << moved.dump();
    EXPECT_EQ(moved["origin"], json::array({main[0].get<double>() + main[2].get<double>(),
                                            main[1].get<double>() + 100}))
        << moved.dump();
    // Moved in place: the tablet is still connected.
    EXPECT_EQ(first.state(), QProcess::Running);
    EXPECT_TRUE(eventsIn(firstOut, "close").empty()) << contentsOf(firstOut);

    // Two edits in a row: one reconnect applies both.
    host->process.write("{\"textSize\": 150, \"rotation\": 1}\n");
    ASSERT_TRUE(host->process.waitForBytesWritten(5000));
    ASSERT_TRUE(first.waitForFinished(30'000)) << contentsOf(firstOut);
    // The tablet app comes back by itself; the reference tablet is started again.
    const QString secondOut = runSettingsTablet(home, port, "edited-tablet", 10);
    ASSERT_TRUE(waitFor(host->process, [&] {
        return eventsIn(host->out, "settingsApplied").size() >= 2;
    })) << contentsOf(host->log);
    const auto modes = eventsIn(secondOut, "effectiveMode");
    ASSERT_FALSE(modes.empty()) << contentsOf(secondOut) << contentsOf(host->log);
    EXPECT_EQ(modes.back()["rotation"], 1);
    const auto frames = eventsIn(secondOut, "videoFrame");
    ASSERT_GE(frames.size(), 10u) << contentsOf(secondOut);
    for (const json& frame : frames) {
        EXPECT_FALSE(frame.contains("decodeError")) << frame.dump();
        EXPECT_LT(frame["width"].get<int>(), frame["height"].get<int>()) << frame.dump();
    }

    // A screen moved beside the main screen, and the move undone: it stands where it stood.
    const auto standing = [](const json& event, const std::string& key) {
        for (const json& screen : event["screens"]) {
            if (screen["key"] == key) {
                return screen["bounds"];
            }
        }
        return json();
    };
    const std::string monitorKey = "5B0C1E77-4A2D-4C1B-9E3F-0D2C6A8B1F40";
    host->process.write("{\"screenEdge\": \"left\"}\n");
    ASSERT_TRUE(host->process.waitForBytesWritten(5000));
    ASSERT_TRUE(waitFor(host->process, [&] { return !eventsIn(host->out, "screenMoved").empty(); }))
        << contentsOf(host->log);
    const json screenMoved = eventsIn(host->out, "screenMoved").back();
    EXPECT_EQ(screenMoved["line"], "Moved Desk Monitor.") << screenMoved.dump();
    EXPECT_EQ(screenMoved["offersUndo"], true);
    EXPECT_EQ(standing(screenMoved, monitorKey)[2], 1920) << screenMoved.dump();
    EXPECT_NE(standing(screenMoved, monitorKey)[1], -1080) << screenMoved.dump();
    host->process.write("{\"undo\": true}\n");
    ASSERT_TRUE(host->process.waitForBytesWritten(5000));
    ASSERT_TRUE(waitFor(host->process, [&] {
        return eventsIn(host->out, "screenMoved").size() >= 2;
    })) << contentsOf(host->log);
    const json undone = eventsIn(host->out, "screenMoved").back();
    EXPECT_EQ(standing(undone, monitorKey), json::array({-204, -1080, 1920, 1080}))
        << undone.dump();
    EXPECT_EQ(undone["offersUndo"], false);

    const json choices =
        json::parse(contentsOf(home.filePath("data/Orvane/tablet-display-choices.json")));
    EXPECT_EQ(choices["tablets"]["edited-tablet"]["rotation"], 1) << choices.dump();
    EXPECT_EQ(choices["tablets"]["edited-tablet"]["textSize"], (json{{"scale", 150}}))
        << choices.dump();
    EXPECT_EQ(choices["tablets"]["edited-tablet"]["position"]["offset"], 100) << choices.dump();

    host->process.terminate();
    ASSERT_TRUE(host->process.waitForFinished(15'000));
    EXPECT_EQ(host->process.exitCode(), 0) << contentsOf(host->log);
}

} // namespace
