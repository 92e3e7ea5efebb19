// The tablet's input through the stream host into the real input injector.

#include "Orvane/host/StreamHost.hpp"
#include "Orvane/input/InputInjector.hpp"
#include "Platform/events/SimulatedEventPoster.hpp"
#include "tests/Orvane/host/StreamHostFakes.hpp"
#include "tests/Orvane/link/StreamServerHarness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvane {
namespace {

using namespace testing::streamhost;
using testing::certificateA;

// Joins the harness's server and simulated runtime to a StreamHost whose input is a real
// InputInjector posting to a simulated poster. The encoder, the display and supervision are fakes,
// so the journal of the poster shows what the tablet's touches became.
class StreamHostInputTest : public testing::StreamServerHarness {
protected:
    StreamHostInputTest() {
        // This comes first because the host is given the server it makes. The tablet is already
        // paired under certificateA, so no approval is needed.
        make(testing::pairedWith({testing::pairedDevice("tab", "Tab", certificateA)}, false));
        host = StreamHost::make({
            .runtime = runtime,
            .virtualDisplay = display,
            .encoder = encoder,
            .server = server,
            .packetSink = std::make_shared<NullSink>(),
            .supervision = supervision,
            .input = injector,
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
    }
    ~StreamHostInputTest() override {
        // The host goes first, then the work still queued runs out while the members it may refer
        // to are alive.
        host.reset();
        runtime.runUntilIdle();
    }

    void run(std::function<QCoro::Task<void>()> body) {
        runtime.startTask(
            [body = std::move(body)](platform::CancellationToken) -> QCoro::Task<void> {
                // A coroutine lambda reads its captures from the closure, so body is moved in
                // there and not referred to on the caller's stack.
                co_await body();
            });
        runtime.runUntilIdle();
    }

    // Members are built in this order and destroyed in reverse: the fakes need events, and the
    // injector needs the poster. The host is made in the constructor's body, when they are all
    // ready.
    std::vector<std::string> events;
    FakeDisplay display{runtime, events};
    std::shared_ptr<FakeEncoding> encoder = std::make_shared<FakeEncoding>(runtime, events);
    std::shared_ptr<FakeSupervision> supervision = std::make_shared<FakeSupervision>(events);
    std::shared_ptr<platform::SimulatedEventPoster> poster =
        std::make_shared<platform::SimulatedEventPoster>(runtime);
    std::shared_ptr<InputInjector> injector =
        InputInjector::make(runtime, poster, AccessibilityAuthorization{[] { return true; }, [] {}},
                            [](std::uint32_t id) -> std::optional<InputInjector::DisplayRect> {
                                if (id != displayID) {
                                    return std::nullopt;
                                }
                                return InputInjector::DisplayRect{1512, 0, 1280, 800};
                            });
    std::shared_ptr<StreamHost> host;
};

TEST_F(StreamHostInputTest, TheTabletsTouchesLandOnTheStreamedDisplayUntilTheStop) {
    run([this] { return host->start(VideoCodec::hevc); });
    EXPECT_EQ(injector->activeDisplayID(), displayID);
    auto tablet = arrive("tab", certificateA, transport::ClientFeatures{});
    runtime.runUntilIdle();
    // Input is let through once the tablet has arrived and the queue has run.
    EXPECT_FALSE(injector->isPaused());

    transport::InputEvent down;
    down.kind = transport::rawValue(transport::InputKind::pointerDown);
    // The middle of the display in both directions, as positions run from 0 to 65535.
    down.x = 32768;
    down.y = 32768;
    deliver(tablet, {down});
    // The press alone makes one event; no separate move is posted before it.
    ASSERT_EQ(poster->journal().size(), 1u);
    EXPECT_EQ(poster->pressedButtons(), 1u);

    // The stop lifts the held button and takes the display away from input.
    run([this] { return host->stop(StreamStopReason::user); });
    EXPECT_EQ(poster->pressedButtons(), 0u);
    EXPECT_EQ(injector->activeDisplayID(), std::nullopt);
}

} // namespace
} // namespace orvane
