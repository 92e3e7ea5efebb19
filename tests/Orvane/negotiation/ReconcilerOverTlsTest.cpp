// The reconciler behind the real stream server, with the reference tablet over TLS on loopback:
// a decoder failure with nothing left ends in a reconnect, and the tablet that comes back with
// its echoed token resumes its logical session. The encoder is a stand-in that sends no video.

#include "Orvane/link/VideoStreamServer.hpp"
#include "Orvane/negotiation/AttemptHistory.hpp"
#include "Orvane/negotiation/StreamModeReconciler.hpp"
#include "Orvane/pipeline/NetworkPacketSink.hpp"
#include "OrvaneTransport/VideoLadder.hpp"
#include "Platform/network/RecordingServiceAdvertiser.hpp"
#include "Platform/runtime/QtRuntime.hpp"
#include "tests/support/QtTestSupport.hpp"
#include "tests/support/TabletRun.hpp"
#include "tests/support/TlsTestSupport.hpp"
#include "tools/tablet/TabletClient.hpp"

#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Starts and stops at once and produces exactly what it was asked for.
class SilentEncoder final : public ModeEncoding {
public:
    std::optional<RunningEncoder> running() const override { return running_; }
    // The running size comes from the ladder entry of the planned mode. A configuration without a
    // planned mode keeps 2560×1600, the same size the test gives for the display below.
    QCoro::Task<void> start(std::uint32_t, EncoderConfiguration configuration,
                            std::shared_ptr<EncodedPacketSink>) override {
        PixelSize size{2560, 1600};
        if (const VideoMode* mode = configuration.plannedMode()) {
            const auto& ladder = transport::VideoLadder::sizes.at(mode->ladderIndex);
            size = {ladder.width, ladder.height};
        }
        // Every start takes the next generation and stop leaves the counter alone, so a rebuilt
        // encoder is told apart from the one before it: the first start gives 1, the next 2.
        running_ = RunningEncoder{++generation_,
                                  configuration,
                                  {configuration.codec(), EncoderSessionMode::lowLatency},
                                  size};
        co_return;
    }
    QCoro::Task<void> stop() override {
        running_.reset();
        co_return;
    }
    void applyPlannedMode(std::optional<VideoMode>) override {}

private:
    std::optional<RunningEncoder> running_;
    std::uint64_t generation_ = 0;
};

using testsupport::TabletRun;

// The mask has all sixteen bits set, so the tablet itself rules out no size or rate. A second plan
// that differs from the first therefore has to come from the recorded failure.
transport::DecoderComponentCapability decoder(std::uint8_t index, std::uint8_t codec,
                                              std::uint8_t profile) {
    transport::DecoderComponentCapability component;
    component.index = index;
    component.codec = codec;
    component.decoderClass = 1;
    component.profiles = {{profile, 52, 0xFFFF}};
    return component;
}

TEST(ReconcilerOverTls, AFailedDecoderEndsInAReconnectThatResumesTheLogicalSession) {
    testsupport::testApplication();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    platform::QtRuntime runtime;
    SilentEncoder encoder;
    const auto sink = NetworkPacketSink::make(runtime);

    VideoStreamServer::Collaborators collaborators;
    // Port 0 lets the system pick a free port, so parallel runs don't collide. The real number is
    // known once the listener is up, which is why the test waits for a non-zero port before it
    // fills in the tablet's options.
    collaborators.port = 0;
    collaborators.displaySettingsOn = false;
    collaborators.makeListener = VideoStreamServer::tlsListenerFactory(runtime);
    const platform::TlsIdentity identity = platform::testing::makeTestIdentity("Orvane Host");
    collaborators.hostIdentity = [identity] { return identity; };
    collaborators.advertiser = std::make_shared<platform::RecordingServiceAdvertiser>();
    collaborators.packetSink = sink;
    collaborators.saveDevices = [](const std::vector<TrustedDevice>&) { return true; };
    const auto server = VideoStreamServer::make(runtime, std::move(collaborators));

    const auto reconciler = StreamModeReconciler::make(
        runtime, {.encoder = encoder,
                  .video = *server,
                  .dropClient = StreamModeReconciler::droppingClientOf(server),
                  .sink = sink,
                  .displaySize = [](std::uint32_t) -> std::optional<PixelSize> {
                      return PixelSize{2560, 1600};
                  },
                  .tuning = {}});
    int videoOpenings = 0;
    server->onApprovalRequest = [](const PairingRequest&) { return PairingDecision::allow; };
    // Server callbacks can't wait, so each starts a task that queues its work on the reconciler's
    // chain. A profile and a decoder report that arrive close together are then handled one after
    // the other.
    server->onClientProfile = [&runtime, reconciler](const ClientProfile& profile) {
        runtime.startTask([reconciler, profile](platform::CancellationToken) -> QCoro::Task<void> {
            // The operation is a named local, so it lives in the coroutine's frame until the await
            // has ended.
            std::function<QCoro::Task<void>()> admit = [reconciler, profile] {
                return reconciler->admitClient(profile);
            };
            co_await reconciler->serializedVoid(admit);
        });
    };
    server->onDecoderReport = [&runtime, reconciler](const transport::DecoderReport& report) {
        runtime.startTask([reconciler, report](platform::CancellationToken) -> QCoro::Task<void> {
            std::function<QCoro::Task<void>()> handle = [reconciler, report] {
                return reconciler->handleDecoderReport(report);
            };
            co_await reconciler->serializedVoid(handle);
        });
    };
    // A drop is passed on directly and not through the chain, so it is noted even while an
    // operation is still waiting there.
    server->onClientDropped = [reconciler](ClientDropCause cause) {
        reconciler->clientDropped(cause);
    };
    server->onVideoOpened = [&videoOpenings] { ++videoOpenings; };

    server->start();
    ASSERT_TRUE(testsupport::runUntil([&] { return server->listener()->port() != 0; }));
    bool started = false;
    // An error from the session start leaves through the await, so started stays false and the
    // wait below fails the test.
    runtime.startTask([reconciler, &started](platform::CancellationToken) -> QCoro::Task<void> {
        std::function<QCoro::Task<void>()> start = [reconciler] {
            return reconciler->startSession(5, VideoCodec::hevc);
        };
        co_await reconciler->serializedFallible(start);
        started = true;
    });
    ASSERT_TRUE(testsupport::runUntil([&] { return started; }));

    tablet::TabletOptions options;
    options.port = server->listener()->port();
    options.certificateFolder = folder.filePath("tablet").toStdString();
    options.deviceId = "tablet-e2e";
    // Two codecs give the planner something to fall back on: codec 2 is planned first, and codec 1
    // is there as well if the failure rules the first out.
    options.decoders = {decoder(0, 2, 16), decoder(1, 1, 3)};
    // Every mode it is told fails at once, with no decoder of its own left to try.
    options.autoReportKind = 2;
    options.alternatesLeft = 0;

    transport::EffectiveMode first;
    json firstEvent;
    {
        // The host ends this run by itself: the failure report says that no alternate is left, so
        // the reconciler drops the connection to plan again. One mode was told before that.
        TabletRun run(options);
        ASSERT_TRUE(testsupport::runUntil([&] { return run.done(); }, 10s));
        EXPECT_EQ(run.status(), tablet::ExitStatus::closedByHost);
        const std::vector<json> modes = run.events("effectiveMode");
        ASSERT_EQ(modes.size(), 1u);
        firstEvent = modes[0];
    }
    const std::uint32_t token = firstEvent["sessionToken"];
    EXPECT_NE(token, 0u);
    EXPECT_EQ(firstEvent["terminal"], 0);
    EXPECT_EQ(firstEvent["codec"], 2);
    EXPECT_TRUE(firstEvent["history"].empty());
    // This exclusion outlives the connection and is what steers the second plan away from the
    // failed mode.
    EXPECT_EQ(reconciler->coordinator().exclusions.decoder.size(), 1u);

    // It comes back with the token it was told and is not made to fail again.
    options.sessionToken = token;
    options.autoReportKind.reset();
    json secondEvent;
    {
        TabletRun run(options);
        // The count runs over both connections, so the second opening makes it 2. The check on
        // run.done() ends the wait early if the tablet leaves before video opens.
        ASSERT_TRUE(testsupport::runUntil([&] { return videoOpenings == 2 || run.done(); }, 10s));
        // Ended by the host once its mode is out.
        StreamModeReconciler::droppingClientOf(server)("the test ends the session");
        ASSERT_TRUE(testsupport::runUntil([&] { return run.done(); }, 10s));
        const std::vector<json> modes = run.events("effectiveMode");
        ASSERT_EQ(modes.size(), 1u);
        secondEvent = modes[0];
    }
    EXPECT_EQ(secondEvent["sessionToken"], token);
    EXPECT_EQ(secondEvent["terminal"], 0);
    const bool sameMode = secondEvent["codec"] == firstEvent["codec"] &&
                          secondEvent["ladderIndex"] == firstEvent["ladderIndex"] &&
                          secondEvent["frameRate"] == firstEvent["frameRate"];
    // One differing field is enough: the new plan may keep the codec and change the size or the
    // rate.
    EXPECT_FALSE(sameMode) << secondEvent.dump();
    // The history was empty in the first connection. The single row here shows that the token led
    // back to the same logical session, with its failed attempt still on record.
    ASSERT_EQ(secondEvent["history"].size(), 1u);
    const json row = secondEvent["history"][0];
    EXPECT_EQ(row["outcome"], AttemptOutcome::decoderFailed);
    EXPECT_EQ(row["codec"], firstEvent["codec"]);
    EXPECT_EQ(row["ladderIndex"], firstEvent["ladderIndex"]);

    // The callbacks refer to locals of this test, so the server stops first; the chain then gets
    // up to two seconds to run out before the runtime and the encoder are destroyed.
    server->stop();
    testsupport::runUntil([&] { return reconciler->isIdle(); }, 2s);
}

} // namespace
} // namespace orvane
