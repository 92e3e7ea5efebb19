// Video end to end: orvane-e2e-video-host captures a simulated display, encodes it with libx264
// and sends it over TLS; the reference tablet decodes every picture with libavcodec and reports
// each one as a JSON line. The test waits for the two processes' events, never for a time.

#include "tests/e2e/HostProgram.hpp"
#include "tests/e2e/ProcessEvents.hpp"
#include "tests/support/QtTestSupport.hpp"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using namespace orvane::testsupport;

bool contains(const json& list, int value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

TEST(VideoE2e, TheTabletDecodesMovingVideoAndARecoveryRequestBringsAKeyframe) {
    orvane::testsupport::testApplication();
    QTemporaryDir home;
    const QString tabletOut = home.filePath("tablet.out");

    const auto host =
        startHost(QStringLiteral(ORVANE_E2E_VIDEO_HOST_PATH), {"--size", "1280x800"}, home);
    ASSERT_TRUE(host);
    ASSERT_TRUE(waitFor(host->process, [&] { return !eventsIn(host->out, "listening").empty(); }))
        << contentsOf(host->log);
    const json encoding = eventsIn(host->out, "encoding").at(0);
    EXPECT_EQ(encoding["width"], 1280);
    EXPECT_EQ(encoding["height"], 800);

    // The tablet asks for recovery once video has run for a while; the host answers with a
    // keyframe (keyframes come on demand only, so nothing else makes one in so short a run).
    QProcess tablet;
    tablet.setProgram(QStringLiteral(ORVANE_TABLET_PATH));
    tablet.setArguments({"--port",
                         QString::number(eventsIn(host->out, "listening").at(0)["port"].get<int>()),
                         "--cert-dir", home.filePath("tablet"), "--device-id", "video-1",
                         "--device-name", "Video Tablet", "--decode", "--script",
                         "at 2500ms recovery 0 decoderError", "--duration", "5"});
    tablet.setStandardOutputFile(tabletOut);
    tablet.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tablet.start();
    ASSERT_TRUE(tablet.waitForStarted(5000));
    ASSERT_TRUE(tablet.waitForFinished(45'000));
    const auto closes = eventsIn(tabletOut, "close");
    EXPECT_EQ(tablet.exitCode(), 0) << (closes.empty() ? "" : closes.back().dump());

    const auto frames = eventsIn(tabletOut, "videoFrame");
    ASSERT_GE(frames.size(), 10u) << contentsOf(host->log);
    // The first picture is a keyframe that carries its parameter sets (SPS 7, PPS 8) ahead of
    // its slice (IDR 5).
    EXPECT_EQ(frames[0]["keyframe"], true);
    const json& first = frames[0]["nalTypes"];
    EXPECT_TRUE(contains(first, 7) && contains(first, 8) && contains(first, 5)) << first.dump();
    std::size_t decoded = 0;
    for (const json& frame : frames) {
        EXPECT_FALSE(frame.contains("decodeError")) << frame.dump();
        EXPECT_EQ(frame["codec"], "h264");
        EXPECT_EQ(frame["width"], 1280);
        decoded += frame["decoded"].get<std::size_t>();
    }
    EXPECT_EQ(decoded, frames.size());
    // At least a second of video.
    const auto span = frames.back()["presentationTimestampMicros"].get<std::int64_t>() -
                      frames.front()["presentationTimestampMicros"].get<std::int64_t>();
    EXPECT_GE(span, 1'000'000);

    std::size_t laterKeyframes = 0;
    for (std::size_t k = 1; k < frames.size(); ++k) {
        if (frames[k]["keyframe"] == true) {
            ++laterKeyframes;
            EXPECT_TRUE(contains(frames[k]["nalTypes"], 7)) << frames[k].dump();
        }
    }
    // On a busy machine the video may start only after the request: then the first keyframe
    // answers it.
    const auto hello = eventsIn(tabletOut, "hello").at(0)["receivedMicros"].get<std::int64_t>();
    if (frames[0]["receivedMicros"].get<std::int64_t>() < hello + 2'400'000) {
        EXPECT_GE(laterKeyframes, 1u);
    }
    EXPECT_NE(contentsOf(host->log).find("recovery requested (decoderError)"), std::string::npos)
        << contentsOf(host->log);

    host->process.terminate();
    ASSERT_TRUE(host->process.waitForFinished(15'000));
    EXPECT_EQ(host->process.exitCode(), 0) << contentsOf(host->log);
    EXPECT_EQ(eventsIn(host->out, "stopped").size(), 1u);
    EXPECT_TRUE(eventsIn(host->out, "encoderHang").empty());
}

} // namespace
