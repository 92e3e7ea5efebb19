// The stream host behind the real stream server and reconciler, with the reference tablet over
// TLS on loopback: a paired tablet gets its mode, the host's stop tells it before closing, and
// after a new start it is admitted again by its pinned certificate. The encoder, the display
// and supervision are stand-ins, so no video crosses.

#include "Orvane/host/StreamHost.hpp"
#include "Orvane/pipeline/NetworkPacketSink.hpp"
#include "Platform/network/RecordingServiceAdvertiser.hpp"
#include "Platform/runtime/QtRuntime.hpp"
#include "tests/Orvane/host/StreamHostFakes.hpp"
#include "tests/support/QtTestSupport.hpp"
#include "tests/support/TabletRun.hpp"
#include "tests/support/TlsTestSupport.hpp"
#include "tools/tablet/TabletClient.hpp"

#include <QTemporaryDir>
#include <atomic>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace orvane {
namespace {

using namespace testing::streamhost;
using nlohmann::json;

using testsupport::TabletRun;

// Two rounds run against the same server, host and tablet folder. Both rounds must look alike to
// the tablet; the difference is in the approvals, which rise in the first round and stay put in
// the second.
TEST(StreamHostOverTls, StopTellsThePairedTabletAndANewStartAdmitsItByItsPin) {
    testsupport::testApplication();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    platform::QtRuntime runtime;
    std::vector<std::string> events;
    FakeDisplay display(runtime, events);
    const auto sink = NetworkPacketSink::make(runtime);
    // Kept in a variable of its own so that the test can see whether the service is still
    // advertised after the stop.
    const auto advertiser = std::make_shared<platform::RecordingServiceAdvertiser>();

    VideoStreamServer::Collaborators collaborators;
    collaborators.port = 0;
    collaborators.displaySettingsOn = false;
    collaborators.makeListener = VideoStreamServer::tlsListenerFactory(runtime);
    // One identity serves both rounds, so the host shows the tablet the same certificate after the
    // new start.
    const platform::TlsIdentity identity = platform::testing::makeTestIdentity("Orvane Host");
    collaborators.hostIdentity = [identity] { return identity; };
    collaborators.advertiser = advertiser;
    collaborators.packetSink = sink;
    // Reports success without storing anything. The second admission therefore rests on the
    // devices the server object itself remembers between the rounds.
    collaborators.saveDevices = [](const std::vector<TrustedDevice>&) { return true; };
    const auto server = VideoStreamServer::make(runtime, std::move(collaborators));

    auto host = StreamHost::make({
        .runtime = runtime,
        .virtualDisplay = display,
        .encoder = std::make_shared<FakeEncoding>(runtime, events),
        .server = server,
        .packetSink = sink,
        .supervision = std::make_shared<FakeSupervision>(events),
        .input = std::make_shared<FakeInput>(events),
        .displaySize =
            [](std::uint32_t) {
                return std::optional(PixelSize{2560, 1600});
            },
        .sleepSide = [](std::optional<std::uint32_t>) { return transport::HostSide::unknown; },
        .moveOverSnapshot = nullptr,
        .displaySettings = nullptr,
        .timing = nullptr,
        .screenArrangement = nullptr,
        .choicesStore = nullptr,
        .anchorScreens = nullptr,
        .displayWaits = nullptr,
    });
    int approvals = 0;
    server->onApprovalRequest = [&approvals](const PairingRequest&) {
        ++approvals;
        return PairingDecision::allow;
    };

    // Answers whether the start ended within runUntil's limit. A start that throws leaves started
    // false, so it shows up as a false answer too.
    const auto startHost = [&] {
        bool started = false;
        runtime.startTask([&](platform::CancellationToken) -> QCoro::Task<void> {
            co_await host->start(VideoCodec::hevc);
            started = true;
        });
        return testsupport::runUntil([&] { return started; });
    };
    const auto stopHost = [&] {
        bool stopped = false;
        runtime.startTask([&](platform::CancellationToken) -> QCoro::Task<void> {
            co_await host->stop(StreamStopReason::user);
            stopped = true;
        });
        return testsupport::runUntil([&] { return stopped; });
    };

    tablet::TabletOptions options;
    // Both rounds use this folder and this device ID, so the tablet comes back as the same device
    // with the same certificate.
    options.certificateFolder = folder.filePath("tablet").toStdString();
    options.deviceId = "tablet-e2e";
    transport::DecoderComponentCapability hevc;
    hevc.codec = 2;
    hevc.decoderClass = 1;
    hevc.profiles = {{16, 52, 0xFFFF}};
    options.decoders = {hevc};

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(startHost());
        // Checked before the next line's condition, which goes through the pointer.
        ASSERT_NE(server->listener(), nullptr);
        ASSERT_TRUE(testsupport::runUntil([&] { return server->listener()->port() != 0; }));
        // Read anew in each round, because a stop takes the listener away and the next one may be
        // bound to another port.
        options.port = server->listener()->port();
        TabletRun run(options);
        // A tablet that gives up early also ends the wait, so a failure shows at once instead of
        // after the full time. The next line then tells the two outcomes apart.
        ASSERT_TRUE(testsupport::runUntil([&] { return server->videoOpened() || run.done(); }));
        ASSERT_TRUE(server->videoOpened());
        ASSERT_TRUE(stopHost());
        // The advertisement is gone by the time the stop has ended, not some time later.
        EXPECT_EQ(advertiser->current(), std::nullopt);
        ASSERT_TRUE(testsupport::runUntil([&] { return run.done(); }));
        // Told before the close: a close without the notice ends as closedByHost.
        EXPECT_EQ(run.status(), tablet::ExitStatus::ok);
        // The tablet logs its events by name; one sessionEnd shows that the notice came once and
        // not again at the close.
        const auto ends = run.events("sessionEnd");
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0]["reason"], "sharingStopped");
        // A stop by the user names no side.
        EXPECT_EQ(ends[0]["side"], "unknown");
        const auto modes = run.events("effectiveMode");
        ASSERT_EQ(modes.size(), 1u);
        // The mode names codec 2, the one the tablet offered in its decoders, and is not a
        // terminal result.
        EXPECT_EQ(modes[0]["terminal"], 0);
        EXPECT_EQ(modes[0]["codec"], 2);
        EXPECT_EQ(host->servingState(), HostServingState::idle);
    }
    // Asked once, at pairing; the second time the pinned certificate let it in.
    EXPECT_EQ(approvals, 1);
    host.reset();
}

} // namespace
} // namespace orvane
