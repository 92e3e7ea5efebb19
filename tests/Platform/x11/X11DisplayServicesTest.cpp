#include "Platform/displays/X11DisplayServices.hpp"

#include "Platform/runtime/VirtualRuntime.hpp"
#include "Platform/system/ChildProcess.hpp"
#include "tests/support/TestXServer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;
using orvane::testing::TestXServer;
using ::testing::HasSubstr;

// Xorg with the dummy driver: DUMMY0 starts as the one display; DUMMY1..15 are spare.
class X11DisplayServicesTest : public ::testing::Test {
protected:
    void SetUp() override { startServer({}); }

    void startServer(TestXServer::Options options) {
        services.reset();
        server = TestXServer::start(TestXServer::Kind::xorgDummy, options);
        if (!server) {
            GTEST_SKIP() << "no Xorg with the dummy driver: " << TestXServer::lastFailure();
        }
        std::string why;
        services = X11DisplayServices::open(runtime, server->displayName(), &why);
        ASSERT_NE(services, nullptr) << why;
        main = services->mainDisplay();
        ASSERT_NE(main, 0U);
    }

    std::vector<DisplayID> active() {
        std::uint32_t count = 0;
        EXPECT_EQ(services->activeDisplayList(0, nullptr, &count), DisplayError::success);
        std::vector<DisplayID> ids(count);
        EXPECT_EQ(services->activeDisplayList(count, ids.data(), &count), DisplayError::success);
        ids.resize(count);
        return ids;
    }

    std::vector<DisplayID> online() {
        std::uint32_t count = 0;
        EXPECT_EQ(services->onlineDisplayList(0, nullptr, &count), DisplayError::success);
        std::vector<DisplayID> ids(count);
        EXPECT_EQ(services->onlineDisplayList(count, ids.data(), &count), DisplayError::success);
        ids.resize(count);
        return ids;
    }

    std::string xrandr(std::vector<std::string> arguments = {}) {
        arguments.insert(arguments.begin(), {"--display", server->displayName()});
        const auto result = runChildProcess("/usr/bin/xrandr", arguments);
        EXPECT_TRUE(result.succeeded()) << result.standardError;
        return result.standardOutput;
    }

    std::unique_ptr<VirtualDisplay> makeDisplay(std::uint32_t width, std::uint32_t height,
                                                double refresh, std::uint32_t serial = 1) {
        VirtualDisplayDescriptor descriptor;
        descriptor.name = "Tablet " + std::to_string(serial);
        descriptor.vendorID = 0x4F56;
        descriptor.productID = 0x1234;
        descriptor.serialNumber = serial;
        descriptor.sizeInMillimetres = {217, 136};
        auto display = services->makeVirtualDisplay(descriptor);
        if (display && !display->applySettings({false, {{width, height, refresh}}})) {
            return nullptr;
        }
        return display;
    }

    VirtualRuntime runtime;
    std::unique_ptr<TestXServer> server;
    std::unique_ptr<X11DisplayServices> services;
    DisplayID main = 0;
};

TEST_F(X11DisplayServicesTest, ListsTheFirstOutputAsTheMainDisplay) {
    EXPECT_EQ(active(), std::vector<DisplayID>{main});
    const auto mode = services->currentMode(main);
    ASSERT_TRUE(mode.has_value());
    EXPECT_EQ(services->bounds(main), (DisplayRect{0, 0, static_cast<double>(mode->width),
                                                   static_cast<double>(mode->height)}));
    EXPECT_TRUE(services->isMain(main));
    EXPECT_FALSE(services->isBuiltin(main));
    EXPECT_GT(services->allModes(main, false).size(), 1U);
    EXPECT_EQ(services->uuid(main), services->uuid(main));
    EXPECT_EQ(services->uuid(main)->size(), 36U);
    EXPECT_EQ(services->bounds(12345), DisplayRect{});
    EXPECT_EQ(services->uuid(12345), std::nullopt);
    EXPECT_EQ(services->currentMode(12345), std::nullopt);
}

TEST_F(X11DisplayServicesTest, AddsAVirtualDisplayRightOfTheOthersAndRemovesItAgain) {
    const auto mainWidth = services->bounds(main).width;
    auto display = makeDisplay(2560, 1600, 60);
    ASSERT_NE(display, nullptr);
    const DisplayID id = display->displayID();
    EXPECT_THAT(active(), ::testing::ElementsAre(main, id));
    EXPECT_EQ(services->bounds(id), (DisplayRect{mainWidth, 0, 2560, 1600}));
    const auto mode = services->currentMode(id);
    ASSERT_TRUE(mode.has_value());
    EXPECT_EQ(mode->pixelWidth, 2560);
    EXPECT_NEAR(mode->refreshRate, 60.0, 0.01);
    EXPECT_EQ(services->screenSize(id), (DisplaySizeMillimetres{217, 136}));
    EXPECT_EQ(services->screens().back(), (ScreenEntry{id, "Tablet 1"}));
    // Other programs see a monitor.
    EXPECT_THAT(xrandr(), HasSubstr("connected 2560x1600+" +
                                    std::to_string(static_cast<int>(mainWidth)) + "+0"));
    const auto uuid = services->uuid(id);

    display.reset();
    EXPECT_EQ(active(), std::vector<DisplayID>{main});
    EXPECT_THAT(xrandr(), HasSubstr("current " + std::to_string(static_cast<int>(mainWidth))));
    // The same descriptor gives the same UUID again.
    auto again = makeDisplay(2560, 1600, 60);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(services->uuid(again->displayID()), uuid);
}

TEST_F(X11DisplayServicesTest, MakesPortraitAndOddModesAtTheirRefresh) {
    struct Case {
        std::uint32_t width;
        std::uint32_t height;
        double refresh;
    };
    for (const auto& c : {Case{1200, 1920, 120}, Case{2388, 1668, 90}, Case{1366, 768, 59.94}}) {
        auto display = makeDisplay(c.width, c.height, c.refresh);
        ASSERT_NE(display, nullptr) << c.width << "×" << c.height;
        const auto mode = services->currentMode(display->displayID());
        ASSERT_TRUE(mode.has_value());
        EXPECT_EQ(mode->width, c.width);
        EXPECT_EQ(mode->height, c.height);
        EXPECT_NEAR(mode->refreshRate, c.refresh, 0.01);
    }
}

TEST_F(X11DisplayServicesTest, RunsOutOfSpareOutputsAfterFifteen) {
    std::vector<std::unique_ptr<VirtualDisplay>> displays;
    for (std::uint32_t serial = 1; serial <= 15; ++serial) {
        displays.push_back(makeDisplay(640, 480, 60, serial));
        ASSERT_NE(displays.back(), nullptr) << serial;
    }
    EXPECT_EQ(active().size(), 16U);
    EXPECT_EQ(makeDisplay(640, 480, 60, 16), nullptr);
    EXPECT_EQ(services->lastVirtualDisplayError(), DisplayError::noneAvailable);
    displays.pop_back();
    EXPECT_NE(makeDisplay(640, 480, 60, 17), nullptr);
}

TEST_F(X11DisplayServicesTest, AnOutputProbedWhileItShowedADisplayIsGoneAndSpareAgainOnceLetGo) {
    auto display = makeDisplay(1280, 800, 60);
    ASSERT_NE(display, nullptr);
    const DisplayID id = display->displayID();
    // A probe while it is driven leaves the output reported connected after the release.
    xrandr();
    display.reset();
    EXPECT_EQ(active(), std::vector<DisplayID>{main});
    EXPECT_EQ(online(), std::vector<DisplayID>{main});
    auto again = makeDisplay(1280, 800, 60);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->displayID(), id);
}

TEST_F(X11DisplayServicesTest, ADisplayTheFramebufferCannotHoldIsRefusedAndLeavesNoTrace) {
    TestXServer::Options options;
    options.videoRamKilobytes = 65536;
    options.virtualWidth = 4096;
    options.virtualHeight = 4096;
    startServer(options);
    if (!services) {
        return;
    }
    const auto before = xrandr();
    VirtualDisplayDescriptor descriptor;
    descriptor.name = "Huge";
    auto display = services->makeVirtualDisplay(descriptor);
    ASSERT_NE(display, nullptr);
    EXPECT_FALSE(display->applySettings({false, {{7680, 4320, 60}}}));
    EXPECT_EQ(services->lastVirtualDisplayError(), DisplayError::rangeCheck);
    EXPECT_EQ(active(), std::vector<DisplayID>{main});
    EXPECT_EQ(xrandr(), before);
}

TEST_F(X11DisplayServicesTest, TransactionsMoveAndMirror) {
    auto display = makeDisplay(1920, 1200, 60);
    ASSERT_NE(display, nullptr);
    const DisplayID id = display->displayID();
    const auto mainBounds = services->bounds(main);

    auto begun = services->beginConfiguration();
    ASSERT_TRUE(begun.configuration.has_value());
    EXPECT_EQ(services->configureOrigin(*begun.configuration, id, 0,
                                        static_cast<std::int32_t>(mainBounds.height)),
              DisplayError::success);
    EXPECT_EQ(services->completeConfiguration(*begun.configuration, ConfigureOption::forSession),
              DisplayError::success);
    EXPECT_EQ(services->bounds(id), (DisplayRect{0, mainBounds.height, 1920, 1200}));

    // Left of the main display: the main display keeps (0, 0), the other goes negative.
    begun = services->beginConfiguration();
    services->configureOrigin(*begun.configuration, id, -1920, 0);
    EXPECT_EQ(services->completeConfiguration(*begun.configuration, ConfigureOption::forSession),
              DisplayError::success);
    EXPECT_EQ(services->bounds(main), mainBounds);
    EXPECT_EQ(services->bounds(id), (DisplayRect{-1920, 0, 1920, 1200}));

    begun = services->beginConfiguration();
    services->configureMirror(*begun.configuration, id, main);
    EXPECT_EQ(services->completeConfiguration(*begun.configuration, ConfigureOption::forSession),
              DisplayError::success);
    EXPECT_EQ(services->mirrorsDisplay(id), main);
    EXPECT_TRUE(services->isInMirrorSet(main));
    EXPECT_EQ(services->screens().size(), 1U);

    begun = services->beginConfiguration();
    services->configureMirror(*begun.configuration, id, 0);
    EXPECT_EQ(services->completeConfiguration(*begun.configuration, ConfigureOption::forSession),
              DisplayError::success);
    EXPECT_EQ(services->mirrorsDisplay(id), 0U);
    EXPECT_FALSE(services->isInMirrorSet(main));

    // Unknown configurations and displays are refused.
    EXPECT_EQ(services->completeConfiguration({999}, ConfigureOption::forSession),
              DisplayError::illegalArgument);
    begun = services->beginConfiguration();
    EXPECT_EQ(services->configureOrigin(*begun.configuration, 12345, 0, 0),
              DisplayError::illegalArgument);
    EXPECT_EQ(services->cancelConfiguration(*begun.configuration), DisplayError::success);
}

TEST_F(X11DisplayServicesTest, EditsWithXrandrReachTheObservers) {
    int notices = 0;
    services->addScreenParametersObserver([&notices] { ++notices; });
    xrandr({"--output", "DUMMY0", "--mode", "1024x768"});
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (notices == 0 && std::chrono::steady_clock::now() < deadline) {
        runtime.runUntilIdle();
        std::this_thread::yield();
    }
    EXPECT_GE(notices, 1);
    EXPECT_EQ(services->bounds(main), (DisplayRect{0, 0, 1024, 768}));
}

TEST_F(X11DisplayServicesTest, ThePointerIsInGlobalPoints) {
    auto display = makeDisplay(1920, 1200, 60);
    ASSERT_NE(display, nullptr);
    const auto bounds = services->bounds(display->displayID());
    EXPECT_EQ(services->warpPointer({bounds.x + 10, bounds.y + 20}), DisplayError::success);
    EXPECT_EQ(services->pointerLocation(), (DisplayPoint{bounds.x + 10, bounds.y + 20}));
    EXPECT_EQ(services->pressedMouseButtons(), 0U);
}

} // namespace
} // namespace orvane::platform
