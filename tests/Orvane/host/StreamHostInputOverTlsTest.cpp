// The reference tablet's scripted touches over TLS, through the stream server and the stream
// host into the real input injector, move the simulated display server's pointer.

#include "Orvane/host/StreamHost.hpp"
#include "Orvane/input/InputInjector.hpp"
#include "Orvane/pipeline/NetworkPacketSink.hpp"
#include "Platform/displays/SimulatedDisplayServer.hpp"
#include "Platform/events/SimulatedEventPoster.hpp"
#include "Platform/network/RecordingServiceAdvertiser.hpp"
#include "Platform/runtime/QtRuntime.hpp"
#include "tests/Orvane/host/StreamHostFakes.hpp"
#include "tests/support/QtTestSupport.hpp"
#include "tests/support/TabletRun.hpp"
#include "tests/support/TlsTestSupport.hpp"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <optional>
#include <variant>

namespace orvane {
namespace {

using namespace testing::streamhost;

// Where the streamed display lies among the screens.
constexpr InputInjector::DisplayRect streamedDisplay{1512, 0, 1280, 800};

// Everything here runs on the Qt event loop in real time, so the test waits with runUntil on a
// condition instead of stepping a simulated clock. A touch travels from the scripted tablet
// through the server, the host and the injector to the poster, whose observer moves the simulated
// pointer.
TEST(StreamHostInputOverTls, TheTabletsScriptedTouchesMoveTheSimulatedPointer) {
    testsupport::testApplication();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    platform::QtRuntime runtime;
    // Declared before the fakes that append to it, so that it outlives them.
    std::vector<std::string> events;
    FakeDisplay display(runtime, events);
    // The server and the host are both given this one sink.
    const auto sink = NetworkPacketSink::make(runtime);

    // The poster moves the display server's pointer as the system would.
    platform::SimulatedDisplayServer screens(runtime);
    const auto poster = std::make_shared<platform::SimulatedEventPoster>(runtime);
    // Events that are not mouse events leave the pointer alone. The observer holds screens by
    // reference, which is why screens is declared before the poster.
    poster->setObserver([&screens](const platform::PostedEvent& event) {
        if (const auto* mouse = std::get_if<platform::MouseEvent>(&event)) {
            screens.movePointer({mouse->location.x, mouse->location.y});
        }
    });
    // The authorization reports the permission as granted and its request does nothing. The lookup
    // gives a place for the streamed display's ID alone, so input aimed at another ID has nowhere
    // to land.
    const auto injector =
        InputInjector::make(runtime, poster, AccessibilityAuthorization{[] { return true; }, [] {}},
                            [](std::uint32_t id) -> std::optional<InputInjector::DisplayRect> {
                                if (id != displayID) {
                                    return std::nullopt;
                                }
                                return streamedDisplay;
                            });

    VideoStreamServer::Collaborators collaborators;
    // Port 0 lets the system choose a free port; the tablet is given the chosen one once the
    // listener reports it.
    collaborators.port = 0;
    collaborators.displaySettingsOn = false;
    collaborators.makeListener = VideoStreamServer::tlsListenerFactory(runtime);
    // Made once and captured by value, so repeated calls hand out the same certificate.
    const platform::TlsIdentity identity = platform::testing::makeTestIdentity("Orvane Host");
    collaborators.hostIdentity = [identity] { return identity; };
    collaborators.advertiser = std::make_shared<platform::RecordingServiceAdvertiser>();
    collaborators.packetSink = sink;
    collaborators.saveDevices = [](const std::vector<TrustedDevice>&) { return true; };
    const auto server = VideoStreamServer::make(runtime, std::move(collaborators));
    // The tablet is new to this server, so it has to be approved; this answer takes the place of
    // the user's.
    server->onApprovalRequest = [](const PairingRequest&) { return PairingDecision::allow; };

    auto host = StreamHost::make({
        .runtime = runtime,
        .virtualDisplay = display,
        .encoder = std::make_shared<FakeEncoding>(runtime, events),
        .server = server,
        .packetSink = sink,
        .supervision = std::make_shared<FakeSupervision>(events),
        .input = injector,
        .displaySize =
            [](std::uint32_t) {
                // Twice the streamed rectangle's 1280 by 800 in both directions: these are pixels,
                // while the pointer is checked against the rectangle.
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
    bool started = false;
    runtime.startTask([&](platform::CancellationToken) -> QCoro::Task<void> {
        co_await host->start(VideoCodec::h264);
        started = true;
    });
    ASSERT_TRUE(testsupport::runUntil([&] { return started; }));
    // The end of the start does not mean the listener is bound, so the port is waited for
    // separately.
    ASSERT_TRUE(testsupport::runUntil([&] { return server->listener()->port() != 0; }));

    tablet::TabletOptions options;
    options.port = server->listener()->port();
    options.certificateFolder = folder.filePath("tablet").toStdString();
    options.deviceId = "tablet-input";
    // The one decoder offered is for the codec the host was started with.
    transport::DecoderComponentCapability h264;
    h264.codec = 1;
    h264.decoderClass = 1;
    h264.profiles = {{2, 52, 0xFFFF}};
    options.decoders = {h264};
    // Input counts only once video has opened: the touches start well after the hello (a
    // sanitizer build on a busy machine takes seconds to open it), and a drag ends a quarter of
    // the way across and down the streamed display.
    const std::vector<tablet::ScriptStep> script =
        tablet::parseScript("at 6000 pointerMove 0 0\n"
                            "at 6050 pointerDown 32768 32768\n"
                            "at 6100 pointerMove 24000 24000\n"
                            "at 6150 pointerMove 16384 16384\n"
                            "at 6200 pointerUp 16384 16384\n");
    // The last touch is sent at 6200, which leaves 300 ms for it to cross before the tablet ends
    // its run.
    options.duration = std::chrono::milliseconds(6500);
    // Held in an optional so that the run can be destroyed before the checks, once its output has
    // been copied for the failure message.
    std::optional<testsupport::TabletRun> run(std::in_place, options, script);
    ASSERT_TRUE(testsupport::runUntil([&] { return run->done(); }, std::chrono::seconds(30)));
    const std::string output = run->output();
    run.reset();
    // The last events may still be on their way through the main queue.
    testsupport::runUntil(
        [&] { return poster->pressedButtons() == 0 && poster->journal().size() >= 5; });

    // The injector's own conversion gives the expected point, so the test is about delivery and
    // not about the arithmetic. 16384 of 65535 is about a quarter, which puts the point near 1832,
    // 200: 1512 plus 320 across and 200 down.
    const auto expected =
        InputInjector::globalPoint(16384 / 65535.0, 16384 / 65535.0, streamedDisplay);
    const auto pointer = screens.pointerLocation();
    ASSERT_TRUE(pointer.has_value());
    EXPECT_DOUBLE_EQ(pointer->x, expected.x) << output;
    EXPECT_DOUBLE_EQ(pointer->y, expected.y);
    EXPECT_EQ(poster->pressedButtons(), 0u);
    // A press, a drag and a release reached the system in that order.
    bool sawDown = false, sawDrag = false, sawUp = false;
    // The flags build on one another: a drag counts after a press and a release after such a drag.
    // A journal of release, press, drag would leave sawUp false.
    for (const auto& event : poster->journal()) {
        if (const auto* mouse = std::get_if<platform::MouseEvent>(&event)) {
            sawDown = sawDown || mouse->type == platform::MouseEventType::leftMouseDown;
            sawDrag =
                sawDrag || (sawDown && mouse->type == platform::MouseEventType::leftMouseDragged);
            sawUp = sawUp || (sawDrag && mouse->type == platform::MouseEventType::leftMouseUp);
        }
    }
    EXPECT_TRUE(sawDown && sawDrag && sawUp);

    bool stopped = false;
    runtime.startTask([&](platform::CancellationToken) -> QCoro::Task<void> {
        co_await host->stop(StreamStopReason::user);
        stopped = true;
    });
    // The task writes to stopped by reference, so the test waits here for it to end before the
    // host is let go.
    ASSERT_TRUE(testsupport::runUntil([&] { return stopped; }));
    host.reset();
}

} // namespace
} // namespace orvane
