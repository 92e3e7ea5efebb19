// The three X11 services together on Xorg with the dummy driver: a virtual display that the
// host adds is captured and driven by the pointer, as the host uses them.
#include "Platform/capture/X11CaptureSystem.hpp"
#include "Platform/displays/X11DisplayServices.hpp"
#include "Platform/events/X11EventPoster.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"
#include "tests/Platform/x11/CapturedPictures.hpp"
#include "tests/Platform/x11/XClient.hpp"
#include "tests/support/TestXServer.hpp"

#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;
using orvane::testing::captureDisplay;
using orvane::testing::LatestPicture;
using orvane::testing::rgbAt;
using orvane::testing::TestXServer;
using orvane::testing::XClient;

TEST(X11Platform, AVirtualDisplayIsCapturedAndTakesThePointer) {
    auto server = TestXServer::start(TestXServer::Kind::xorgDummy);
    if (!server) {
        GTEST_SKIP() << "no Xorg with the dummy driver: " << TestXServer::lastFailure();
    }
    VirtualRuntime runtime;
    auto displays = X11DisplayServices::open(runtime, server->displayName());
    ASSERT_NE(displays, nullptr);
    VirtualDisplayDescriptor descriptor;
    descriptor.name = "Tablet";
    auto tablet = displays->makeVirtualDisplay(descriptor);
    ASSERT_NE(tablet, nullptr);
    ASSERT_TRUE(tablet->applySettings({false, {{1280, 800, 60}}}));
    const DisplayID id = tablet->displayID();
    const auto bounds = displays->bounds(id);

    X11CaptureSystem capture(runtime, *displays, server->displayName(),
                             [&displays] { return displays->originInRoot(); });
    ASSERT_TRUE(capture.preflightScreenCaptureAccess()) << capture.refusalReason();
    auto content = capture.currentShareableContent();
    std::optional<ShareableContent> listed;
    runtime.startTask(
        [&listed, content](CancellationToken) -> QCoro::Task<void> { listed = co_await content; });
    runtime.runUntilIdle();
    ASSERT_TRUE(listed.has_value());
    EXPECT_NE(std::find(listed->displays.begin(), listed->displays.end(),
                        ShareableDisplay{id, 1280, 800}),
              listed->displays.end());

    auto output = std::make_shared<LatestPicture>();
    auto stream = captureDisplay(runtime, capture, id, 1280, 800, output);

    XClient client(server->displayName());
    const auto origin = displays->originInRoot();
    client.fill(0x00FF00, static_cast<std::int16_t>(origin.x + bounds.x + 200),
                static_cast<std::int16_t>(origin.y + bounds.y + 100), 50, 50);
    EXPECT_TRUE(output->waitFor([](const PixelBuffer& picture) {
        return rgbAt(picture, 220, 120) == 0x00FF00 && rgbAt(picture, 180, 120) != 0x00FF00;
    }));

    // Left of the main display the tablet starts the root window, and the main display no
    // longer does: the stream follows it there.
    auto begun = displays->beginConfiguration();
    ASSERT_TRUE(begun.configuration.has_value());
    displays->configureOrigin(*begun.configuration, id, -1280, 0);
    ASSERT_EQ(displays->completeConfiguration(*begun.configuration, ConfigureOption::forSession),
              DisplayError::success);
    runtime.runUntilIdle();
    ASSERT_EQ(displays->bounds(id), (DisplayRect{-1280, 0, 1280, 800}));
    client.fill(0x0000FF, 600, 300, 50, 50);
    EXPECT_TRUE(output->waitFor([](const PixelBuffer& picture) {
        return rgbAt(picture, 620, 320) == 0x0000FF && rgbAt(picture, 220, 120) != 0x00FF00;
    }));

    std::string why;
    auto events = X11EventPoster::open(
        runtime, server->displayName(),
        [&displays] {
            const auto o = displays->originInRoot();
            return EventPoint{o.x, o.y};
        },
        &why);
    ASSERT_NE(events, nullptr) << why;
    MouseEvent move;
    move.location = {-1280 + 640, 400};
    events->post(move);
    // The move goes over the poster's own connection: the server may take it after a query on
    // another connection that was sent later.
    const DisplayPoint moved{-1280 + 640, 400};
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (displays->pointerLocation() != moved && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(displays->pointerLocation(), moved);

    stream->stopCapture();
    runtime.runUntilIdle();
}

} // namespace
} // namespace orvane::platform
