// Screen moves on a real X server: Xorg with the dummy driver, two of its outputs enabled as the
// computer's own screens and the host's virtual display beside them. A move is one transaction
// of several CRTCs under a server grab; xrandr checks what the server really holds.

#include "Orvane/display/DisplayConfigurator.hpp"
#include "Orvane/settings/ScreenArrangementRunner.hpp"
#include "Orvane/settings/TabletDisplayChoicesStore.hpp"
#include "Platform/displays/X11DisplayServices.hpp"
#include "Platform/system/ChildProcess.hpp"
#include "tests/Orvane/display/TaskSupport.hpp"
#include "tests/support/TestXServer.hpp"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sstream>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Clock;
using testing::TestXServer;

class NoInput final : public InputPausing {
public:
    void pause() override {}
    void resume() override {}
};

// The display configurator, with someone else (a desktop's display daemon, say) moving an output
// with xrandr right after the host's first change went through.
class AfterTheFirstChange final : public ScreenArranging {
public:
    AfterTheFirstChange(ScreenArranging& configurator, std::function<void()> edit)
        : configurator_(configurator)
        , edit_(std::move(edit)) {}
    std::vector<ArrangedScreen> arrangedScreens() const override {
        return configurator_.arrangedScreens();
    }
    bool setOrigins(const std::map<std::uint32_t, Point>& origins) override {
        const bool set = configurator_.setOrigins(origins);
        if (set && edit_) {
            std::exchange(edit_, nullptr)();
        }
        return set;
    }

private:
    ScreenArranging& configurator_;
    std::function<void()> edit_;
};

class ScreenArrangementX11Test : public ::testing::Test {
protected:
    void SetUp() override { start({}); }

    void start(TestXServer::Options options) {
        server = TestXServer::start(TestXServer::Kind::xorgDummy, options);
        if (!server) {
            GTEST_SKIP() << "no X server: " << TestXServer::lastFailure();
        }
        // The second computer screen: DUMMY1 right of DUMMY0.
        xrandr({"--addmode", "DUMMY1", "1024x768"});
        xrandr({"--output", "DUMMY1", "--mode", "1024x768", "--right-of", "DUMMY0"});
        std::string why;
        services = platform::X11DisplayServices::open(runtime, server->displayName(), &why);
        ASSERT_NE(services, nullptr) << why;
        configurator = std::make_unique<DisplayConfigurator>(*services);
        systemPointer = std::make_unique<SystemPointer>(*services);
        pointer = std::make_unique<PointerKeeper>(*systemPointer);

        platform::VirtualDisplayDescriptor descriptor;
        descriptor.name = "Tablet";
        descriptor.vendorID = 0x4F56;
        descriptor.productID = 0x1234;
        descriptor.serialNumber = 1;
        descriptor.sizeInMillimetres = {217, 136};
        tablet = services->makeVirtualDisplay(descriptor);
        ASSERT_NE(tablet, nullptr);
        ASSERT_TRUE(tablet->applySettings({false, {{1280, 800, 60}}}));

        char pattern[] = "/tmp/orvane-arrangement-x11-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home = pattern;
        store = std::make_unique<TabletDisplayChoicesStore>(
            [this] { return home / "tablet-display-choices.json"; });
        runner = makeRunner(*configurator);
    }
    std::unique_ptr<ScreenArrangementRunner> makeRunner(ScreenArranging& arranging) {
        return std::make_unique<ScreenArrangementRunner>(
            std::weak_ptr<ArrangementWatching>{}, arranging, input, *store,
            [](AdmissionTicket) { return true; }, *pointer,
            [this](platform::Duration d) { return runtime.sleep(d, Clock::continuous); },
            [this] { return runtime.now(Clock::continuous); });
    }
    void TearDown() override {
        if (!home.empty()) {
            fs::remove_all(home);
        }
    }

    std::string xrandr(std::vector<std::string> arguments = {}) {
        arguments.insert(arguments.begin(), {"--display", server->displayName()});
        const auto result = platform::runChildProcess("/usr/bin/xrandr", arguments);
        EXPECT_TRUE(result.succeeded()) << result.standardError;
        return result.standardOutput;
    }
    // Each enabled output's rectangle in the root window, as xrandr reports it.
    std::map<std::string, std::string> geometry() {
        std::map<std::string, std::string> found;
        std::istringstream text(xrandr());
        const std::regex pattern(R"(^(\S+) connected (?:primary )?(\d+x\d+\+\d+\+\d+))");
        std::smatch match;
        for (std::string line; std::getline(text, line);) {
            if (std::regex_search(line, match, pattern)) {
                found[match[1]] = match[2];
            }
        }
        return found;
    }

    // The key of the computer screen that is neither the main display nor the tablet's.
    std::string otherScreenKey() const {
        for (const auto& screen : configurator->arrangedScreens()) {
            if (screen.displayID != services->mainDisplay() &&
                screen.displayID != tablet->displayID()) {
                return screen.key;
            }
        }
        return {};
    }

    template <class T, class Make> T run(Make make) {
        auto outcome = testing::startOutcome<T>(runtime, make);
        runtime.advance(5s);
        EXPECT_TRUE(outcome->done);
        return outcome->value.value_or(T{});
    }

    platform::VirtualRuntime runtime;
    std::unique_ptr<TestXServer> server;
    std::unique_ptr<platform::X11DisplayServices> services;
    std::unique_ptr<DisplayConfigurator> configurator;
    std::unique_ptr<SystemPointer> systemPointer;
    std::unique_ptr<PointerKeeper> pointer;
    std::unique_ptr<platform::VirtualDisplay> tablet;
    fs::path home;
    std::unique_ptr<TabletDisplayChoicesStore> store;
    NoInput input;
    std::unique_ptr<ScreenArrangementRunner> runner;
};

TEST_F(ScreenArrangementX11Test, MovesAComputerScreenToTheOtherSideAndBack) {
    const auto before = geometry();
    ASSERT_TRUE(before.contains("DUMMY0"));
    ASSERT_EQ(before.at("DUMMY1").substr(0, 9), "1024x768+");
    const std::uint32_t main = services->mainDisplay();
    const std::uint32_t tabletID = tablet->displayID();
    const std::string key = otherScreenKey();
    ASSERT_FALSE(key.empty());

    // DUMMY1 dropped left of the main display; the tablet's display, right of DUMMY1, snaps to
    // the main display's right edge.
    const auto moved = run<ArrangementResult>([&](platform::CancellationToken) {
        return runner->move({key, {-1024, 0}, 0}, tabletID, std::nullopt);
    });
    ASSERT_EQ(moved.result, ArrangementResult::Case::moved);
    const auto mainBounds = services->bounds(main);
    const auto width = static_cast<int>(mainBounds.width);
    const auto height = static_cast<int>(mainBounds.height);
    auto after = geometry();
    EXPECT_EQ(after.at("DUMMY1"), "1024x768+0+0");
    EXPECT_EQ(after.at("DUMMY0"), std::to_string(width) + "x" + std::to_string(height) + "+1024+0");
    EXPECT_EQ(services->bounds(tabletID).x, mainBounds.width);
    EXPECT_EQ(moved.undo->after,
              ScreenArrangementTransaction::layoutOf(configurator->arrangedScreens()));

    const bool restored = run<bool>([&](platform::CancellationToken) {
        return runner->undo(*moved.undo, tabletID, std::nullopt);
    });
    EXPECT_TRUE(restored);
    EXPECT_EQ(geometry(), before);
    EXPECT_EQ(ScreenArrangementTransaction::layoutOf(configurator->arrangedScreens()),
              moved.undo->before);
}

// The main display dropped right of DUMMY1: it keeps its place, every other output moves, and the
// whole layout is confirmed as planned.
TEST_F(ScreenArrangementX11Test, AMainScreenMoveMovesEveryOtherOutputAndBack) {
    const auto before = geometry();
    const std::uint32_t main = services->mainDisplay();
    const std::uint32_t tabletID = tablet->displayID();
    const auto mainBounds = services->bounds(main);
    std::string mainKey;
    for (const auto& screen : configurator->arrangedScreens()) {
        if (screen.displayID == main) {
            mainKey = screen.key;
        }
    }
    const auto moved = run<ArrangementResult>([&](platform::CancellationToken) {
        return runner->move({mainKey, {mainBounds.width + 1024, 0}, 0}, tabletID, std::nullopt);
    });
    ASSERT_EQ(moved.result, ArrangementResult::Case::moved);
    EXPECT_TRUE(moved.undo->isMainScreenMove);
    EXPECT_EQ(services->bounds(main), mainBounds);
    EXPECT_EQ(services->bounds(services->mainDisplay()), mainBounds);
    // Where the tablet's display went decides where the root window starts: compare the two
    // computer screens with each other.
    const auto after = geometry();
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    ASSERT_EQ(std::sscanf(after.at("DUMMY0").c_str(), "%*dx%*d+%d+%d", &x0, &y0), 2);
    ASSERT_EQ(std::sscanf(after.at("DUMMY1").c_str(), "%*dx%*d+%d+%d", &x1, &y1), 2);
    EXPECT_EQ(x1 + 1024, x0);
    EXPECT_EQ(y1, y0);
    EXPECT_EQ(moved.undo->after,
              ScreenArrangementTransaction::layoutOf(configurator->arrangedScreens()));

    EXPECT_TRUE(run<bool>([&](platform::CancellationToken) {
        return runner->undo(*moved.undo, tabletID, std::nullopt);
    }));
    EXPECT_EQ(geometry(), before);
}

// An output moved elsewhere behind the host's back: a single screen is taken where it then stands,
// a whole-layout change is put back.
TEST_F(ScreenArrangementX11Test, AScreenPlacedElsewhereIsTakenAndAMainScreenMoveIsPutBack) {
    const auto before = geometry();
    const std::uint32_t tabletID = tablet->displayID();
    AfterTheFirstChange nudged(*configurator, [this] {
        xrandr({"--output", "DUMMY1", "--pos", "0x40"});
    });
    auto nudgedRunner = makeRunner(nudged);
    const auto moved = run<ArrangementResult>([&](platform::CancellationToken) {
        return nudgedRunner->move({otherScreenKey(), {-1024, 0}, 0}, tabletID, std::nullopt);
    });
    ASSERT_EQ(moved.result, ArrangementResult::Case::moved);
    EXPECT_EQ(geometry().at("DUMMY1"), "1024x768+0+40");
    EXPECT_EQ(moved.undo->after,
              ScreenArrangementTransaction::layoutOf(configurator->arrangedScreens()));
    EXPECT_TRUE(run<bool>([&](platform::CancellationToken) {
        return runner->undo(*moved.undo, tabletID, std::nullopt);
    }));
    EXPECT_EQ(geometry(), before);

    const auto mainBounds = services->bounds(services->mainDisplay());
    std::string mainKey;
    for (const auto& screen : configurator->arrangedScreens()) {
        if (screen.displayID == services->mainDisplay()) {
            mainKey = screen.key;
        }
    }
    AfterTheFirstChange moveDummy1(*configurator, [this] {
        xrandr({"--output", "DUMMY1", "--pos", "0x40"});
    });
    auto mainRunner = makeRunner(moveDummy1);
    const auto mainMove = run<ArrangementResult>([&](platform::CancellationToken) {
        return mainRunner->move({mainKey, {mainBounds.width + 1024, 0}, 0}, tabletID, std::nullopt);
    });
    EXPECT_EQ(mainMove, ArrangementResult::of(ArrangementResult::Case::refused));
    EXPECT_EQ(geometry(), before);
}

// A framebuffer that holds the three outputs side by side (4352 × 1536 at 4 bytes a pixel) but
// not a screen half as high again: nothing fits below the main display.
class CrampedScreenArrangementX11Test : public ScreenArrangementX11Test {
protected:
    void SetUp() override {
        TestXServer::Options options;
        options.videoRamKilobytes = 30000;
        options.virtualWidth = 2048 + 1024 + 1280;
        options.virtualHeight = 1536;
        start(options);
    }
};

TEST_F(CrampedScreenArrangementX11Test, AMoveTheServerCannotHoldIsRefusedAndChangesNothing) {
    const auto before = geometry();
    ASSERT_EQ(before.size(), 3u);
    const auto screens = configurator->arrangedScreens();
    const auto moved = run<ArrangementResult>([&](platform::CancellationToken) {
        return runner->move({otherScreenKey(), {0, 1536}, 0}, tablet->displayID(), std::nullopt);
    });
    EXPECT_EQ(moved, ArrangementResult::of(ArrangementResult::Case::refused));
    EXPECT_EQ(geometry(), before);
    EXPECT_EQ(configurator->arrangedScreens(), screens);
}

} // namespace
} // namespace orvane
