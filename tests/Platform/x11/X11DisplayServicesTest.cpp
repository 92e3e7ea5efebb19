/*
 * Runs the X11 display services against private X servers and checks results from two sides: the
 * services' own queries, and other X clients such as xrandr, xdpyinfo and plain xcb connections.
 * The base fixture starts a server, opens the services on it and notes the main display; tests
 * then make virtual displays, change the layout in begin, configure, complete transactions and
 * read it back. Edits by another client arrive as notices, so tests run the shared runtime until
 * they show. Derived fixtures follow real windows as displays move, shrink and go, or use Xvfb,
 * where a virtual display becomes a RandR monitor. Resetting a display's pointer lets it go.
 */
#include "Platform/displays/X11DisplayServices.hpp"

#include "Platform/capture/X11CaptureSystem.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"
#include "Platform/system/ChildProcess.hpp"
#include "Platform/system/Log.hpp"
#include "tests/Platform/x11/CapturedPictures.hpp"
#include "tests/Platform/x11/WindowManager.hpp"
#include "tests/Platform/x11/XClient.hpp"
#include "tests/support/TestXServer.hpp"

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <xcb/xtest.h>

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;
using orvane::testing::captureDisplay;
using orvane::testing::LatestPicture;
using orvane::testing::rgbAt;
using orvane::testing::TestXServer;
using orvane::testing::WindowManager;
using ::testing::HasSubstr;

// Xorg with the dummy driver: DUMMY0 starts as the one display; DUMMY1..15 are spare.
class X11DisplayServicesTest : public ::testing::Test {
protected:
    // Tests that need another server call startServer again in their body, which replaces the one
    // started here.
    void SetUp() override { startServer({}); }

    // Callable more than once in a test. The skip and the assertions return from this function
    // alone, so a test that calls it must look at `services` before it goes on: null means no
    // server came up or the services did not open on it.
    void startServer(TestXServer::Options options,
                     TestXServer::Kind kind = TestXServer::Kind::xorgDummy) {
        // The services hold a connection to the old server, which the next line destroys, so they
        // go first. This also leaves `services` null when no new server starts, which is what
        // callers check for.
        services.reset();
        server = TestXServer::start(kind, options);
        if (!server) {
            GTEST_SKIP() << "no X server: " << TestXServer::lastFailure();
        }
        std::string why;
        services = X11DisplayServices::open(runtime, server->displayName(), &why);
        ASSERT_NE(services, nullptr) << why;
        // Read anew for each server. 0 stands for no display here, as it does in mirrorsDisplay.
        main = services->mainDisplay();
        ASSERT_NE(main, 0U);
    }

    // Passing the member function lets the active and the online list share one count-then-fill
    // routine. The two differ for outputs that are connected but show nothing.
    std::vector<DisplayID> active() { return list(&X11DisplayServices::activeDisplayList); }
    std::vector<DisplayID> online() { return list(&X11DisplayServices::onlineDisplayList); }

    // Counts, then fills: both calls must succeed.
    std::vector<DisplayID> list(DisplayError (X11DisplayServices::*call)(std::uint32_t, DisplayID*,
                                                                         std::uint32_t*)) {
        // With a capacity of 0 and no buffer the call reports how many displays there are and
        // writes no IDs.
        std::uint32_t count = 0;
        EXPECT_EQ((*services.*call)(0, nullptr, &count), DisplayError::success);
        std::vector<DisplayID> ids(count);
        EXPECT_EQ((*services.*call)(count, ids.data(), &count), DisplayError::success);
        // The second call overwrites `count` with what it filled in. Should that be fewer than the
        // first call announced, the unused zero IDs at the end are cut off.
        ids.resize(count);
        return ids;
    }

    // Mirrors `id` of `source` (0: ends its mirroring) in one transaction for the session.
    DisplayError mirror(DisplayID id, DisplayID source) {
        // The answer is that of completing the transaction, which is where the layout changes;
        // configuring before that collects the wish.
        auto begun = services->beginConfiguration();
        services->configureMirror(*begun.configuration, id, source);
        return services->completeConfiguration(*begun.configuration, ConfigureOption::forSession);
    }

    // Queries answer from what the server announced: an edit made elsewhere shows once its
    // notice has come. True when `holds` came true in time.
    template <class Predicate> bool eventually(Predicate holds) {
        // The predicate is asked before the runtime is run, so a state that already holds costs no
        // wait. It is asked once more after the loop, and that answer counts: a predicate that
        // keeps state between calls, such as those that wait for windows to settle, must hold on
        // that extra call too.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!holds() && std::chrono::steady_clock::now() < deadline) {
            // Notices from the server are handled on this thread, by the runtime. A loop that
            // merely slept would see the old layout until the deadline.
            runtime.runUntilIdle();
            std::this_thread::yield();
        }
        return holds();
    }

    // Without arguments xrandr prints the layout and probes the outputs on the way, which can
    // itself change what the dummy driver reports. A failed run is noted as a test failure, yet
    // its output is still returned and the test goes on.
    std::string xrandr(std::vector<std::string> arguments = {}) {
        // The display goes in front of the caller's arguments, so the child talks to the test's
        // server whatever DISPLAY holds in the environment.
        arguments.insert(arguments.begin(), {"--display", server->displayName()});
        const auto result = runChildProcess("/usr/bin/xrandr", arguments);
        EXPECT_TRUE(result.succeeded()) << result.standardError;
        return result.standardOutput;
    }

    // Dots per inch across and down, as clients compute them from the screen's millimetres.
    std::pair<int, int> dotsPerInch() {
        // A listing without a resolution line leaves 0, 0, which near144 turns down, so a failed
        // xdpyinfo cannot pass for the right density.
        const auto info = runChildProcess("/usr/bin/xdpyinfo", {"-display", server->displayName()});
        const auto at = info.standardOutput.find("resolution:");
        int across = 0;
        int down = 0;
        if (at != std::string::npos) {
            // The blank in the format matches a run of blanks of whatever length, so the padding
            // xdpyinfo puts before the numbers does not matter.
            std::sscanf(info.standardOutput.c_str() + at, "resolution: %dx%d", &across, &down);
        }
        return {across, down};
    }
    // Whole millimetres leave the density a dot per inch either way.
    static bool near144(std::pair<int, int> dpi) {
        // For example 1920 pixels at 144 dots per inch are 338.67 mm. Stored as 338 mm they give
        // 144.3 dots, as 339 mm 143.9.
        return std::abs(dpi.first - 144) <= 1 && std::abs(dpi.second - 144) <= 1;
    }

    // One mode and no alternative: the display either shows this size or is refused.
    std::unique_ptr<VirtualDisplay> makeDisplay(std::uint32_t width, std::uint32_t height,
                                                double refresh, std::uint32_t serial = 1) {
        return makeDisplay({false, {{width, height, refresh}}}, serial);
    }
    // Returns null both when no display could be made and when its settings were refused; in the
    // second case the display is destroyed on return, and lastVirtualDisplayError tells the
    // reason. Vendor and product stay the same, so the serial alone tells two displays apart, and
    // the same serial used again stands for the same display.
    std::unique_ptr<VirtualDisplay> makeDisplay(const VirtualDisplaySettings& settings,
                                                std::uint32_t serial) {
        VirtualDisplayDescriptor descriptor;
        descriptor.name = "Tablet " + std::to_string(serial);
        descriptor.vendorID = 0x4F56;
        descriptor.productID = 0x1234;
        descriptor.serialNumber = serial;
        // The test that adds a display looks for these millimetres in xrandr's listing, so a
        // change here needs one there.
        descriptor.sizeInMillimetres = {217, 136};
        auto display = services->makeVirtualDisplay(descriptor);
        if (display && !display->applySettings(settings)) {
            return nullptr;
        }
        return display;
    }

    // The order matters: members are destroyed from the last to the first, so the services go
    // while the server and the runtime they use still exist.
    VirtualRuntime runtime;
    std::unique_ptr<TestXServer> server;
    std::unique_ptr<X11DisplayServices> services;
    DisplayID main = 0;
};

TEST_F(X11DisplayServicesTest, ListsTheFirstOutputAsTheMainDisplay) {
    EXPECT_EQ(active(), std::vector<DisplayID>{main});
    const auto mode = services->currentMode(main);
    ASSERT_TRUE(mode.has_value());
    // The size comes from the current mode and not from a fixed number, so the test does not
    // depend on the size the dummy driver starts with.
    EXPECT_EQ(services->bounds(main), (DisplayRect{0, 0, static_cast<double>(mode->width),
                                                   static_cast<double>(mode->height)}));
    EXPECT_TRUE(services->isMain(main));
    EXPECT_FALSE(services->isBuiltin(main));
    // The main display must offer a choice of modes, not just the one it shows.
    EXPECT_GT(services->allModes(main, false).size(), 1U);
    EXPECT_EQ(services->uuid(main), services->uuid(main));
    // The text form of a UUID: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(services->uuid(main)->size(), 36U);
    // 12345 is an ID no display has. Queries answer it with an empty rectangle or no value and do
    // not fail.
    EXPECT_EQ(services->bounds(12345), DisplayRect{});
    EXPECT_EQ(services->uuid(12345), std::nullopt);
    EXPECT_EQ(services->currentMode(12345), std::nullopt);
}

TEST_F(X11DisplayServicesTest, AddsAVirtualDisplayRightOfTheOthersAndRemovesItAgain) {
    // Kept before the new display exists: it is both where that display must start and the width
    // the screen must return to.
    const auto mainWidth = services->bounds(main).width;
    auto display = makeDisplay(2560, 1600, 60);
    ASSERT_NE(display, nullptr);
    const DisplayID id = display->displayID();
    // The main display comes first in the list, then the new one.
    EXPECT_THAT(active(), ::testing::ElementsAre(main, id));
    // A new display starts at the right edge of what is there, with its top at 0, the same height
    // as the main display's.
    EXPECT_EQ(services->bounds(id), (DisplayRect{mainWidth, 0, 2560, 1600}));
    const auto mode = services->currentMode(id);
    ASSERT_TRUE(mode.has_value());
    EXPECT_EQ(mode->pixelWidth, 2560);
    EXPECT_NEAR(mode->refreshRate, 60.0, 0.01);
    EXPECT_EQ(services->screenSize(id), (DisplaySizeMillimetres{217, 136}));
    // The name carries the serial because makeDisplay appends it to "Tablet".
    EXPECT_EQ(services->screens().back(), (ScreenEntry{id, "Tablet 1"}));
    // Other programs see a monitor.
    EXPECT_THAT(xrandr(),
                HasSubstr("connected 2560x1600+" + std::to_string(static_cast<int>(mainWidth)) +
                          "+0 217mm x 136mm"));
    // Asked while the display exists, since a display that is gone has no UUID to ask for. The
    // value is compared with the second display's below.
    const auto uuid = services->uuid(id);

    display.reset();
    EXPECT_EQ(active(), std::vector<DisplayID>{main});
    // The screen must shrink too: taking the display off its output alone would leave the root
    // window at its grown width.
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
    // The cases cover an upright display, a high refresh and a fractional one. 1366 and 2388 are
    // no multiples of 8, the step in which the CVT formula counts widths, so they show that a
    // width is kept exactly and not rounded to that step. The display is destroyed at the end of
    // each pass, so the next case starts from the main display alone.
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

// Counts monitor names in the output of xrandr --listmonitors. Virtual displays that sit on an
// output do not appear under this prefix, so the count tells how many had to become monitors.
int monitorsOfOurs(const std::string& listing) {
    int count = 0;
    // The blank in front ties the match to the start of a name. Searching on from one past the hit
    // finds the next entry and ends the loop at npos.
    for (auto at = listing.find(" ORVANE-"); at != std::string::npos;
         at = listing.find(" ORVANE-", at + 1)) {
        ++count;
    }
    return count;
}

TEST_F(X11DisplayServicesTest, AfterFifteenSpareOutputsTheNextDisplayIsAMonitor) {
    const auto before = xrandr();
    std::vector<std::unique_ptr<VirtualDisplay>> displays;
    for (std::uint32_t serial = 1; serial <= 15; ++serial) {
        // Each display takes one spare output, DUMMY1 to DUMMY15, and the vector keeps it taken.
        // Another serial for each keeps them distinct.
        displays.push_back(makeDisplay(640, 480, 60, serial));
        ASSERT_NE(displays.back(), nullptr) << serial;
    }
    // None so far: fifteen displays fit on the fifteen spare outputs.
    EXPECT_EQ(monitorsOfOurs(xrandr({"--listmonitors"})), 0);
    // The last one made lies furthest right, so the next display must start where this one ends.
    const auto right = services->bounds(displays.back()->displayID());

    // Captured from here on, so the message checked below belongs to the sixteenth display and not
    // to one of the fifteen before it.
    LogCapture log;
    displays.push_back(makeDisplay(1280, 800, 60, 16));
    ASSERT_NE(displays.back(), nullptr);
    const DisplayID monitor = displays.back()->displayID();
    // The main display, fifteen on outputs and one monitor.
    EXPECT_EQ(active().size(), 17U);
    EXPECT_EQ(active().back(), monitor);
    EXPECT_EQ(services->bounds(monitor), (DisplayRect{right.x + right.width, 0, 1280, 800}));
    EXPECT_THAT(log.messages("Display"),
                ::testing::Contains(HasSubstr("GTK and Qt 5 programs and the GNOME and KDE "
                                              "desktops do not")));
    // The server still answers every client.
    EXPECT_EQ(monitorsOfOurs(xrandr({"--listmonitors"})), 1);

    // An output set free is used again before a monitor.
    displays.erase(displays.begin());
    // The first display's output is free again and this one takes it. The monitor count stays at
    // 1; a second monitor would make it 2.
    displays.push_back(makeDisplay(640, 480, 60, 17));
    ASSERT_NE(displays.back(), nullptr);
    EXPECT_EQ(monitorsOfOurs(xrandr({"--listmonitors"})), 1);

    // Nothing stays behind: no monitor, no mode, the screen as it was. (The dummy driver
    // reports an output connected for good once it has been driven.)
    displays.clear();
    EXPECT_EQ(active(), std::vector<DisplayID>{main});
    const auto after = xrandr();
    // The first line holds the screen's size. The rest cannot be compared, as the outputs driven
    // meanwhile now say connected.
    EXPECT_EQ(after.substr(0, after.find('\n')), before.substr(0, before.find('\n')));
    // The modes the services add to the server carry this prefix in their names, so none may be
    // left in the listing.
    EXPECT_THAT(after, ::testing::Not(HasSubstr("orvane:")));
    EXPECT_EQ(monitorsOfOurs(xrandr({"--listmonitors"})), 0);
}

TEST_F(X11DisplayServicesTest, AHostThatStartsTakesAwayWhatAKilledOneLeft) {
    const auto before = xrandr();
    // Read while the services are still open. The window below is placed by it.
    const DisplayRect mainBounds = services->bounds(main);
    // A host that dies with fifteen displays on outputs and one monitor: its process ends
    // without letting anything go.
    services.reset();
    // The parent's services were closed before this, so the two processes do not share an X
    // connection, whose replies they would take from each other.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The child opens a connection of its own and reports through its exit code, since a
        // failed expectation in it would not reach the parent's test run.
        auto dying = X11DisplayServices::open(runtime, server->displayName());
        std::vector<std::unique_ptr<VirtualDisplay>> displays;
        // Fifteen displays use up the spare outputs and the sixteenth becomes a monitor, so both
        // kinds are left behind. If opening failed, the loop is skipped and the exit code is 1.
        for (std::uint32_t serial = 1; dying && serial <= 16; ++serial) {
            VirtualDisplayDescriptor descriptor;
            descriptor.name = "Tablet";
            descriptor.serialNumber = serial;
            descriptor.sizeInMillimetres = {217, 136};
            displays.push_back(dying->makeVirtualDisplay(descriptor));
            // Leaving through _exit runs no destructors, here or at the end of the block. The
            // displays in the vector are therefore not let go, which is the state a killed host
            // leaves.
            if (!displays.back() || !displays.back()->applySettings({false, {{1280, 800, 60}}})) {
                ::_exit(1);
            }
        }
        ::_exit(dying ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Unless the child made all sixteen displays, what follows would check the removal of things
    // that were not there.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Mode names are built from size and refresh: 1280, 800 and 60 give orvane:1280x800_60.00. All
    // sixteen displays share that size, which is why the log below speaks of one mode.
    ASSERT_THAT(xrandr(), HasSubstr("orvane:1280x800_60.00"));
    ASSERT_EQ(monitorsOfOurs(xrandr({"--listmonitors"})), 1);

    // The desktop's density, which the screen keeps as it shrinks back.
    xrandr({"--dpi", "144"});
    // A precondition: were the density not 144 by now, the same check after the takeover would
    // show nothing.
    ASSERT_TRUE(near144(dotsPerInch()));
    // A window on the first of its displays, flush right of the main one.
    orvane::testing::XClient client(server->displayName());
    // No window manager runs in this test, so the window stays exactly where it is created.
    const xcb_window_t window = xcb_generate_id(client.c());
    // 100 pixels into the dead host's first display and 120 down. After the takeover the window
    // must stand at 100, 120 on the main screen, the same offset from that screen's corner.
    xcb_create_window(client.c(), XCB_COPY_FROM_PARENT, window, client.root(),
                      static_cast<std::int16_t>(mainBounds.width + 100), 120, 300, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_map_window(client.c(), window);
    // Waits until the server has handled the window. Opening the services goes over another
    // connection, and without this they could look at the windows before this one exists.
    client.sync();

    // Started before the services are opened, because the takeover happens while they open.
    LogCapture log;
    services = X11DisplayServices::open(runtime, server->displayName());
    ASSERT_NE(services, nullptr);
    // The screen went from the width of seventeen displays back to one, so its millimetres had to
    // shrink with its pixels.
    EXPECT_TRUE(near144(dotsPerInch()));
    // It came to the main screen, at the same place on it.
    XcbReply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(client.c(), xcb_get_geometry(client.c(), window), nullptr));
    ASSERT_TRUE(geometry);
    EXPECT_EQ(std::pair(static_cast<int>(geometry->x), static_cast<int>(geometry->y)),
              std::pair(100, 120));
    // These two messages and no others, in this order. Windows are brought over while the old
    // displays still have a place to measure from; then the displays, their one shared mode and
    // the monitor are taken away.
    EXPECT_THAT(log.messages("Display"),
                ::testing::ElementsAre("windows moved with their displays: 1",
                                       "took away what a host before this one left on the X "
                                       "server (displays: 15, modes: 1, monitors: 1)"));
    EXPECT_EQ(active(), std::vector<DisplayID>{main});
    // The dummy driver still calls the used outputs connected. They must not count as online
    // displays for that.
    EXPECT_EQ(online(), std::vector<DisplayID>{main});
    const auto after = xrandr();
    EXPECT_EQ(after.substr(0, after.find('\n')), before.substr(0, before.find('\n')));
    EXPECT_THAT(after, ::testing::Not(HasSubstr("orvane:")));
    // The physical size the dead host gave its displays must not stay on the outputs either.
    EXPECT_THAT(after, ::testing::Not(HasSubstr("217mm")));
    EXPECT_EQ(monitorsOfOurs(xrandr({"--listmonitors"})), 0);

    // What a host that still runs made stays: a second one leaves it alone.
    auto display = makeDisplay(1280, 800, 60);
    ASSERT_NE(display, nullptr);
    // A display whose host still runs looks much the same on the server as a leftover one, so
    // opening a second time has to tell them apart and keep this one.
    auto second = X11DisplayServices::open(runtime, server->displayName());
    ASSERT_NE(second, nullptr);
    EXPECT_THAT(active(), ::testing::ElementsAre(main, display->displayID()));
}

// The dummy driver reports an output connected for good once it has been driven: each launch
// must find the one its predecessors used, not take the next.
TEST_F(X11DisplayServicesTest, TenLaunchesAndQuitsUseOneOutput) {
    // Closes the services from SetUp, so that each launch below is the only host on the server.
    services.reset();
    // Collects the display's ID from each launch. Ten launches on one output leave one entry;
    // taking the next output each time would leave ten.
    std::set<DisplayID> used;
    for (int launch = 0; launch < 10; ++launch) {
        services = X11DisplayServices::open(runtime, server->displayName());
        ASSERT_NE(services, nullptr);
        auto display = makeDisplay(1280, 800, 60);
        ASSERT_NE(display, nullptr) << launch;
        used.insert(display->displayID());
        EXPECT_EQ(active().size(), 2U) << launch;
        // The display goes before the services that made it, as in an orderly quit.
        display.reset();
        // The online list, not the active one: the driven output stays connected for the driver
        // and must still not be listed.
        EXPECT_EQ(online(), std::vector<DisplayID>{main}) << launch;
        services.reset();
    }
    EXPECT_EQ(used.size(), 1U);
    EXPECT_EQ(monitorsOfOurs(xrandr({"--listmonitors"})), 0);
}

// A host killed while its display lay left of the main screen and a tablet held the button.
TEST_F(X11DisplayServicesTest,
       AHostThatStartsAfterAKilledOnePutsTheScreenBackAndLetsGoOfItsButton) {
    const auto before = xrandr();
    const auto mainBounds = services->bounds(main);
    // Closed before the fork, for the same reason as in the test before: the child must not
    // inherit a live connection.
    services.reset();
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        auto dying = X11DisplayServices::open(runtime, server->displayName());
        if (!dying) {
            ::_exit(1);
        }
        VirtualDisplayDescriptor descriptor;
        descriptor.name = "Tablet";
        auto display = dying->makeVirtualDisplay(descriptor);
        if (!display || !display->applySettings({false, {{1600, 1000, 60}}})) {
            ::_exit(1);
        }
        auto begun = dying->beginConfiguration();
        // Left of the main display by its own width. As the root window has no negative
        // coordinates, the main screen now starts at 1600 in it, and the host dies with the screen
        // shifted like that.
        dying->configureOrigin(*begun.configuration, display->displayID(), -1600, 0);
        if (dying->completeConfiguration(*begun.configuration, ConfigureOption::forSession) !=
            DisplayError::success) {
            ::_exit(1);
        }
        // The button is pressed through the XTEST extension on a second connection. The server
        // goes on holding it when that connection ends, so the press outlives the process.
        orvane::testing::XClient tablet(server->displayName());
        xcb_test_fake_input(tablet.c(), XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        // Waits until the server has the press. Without it _exit could end the process with the
        // request still unsent.
        tablet.sync();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    orvane::testing::XClient user(server->displayName());
    // Asks the server itself for the pointer's state, not the services, which are closed at first
    // and are what is being tested later.
    const auto held = [&user] {
        platform::XcbReply<xcb_query_pointer_reply_t> reply(
            xcb_query_pointer_reply(user.c(), xcb_query_pointer(user.c(), user.root()), nullptr));
        return (reply->mask & XCB_BUTTON_MASK_1) != 0;
    };
    // Shows that the button did stay down after the child's end; otherwise its release below would
    // prove nothing.
    ASSERT_TRUE(held());

    services = X11DisplayServices::open(runtime, server->displayName());
    ASSERT_NE(services, nullptr);
    EXPECT_FALSE(held());
    EXPECT_EQ(services->pressedMouseButtons(), 0U);
    // The main screen is back at the root window's corner, from 1600 to the right of it.
    EXPECT_EQ(services->originInRoot(), (DisplayPoint{0, 0}));
    EXPECT_EQ(services->bounds(main), mainBounds);
    const auto after = xrandr();
    EXPECT_EQ(after.substr(0, after.find('\n')), before.substr(0, before.find('\n')));
    // Pressed and released again as the user's own.
    xcb_test_fake_input(user.c(), XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    user.sync();
    // The release at the takeover was a one-time act: a later press by someone else is left alone.
    EXPECT_TRUE(held());
    xcb_test_fake_input(user.c(), XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    user.sync();
    EXPECT_FALSE(held());
}

TEST_F(X11DisplayServicesTest, AnOutputProbedWhileItShowedADisplayIsGoneAndSpareAgainOnceLetGo) {
    auto display = makeDisplay(1280, 800, 60);
    ASSERT_NE(display, nullptr);
    const DisplayID id = display->displayID();
    // A probe while it is driven leaves the output reported connected after the release.
    xrandr();
    display.reset();
    EXPECT_EQ(active(), std::vector<DisplayID>{main});
    // The probe made the output look connected for good, so this list is the one that would still
    // show it.
    EXPECT_EQ(online(), std::vector<DisplayID>{main});
    auto again = makeDisplay(1280, 800, 60);
    ASSERT_NE(again, nullptr);
    // The same ID means the same output. A search that skipped connected outputs would have taken
    // the next one.
    EXPECT_EQ(again->displayID(), id);
}

TEST_F(X11DisplayServicesTest, ADisplayTheFramebufferCannotHoldIsRefusedAndLeavesNoTrace) {
    TestXServer::Options options;
    options.videoRamKilobytes = 65536;
    options.virtualWidth = 4096;
    options.virtualHeight = 4096;
    startServer(options);
    // startServer may have skipped the test, which returns from that function and not from this
    // one.
    if (!services) {
        return;
    }
    const auto before = xrandr();
    VirtualDisplayDescriptor descriptor;
    descriptor.name = "Huge";
    auto display = services->makeVirtualDisplay(descriptor);
    // Making the display succeeds whatever its later size. The framebuffer is asked for when the
    // settings are applied, and the refusal comes there.
    ASSERT_NE(display, nullptr);
    // 7680 × 4320 pixels of 4 bytes are 132,710,400 bytes, about twice the 67,108,864 that 65536
    // KB of video memory hold.
    EXPECT_FALSE(display->applySettings({false, {{7680, 4320, 60}}}));
    EXPECT_EQ(services->lastVirtualDisplayError(), DisplayError::rangeCheck);
    EXPECT_EQ(active(), std::vector<DisplayID>{main});
    // The whole listing is compared here, so neither a leftover mode nor an output that has come
    // to report itself connected would pass.
    EXPECT_EQ(xrandr(), before);
}

TEST_F(X11DisplayServicesTest, ANewDisplayTakesTheLargestModeTheFramebufferHolds) {
    // 64 MB: 16.7 million pixels of 4 bytes beside the main display.
    TestXServer::Options options;
    options.videoRamKilobytes = 65536;
    options.virtualWidth = 4096;
    options.virtualHeight = 4096;
    startServer(options);
    if (!services) {
        return;
    }
    VirtualDisplayDescriptor descriptor;
    descriptor.name = "Tablet";
    auto display = services->makeVirtualDisplay(descriptor);
    ASSERT_NE(display, nullptr);
    // Smallest first, as the host lists them; the largest is more than the framebuffer holds.
    // None is a landscape mode up to 2560 × 1600, which a new display would start with.
    ASSERT_TRUE(display->applySettings(
        {false, {{2600, 1000, 60}, {2700, 1000, 60}, {3000, 2000, 60}, {8000, 3000, 60}}}));
    // 8000 × 3000 would take 96,000,000 bytes alone, more than the 67,108,864 there are. Of the
    // three that are left, 3000 × 2000 has the most pixels. It is neither the first nor the last
    // of the list, so a choice by position would show.
    const auto mode = services->currentMode(display->displayID());
    ASSERT_TRUE(mode.has_value());
    EXPECT_EQ(mode->width, 3000);
    EXPECT_EQ(mode->height, 2000);

    // Applied again, the display keeps the mode it shows when the new list still has it.
    ASSERT_TRUE(
        display->applySettings({false, {{640, 400, 60}, {3000, 2000, 60}, {3200, 2000, 60}}}));
    // 3200 × 2000 is larger and now on offer, yet the display stays as it is: a new list by itself
    // must not resize what someone is using.
    EXPECT_EQ(services->currentMode(display->displayID())->width, 3000);
    // 3000 × 2000 is no longer in the list, so a mode is chosen as for a new display: both sizes
    // are landscape and below the limit, and the larger one wins.
    ASSERT_TRUE(display->applySettings({false, {{640, 400, 60}, {800, 600, 60}}}));
    EXPECT_EQ(services->currentMode(display->displayID())->width, 800);
}

// The host offers every size up to 3840 × 3840, portrait ones too. Until a tablet asks for one,
// the display is landscape and at most 2560 × 1600, with square pixels.
TEST_F(X11DisplayServicesTest, ANewDisplayStartsInTheLargestLandscapeModeUpTo2560By1600) {
    VirtualDisplaySettings ladder{true, {}};
    // Upright and landscape sizes take turns and go on past the limit. The choice must pass over
    // 1600 × 2560, which has just as many pixels but stands upright, and over the landscape sizes
    // 2880 × 1800 and 3840 × 2400, which are too large.
    for (const auto& [width, height] :
         std::vector<std::pair<std::uint32_t, std::uint32_t>>{{400, 640},
                                                              {640, 400},
                                                              {1200, 1920},
                                                              {1920, 1200},
                                                              {1600, 2560},
                                                              {2560, 1600},
                                                              {1800, 2880},
                                                              {2880, 1800},
                                                              {2400, 3840},
                                                              {3840, 2400}}) {
        ladder.modes.push_back({width, height, 60});
    }
    VirtualDisplayDescriptor descriptor;
    descriptor.name = "Tablet";
    descriptor.sizeInMillimetres = {344, 215};
    auto display = services->makeVirtualDisplay(descriptor);
    ASSERT_NE(display, nullptr);
    ASSERT_TRUE(display->applySettings(ladder));
    const DisplayID id = display->displayID();
    // Checked in pixels, the size the output really shows, and not in the points that width and
    // height give.
    EXPECT_EQ(services->currentMode(id)->pixelWidth, 2560);
    EXPECT_EQ(services->currentMode(id)->pixelHeight, 1600);
    EXPECT_THAT(xrandr(), HasSubstr("2560x1600+" +
                                    std::to_string(static_cast<int>(services->bounds(main).width)) +
                                    "+0 344mm x 215mm"));

    // Stood on end by a tablet, the physical size turns with it.
    const auto modes = services->allModes(id, true);
    // Looked up by size and not by position, so the test does not depend on the order in which the
    // modes are listed.
    const auto portrait = std::find_if(modes.begin(), modes.end(), [](const DisplayMode& mode) {
        return mode.width == 1600 && mode.height == 2560;
    });
    // The iterator is dereferenced when the mode is configured, so it must have found something.
    ASSERT_NE(portrait, modes.end());
    auto begun = services->beginConfiguration();
    ASSERT_EQ(services->configureMode(*begun.configuration, id, *portrait), DisplayError::success);
    ASSERT_EQ(services->completeConfiguration(*begun.configuration, ConfigureOption::permanently),
              DisplayError::success);
    EXPECT_THAT(xrandr(), HasSubstr("1600x2560+"));
    // The display was made as 344 × 215 mm. With the mode turned, the two numbers change places,
    // or clients would compute a different density across and down.
    EXPECT_THAT(xrandr(), HasSubstr(" 215mm x 344mm"));
    EXPECT_EQ(services->screenSize(id), (DisplaySizeMillimetres{215, 344}));
}

TEST_F(X11DisplayServicesTest, ANewDisplayStartsSmallerWhenTheScreenCannotGrowTo2560By1600) {
    // 16 MB: (1024 + 2560) × 1600 pixels of 4 bytes are more, (1024 + 2048) × 1280 fit.
    TestXServer::Options options;
    options.videoRamKilobytes = 16384;
    options.virtualWidth = 2048;
    options.virtualHeight = 2048;
    startServer(options);
    if (!services) {
        return;
    }
    xrandr({"--output", "DUMMY0", "--mode", "1024x768"});
    // The mode was changed by another client. Until its notice has come the services still count
    // with the old main width, and the new display would be fitted beside a screen of the wrong
    // size.
    ASSERT_TRUE(eventually([&] { return services->bounds(main).width == 1024; }));
    // Beside a main display of 1024, the 2560 × 1600 mode needs 22,937,600 bytes and the 2048 ×
    // 1280 mode 15,728,640. The framebuffer has 16,777,216, so the choice has to go one step down
    // and not back to the smallest.
    auto display = makeDisplay(
        {false, {{1280, 800, 60}, {1920, 1200, 60}, {2048, 1280, 60}, {2560, 1600, 60}}}, 1);
    ASSERT_NE(display, nullptr);
    EXPECT_EQ(services->currentMode(display->displayID())->width, 2048);
    EXPECT_EQ(services->currentMode(display->displayID())->height, 1280);
}

TEST_F(X11DisplayServicesTest, WithoutAPrimaryOutputOurDisplaysDoNotBecomeMain) {
    // The user's display is DUMMY3, after the spare connectors DUMMY1 and DUMMY2.
    xrandr({"--newmode", "user", "63.50", "1024", "1072", "1176", "1328", "768", "771", "775",
            "798", "-hsync", "+vsync"});
    // A mode made with --newmode belongs to no output yet. DUMMY3 can show it once it is added
    // there.
    xrandr({"--addmode", "DUMMY3", "user"});
    // One call switches DUMMY3 on and DUMMY0 off and clears the primary output, which leaves the
    // services no marked display to call the main one.
    xrandr({"--noprimary", "--output", "DUMMY3", "--mode", "user", "--pos", "0x0", "--output",
            "DUMMY0", "--off"});
    ASSERT_TRUE(eventually([&] { return services->mainDisplay() != main; }));
    const auto user = services->mainDisplay();
    ASSERT_EQ(services->bounds(user), (DisplayRect{0, 0, 1024, 768}));
    auto display = makeDisplay(1280, 800, 60);
    ASSERT_NE(display, nullptr);
    // The new display took a spare output before DUMMY3, so its ID is the lower one. This makes
    // the test count: picking the lowest ID as main would pick the virtual display.
    ASSERT_LT(display->displayID(), user);
    EXPECT_EQ(services->mainDisplay(), user);
    EXPECT_TRUE(services->isMain(user));
    // The user's display leads the list although its ID is higher.
    EXPECT_THAT(active(), ::testing::ElementsAre(user, display->displayID()));
    EXPECT_EQ(services->bounds(display->displayID()), (DisplayRect{1024, 0, 1280, 800}));
}

TEST_F(X11DisplayServicesTest, TransactionsMoveAndMirror) {
    auto display = makeDisplay(1920, 1200, 60);
    ASSERT_NE(display, nullptr);
    const DisplayID id = display->displayID();
    const auto mainBounds = services->bounds(main);

    // The configure calls collect changes and the layout moves when the configuration is
    // completed. A completed configuration is not used again; each change below begins a new one.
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
    // In global points the main display has not moved, though in the root window it now starts
    // 1920 pixels further right.
    EXPECT_EQ(services->bounds(main), mainBounds);
    EXPECT_EQ(services->bounds(id), (DisplayRect{-1920, 0, 1920, 1200}));

    // Afterwards the virtual display shows the main one's picture, and both belong to one mirror
    // set.
    EXPECT_EQ(mirror(id, main), DisplayError::success);
    EXPECT_EQ(services->mirrorsDisplay(id), main);
    EXPECT_TRUE(services->isInMirrorSet(main));
    // A mirror set counts as one screen, so the list of two displays has one entry.
    EXPECT_EQ(services->screens().size(), 1U);

    EXPECT_EQ(mirror(id, 0), DisplayError::success);
    // 0 means that the display mirrors none.
    EXPECT_EQ(services->mirrorsDisplay(id), 0U);
    EXPECT_FALSE(services->isInMirrorSet(main));

    // Unknown configurations and displays are refused.
    EXPECT_EQ(services->completeConfiguration({999}, ConfigureOption::forSession),
              DisplayError::illegalArgument);
    // Here the configuration is good and the display unknown, the other way round from the check
    // above.
    begun = services->beginConfiguration();
    EXPECT_EQ(services->configureOrigin(*begun.configuration, 12345, 0, 0),
              DisplayError::illegalArgument);
    // The refused change has not ended the configuration; it is still open and can be cancelled.
    EXPECT_EQ(services->cancelConfiguration(*begun.configuration), DisplayError::success);
}

TEST_F(X11DisplayServicesTest, AConfigurationThatFailsHalfWayPutsBackWhatItChanged) {
    auto first = makeDisplay(1280, 800, 60, 1);
    ASSERT_NE(first, nullptr);
    // It starts in the larger mode, which leaves 1024 × 640 as a mode to change to and one that
    // can be deleted while it is not shown.
    auto second = makeDisplay({false, {{1280, 800, 60}, {1024, 640, 60}}}, 2);
    ASSERT_NE(second, nullptr);
    // The first display lies on DUMMY1 and the second on DUMMY2, the output named in the deletion
    // below. The lower ID also puts the first display's move before the second's mode change.
    ASSERT_LT(first->displayID(), second->displayID());
    // Three rectangles in a fixed order: main, first, second. They are compared as a whole after
    // the failure.
    const auto before = std::vector{services->bounds(main), services->bounds(first->displayID()),
                                    services->bounds(second->displayID())};
    const auto screen = xrandr();

    // The first display moves, then the second's new mode fails: someone took it off the
    // output between configuring and completing.
    auto begun = services->beginConfiguration();
    // Below the main display, a place clearly different from its present one, so a move that was
    // not taken back would show.
    ASSERT_EQ(services->configureOrigin(*begun.configuration, first->displayID(), 0,
                                        static_cast<std::int32_t>(before[0].height)),
              DisplayError::success);
    const auto modes = services->allModes(second->displayID(), false);
    const auto smaller = std::find_if(modes.begin(), modes.end(), [](const auto& mode) {
        return mode.width == 1024 && mode.height == 640;
    });
    ASSERT_NE(smaller, modes.end());
    // Accepted, because the mode is still on the output at this point. The failure has to come on
    // completing, after the first display has moved.
    ASSERT_EQ(services->configureMode(*begun.configuration, second->displayID(), *smaller),
              DisplayError::success);
    // Takes the mode off the output from outside. The mode name follows the same pattern as the
    // others: size, then refresh with two decimals.
    xrandr({"--delmode", "DUMMY2", "orvane:1024x640_60.00"});
    EXPECT_EQ(services->completeConfiguration(*begun.configuration, ConfigureOption::forSession),
              DisplayError::cannotComplete);

    // The first display had already been moved when the second failed, so its return to its old
    // place is what this checks.
    EXPECT_EQ((std::vector{services->bounds(main), services->bounds(first->displayID()),
                           services->bounds(second->displayID())}),
              before);
    const auto after = xrandr();
    // The screen's size is restored as well, not only the displays' places on it.
    EXPECT_EQ(after.substr(0, after.find('\n')), screen.substr(0, screen.find('\n')));
}

TEST_F(X11DisplayServicesTest, TheScreenKeepsTheDesktopsDensityWhenItGrowsAndShrinks) {
    // Counted by the observer while the runtime runs on this same thread, so a plain int will do.
    int notices = 0;
    services->addScreenParametersObserver([&notices] { ++notices; });
    // Sets the screen's millimetres from outside. The loop below waits for the notice, since a
    // display made before it would be sized by the old density.
    xrandr({"--dpi", "144"});
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (notices == 0 && std::chrono::steady_clock::now() < deadline) {
        runtime.runUntilIdle();
        std::this_thread::yield();
    }
    ASSERT_GE(notices, 1);
    const auto resolution = [this] { return dotsPerInch(); };
    ASSERT_TRUE(near144(resolution()));
    auto display = makeDisplay(2560, 1600, 60);
    ASSERT_NE(display, nullptr);
    // At 144 dots per inch, 2560 more pixels need about 452 mm more. Keeping the old millimetres
    // on the wider screen would raise the density.
    EXPECT_TRUE(near144(resolution())) << resolution().first << "×" << resolution().second;
    display.reset();
    EXPECT_TRUE(near144(resolution())) << resolution().first << "×" << resolution().second;
}

TEST_F(X11DisplayServicesTest, QueriesAnswerFromWhatTheServerAnnouncedWithoutAskingIt) {
    // Read while the server still answers, to compare with what is read while it is stopped.
    const auto expected = services->bounds(main);
    // A server that stalls holds no query: each input event asks for the bounds.
    ASSERT_EQ(::kill(server->pid(), SIGSTOP), 0);
    // Asked on another thread, so that a query that did wait for the stopped server would block
    // that thread and not the test.
    auto answer = std::async(std::launch::async, [this] {
        return std::pair{services->bounds(main), services->originInRoot()};
    });
    const bool answered = answer.wait_for(10s) == std::future_status::ready;
    ::kill(server->pid(), SIGCONT);
    // The server was let run again before this check. An assertion that fails leaves the function,
    // and the future's destructor waits for its thread, which could hang for good on a stopped
    // server.
    ASSERT_TRUE(answered);
    EXPECT_EQ(answer.get(), std::pair(expected, DisplayPoint{0, 0}));
}

TEST_F(X11DisplayServicesTest, WhenTheServerGoesEveryDisplayIsGoneAndLettingGoDoesNothing) {
    VirtualDisplayDescriptor descriptor;
    descriptor.name = "Tablet";
    int terminations = 0;
    // Counts how often the display is declared dead; the handler must run once, not again when the
    // display is let go later.
    descriptor.terminationHandler = [&terminations] { ++terminations; };
    auto display = services->makeVirtualDisplay(descriptor);
    ASSERT_NE(display, nullptr);
    ASSERT_TRUE(display->applySettings({false, {{1280, 800, 60}}}));
    const auto id = display->displayID();
    int notices = 0;
    services->addScreenParametersObserver([&notices] { ++notices; });
    // Copied, because the server object is gone by the time the log is checked against this name.
    const std::string name = server->displayName();

    LogCapture log;
    // Ends the server under the open connection. The services notice when the runtime runs next,
    // in the wait below.
    server.reset();
    EXPECT_TRUE(eventually([&] { return terminations > 0 && notices > 0; }));
    // The wait asks for at least one; this asks for no more than one.
    EXPECT_EQ(terminations, 1);
    EXPECT_THAT(log.messages("Display"),
                ::testing::Contains("the X server " + name +
                                    " closed the connection: its displays are gone"));
    // Once the connection is lost the lists report that as an error, while single queries such as
    // bounds give their empty answers.
    std::uint32_t count = 0;
    EXPECT_EQ(services->activeDisplayList(0, nullptr, &count), DisplayError::invalidConnection);
    EXPECT_EQ(services->bounds(id), DisplayRect{});
    EXPECT_EQ(services->makeVirtualDisplay(descriptor), nullptr);
    EXPECT_EQ(services->lastVirtualDisplayError(), DisplayError::invalidConnection);
    // A configuration can still be begun without a server. The error comes on completing it, so
    // callers have one place to handle it.
    auto begun = services->beginConfiguration();
    EXPECT_EQ(services->completeConfiguration(*begun.configuration, ConfigureOption::forSession),
              DisplayError::invalidConnection);
    EXPECT_FALSE(display->applySettings({false, {{1280, 800, 60}}}));
    // The order of an ordinary quit. Neither step may wait for, or write to, a server that no
    // longer exists.
    display.reset();
    services.reset();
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
    // The new size is already there when the observer has been called; it does not have to be
    // waited for separately.
    EXPECT_EQ(services->bounds(main), (DisplayRect{0, 0, 1024, 768}));
}

TEST_F(X11DisplayServicesTest, ThePointerIsInGlobalPoints) {
    auto display = makeDisplay(1920, 1200, 60);
    ASSERT_NE(display, nullptr);
    // Any point on the virtual display lies right of the main one, so the pointer crosses from one
    // display to the other.
    const auto bounds = services->bounds(display->displayID());
    // The pointer is set and read back through the services, both in global points. The offsets
    // differ across and down, so swapped coordinates would not pass.
    EXPECT_EQ(services->warpPointer({bounds.x + 10, bounds.y + 20}), DisplayError::success);
    EXPECT_EQ(services->pointerLocation(), (DisplayPoint{bounds.x + 10, bounds.y + 20}));
    EXPECT_EQ(services->pressedMouseButtons(), 0U);
}

// The root window has no negative coordinates: a display placed left of or above the main
// screen shifts the main screen in it. The windows on the main screen and the pointer stay on
// it, at the same place relative to it; a maximised or full-screen window stays so, on the main
// screen, not fitted to the display that took its place in the root window; and one the window
// manager keeps hidden shows there again once restored or its desktop is.
class X11ScreensKeepTheirWindowsTest : public X11DisplayServicesTest {
protected:
    // A client's place and size in the root window.
    struct Shape {
        // A Shape with no values stands for a window that could not be read. Its -1 cannot be
        // taken for a settled window, as settling asks for x of 0 or more.
        int x = -1;
        int y = -1;
        int width = 0;
        int height = 0;
        bool operator==(const Shape&) const = default;
    };
    // One sort of window the test opens. The name is there for the failure message.
    struct Kind {
        const char* name;
        // Its _NET_WM_STATE when mapped and after (a window manager's; none without one).
        std::vector<const char*> states;
        // Tells how the window is hidden, which decides whether it gets an initial state hint or
        // is sent to another desktop after mapping.
        enum class Hidden { no, minimised, onAnotherDesktop } hidden;
        // Its own border, as a terminal's: a window manager frames the window without it and
        // keeps it for when the window leaves its care.
        std::uint16_t border = 0;
    };
    // `placed` is where the window came to rest at the start. It is not updated as displays move:
    // each later place is computed from it.
    struct Window {
        Kind kind;
        xcb_window_t id = XCB_NONE;
        Shape placed;
    };

    // A window's own geometry is relative to its parent, which is the frame once a window manager
    // has taken it over. Its corner is therefore translated to the root window, while width and
    // height come from the geometry.
    Shape shapeOf(xcb_window_t window) {
        XcbReply<xcb_translate_coordinates_reply_t> at(xcb_translate_coordinates_reply(
            client->c(), xcb_translate_coordinates(client->c(), window, client->root(), 0, 0),
            nullptr));
        XcbReply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(client->c(), xcb_get_geometry(client->c(), window), nullptr));
        // A window that has gone gives the default Shape, which matches no place the tests wait
        // for.
        if (!at || !geometry) {
            return {};
        }
        return {at->dst_x, at->dst_y, geometry->width, geometry->height};
    }

    std::set<xcb_atom_t> statesOf(xcb_window_t window) {
        const auto property = WindowManager::internAtomOf(*client, "_NET_WM_STATE");
        XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            client->c(), xcb_get_property(client->c(), 0, window, property, XCB_ATOM_ATOM, 0, 32),
            nullptr));
        // A window without this property answers with format 0, so it counts as having no states.
        if (!reply || reply->format != 32) {
            return {};
        }
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
        // The length is given in bytes and an atom has 4. The atoms are copied into the set before
        // the reply that holds them is freed.
        return {atoms, atoms + xcb_get_property_value_length(reply.get()) / 4};
    }
    // Asks for the wanted states and ignores further ones the window manager may have added. A
    // kind that lists no states passes.
    bool hasStates(const Window& window) {
        const auto states = statesOf(window.id);
        return std::all_of(window.kind.states.begin(), window.kind.states.end(),
                           [&](const char* state) {
                               return states.contains(WindowManager::internAtomOf(*client, state));
                           });
    }

    // Kept hidden by its window manager.
    bool iconic(xcb_window_t window) {
        // WM_STATE is the window manager's own note about a window, and its type is the atom of
        // the same name, so the atom is passed twice. One 32-bit value is read, the state. Without
        // a window manager the property is missing and the answer is false.
        const auto property = WindowManager::internAtomOf(*client, "WM_STATE");
        XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            client->c(), xcb_get_property(client->c(), 0, window, property, property, 0, 1),
            nullptr));
        constexpr std::uint32_t iconicState = 3;
        return reply && xcb_get_property_value_length(reply.get()) == 4 &&
               *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get())) ==
                   iconicState;
    }

    // Takes the place of the display's top left corner in global points, where the main display
    // stays at 0, 0.
    DisplayError moveTo(VirtualDisplay& display, std::int32_t x, std::int32_t y) {
        auto begun = services->beginConfiguration();
        services->configureOrigin(*begun.configuration, display.displayID(), x, y);
        return services->completeConfiguration(*begun.configuration, ConfigureOption::forSession);
    }

    // True when every window, in its size and state, and the pointer show moved by `shift` from
    // where they started.
    bool shown(std::pair<int, int> shift) {
        // The corner moves and the size stays, so a window that was fitted to another display's
        // size does not match.
        const auto moved = [&](const Shape& shape) {
            return Shape{shape.x + shift.first, shape.y + shift.second, shape.width, shape.height};
        };
        // The protocol gives pointer positions as 16-bit numbers. Converting the sum here lets the
        // pair be compared with what the client returns.
        const std::pair<std::int16_t, std::int16_t> pointer{
            static_cast<std::int16_t>(pointerStart.first + shift.first),
            static_cast<std::int16_t>(pointerStart.second + shift.second)};
        // A window manager moves windows in its own time, after the transaction has returned, so
        // the places are waited for.
        const bool there = eventually([&] {
            return client->pointer() == pointer &&
                   std::all_of(windows.begin(), windows.end(), [&](const Window& window) {
                       return shapeOf(window.id) == moved(window.placed) && hasStates(window);
                   });
        });
        // Names the pointer and each window with both places, as one that went wrong is best
        // understood beside the others.
        if (!there) {
            std::ostringstream what;
            what << "moved by " << shift.first << ", " << shift.second << ": pointer at "
                 << client->pointer().first << ", " << client->pointer().second << " for "
                 << pointer.first << ", " << pointer.second;
            for (const auto& window : windows) {
                const auto is = shapeOf(window.id);
                const auto was = moved(window.placed);
                what << "; " << window.kind.name << " window at " << is.x << ", " << is.y << " "
                     << is.width << "×" << is.height << " for " << was.x << ", " << was.y << " "
                     << was.width << "×" << was.height
                     << (hasStates(window) ? "" : ", its state lost");
            }
            ADD_FAILURE() << what.str();
        }
        return there;
    }

    // Maps the window and waits until its manager (if any) has framed it.
    void mapFramed(xcb_window_t window, bool managed) {
        // A window manager puts a window into a frame of its own, so the window's parent is then
        // no longer the root.
        const auto framed = [&] {
            XcbReply<xcb_query_tree_reply_t> tree(
                xcb_query_tree_reply(client->c(), xcb_query_tree(client->c(), window), nullptr));
            return tree && tree->parent != client->root();
        };
        // A window manager that is still starting drops a map request: ask again until it has
        // framed the window.
        for (int attempt = 0; attempt < 5; ++attempt) {
            // Five attempts of up to 4 seconds each. Without a manager the first one is enough, as
            // the wait below ends at once.
            xcb_map_window(client->c(), window);
            client->sync();
            const auto deadline = std::chrono::steady_clock::now() + 4s;
            while (managed && !framed() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(20ms);
            }
            if (!managed || framed()) {
                break;
            }
            // Mapping a window that is already mapped does nothing, so it is unmapped before it is
            // asked for again.
            xcb_unmap_window(client->c(), window);
        }
        // Leaves this function alone when it fails, which is why callers ask HasFatalFailure
        // afterwards.
        ASSERT_TRUE(!managed || framed());
    }

    // Opens the windows on the main screen, then moves a display round it and compares after each
    // move. It is one path for both tests, so that a window manager makes no difference to what is
    // expected.
    void run(bool managed) {
        std::unique_ptr<WindowManager> manager;
        if (managed) {
            // Started before the windows are made, so it gets to frame each of them.
            manager = WindowManager::start(server->displayName());
            if (!manager) {
                GTEST_SKIP() << "no openbox";
            }
        }
        client = std::make_unique<orvane::testing::XClient>(server->displayName());
        const auto stateAtom = WindowManager::internAtomOf(*client, "_NET_WM_STATE");
        // The table covers what a plain move would spoil: a border the manager takes off, states
        // that tie a window to its screen, and windows that are not on view. Without a manager the
        // first two are opened, with one all six.
        const std::vector<Kind> kinds{
            {"plain", {}, Kind::Hidden::no},
            {"bordered", {}, Kind::Hidden::no, 2},
            {"maximised",
             {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"},
             Kind::Hidden::no},
            {"full-screen", {"_NET_WM_STATE_FULLSCREEN"}, Kind::Hidden::no},
            {"minimised", {"_NET_WM_STATE_HIDDEN"}, Kind::Hidden::minimised},
            {"other desktop's", {}, Kind::Hidden::onAnotherDesktop},
        };
        for (const auto& kind : kinds) {
            // Such states are a window manager's.
            if (!managed && (!kind.states.empty() || kind.hidden != Kind::Hidden::no)) {
                continue;
            }
            // All are made at the same place and size. The manager may put them elsewhere, and so
            // their starting places are read back later.
            const auto id = xcb_generate_id(client->c());
            xcb_create_window(client->c(), XCB_COPY_FROM_PARENT, id, client->root(), 100, 120, 300,
                              200, kind.border, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                              0, nullptr);
            std::vector<xcb_atom_t> states;
            for (const auto* state : kind.states) {
                states.push_back(WindowManager::internAtomOf(*client, state));
            }
            // Written before the window is mapped, when a client may set its states itself; a
            // window manager reads them as it takes the window over.
            xcb_change_property(client->c(), XCB_PROP_MODE_REPLACE, id, stateAtom, XCB_ATOM_ATOM,
                                32, static_cast<std::uint32_t>(states.size()), states.data());
            // A client asks to start minimised through WM_HINTS. The first word says which fields
            // count, here the initial state, and the third holds that state: 3 for iconic.
            if (kind.hidden == Kind::Hidden::minimised) {
                constexpr std::uint32_t stateHint = 1U << 1;
                constexpr std::uint32_t iconicState = 3;
                const std::uint32_t hints[9] = {stateHint, 0, iconicState, 0, 0, 0, 0, 0, 0};
                xcb_change_property(client->c(), XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_HINTS,
                                    XCB_ATOM_WM_HINTS, 32, 9, hints);
            }
            mapFramed(id, managed);
            // mapFramed's assertion ended that function only. Going on would make the rest fail
            // for a window that was not framed.
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
            if (kind.hidden == Kind::Hidden::onAnotherDesktop) {
                // As a pager sends it there.
                xcb_client_message_event_t message{};
                message.response_type = XCB_CLIENT_MESSAGE;
                message.format = 32;
                message.window = id;
                message.type = WindowManager::internAtomOf(*client, "_NET_WM_DESKTOP");
                // Desktops are counted from 0, so this is the second one.
                message.data.data32[0] = 1;
                // The source of the request: 2 stands for a pager, which acts for the user.
                message.data.data32[1] = 2;
                // Sent to the root window with these two masks, the way a window manager receives
                // such requests; sent to the window itself it would not reach it.
                xcb_send_event(client->c(), 0, client->root(),
                               XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT |
                                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                               reinterpret_cast<const char*>(&message));
                client->sync();
            }
            windows.push_back({kind, id, {}});
        }
        // Once its manager has placed and fitted them.
        ASSERT_TRUE(eventually([&] {
            bool settled = true;
            // Settled means that two looks at least 50 ms apart found each window in the same
            // place, with its states, and hidden where it should be. The first look cannot pass,
            // since `placed` still holds -1 then.
            for (auto& window : windows) {
                const auto now = shapeOf(window.id);
                settled = settled && now == window.placed && now.x >= 0 && hasStates(window) &&
                          iconic(window.id) == (window.kind.hidden != Kind::Hidden::no);
                // Stored even when the round fails, as it is what the next round compares with.
                // The last round leaves the starting places in `windows`.
                window.placed = now;
            }
            std::this_thread::sleep_for(50ms);
            return settled;
        }));
        // Put on the main screen after the windows have settled, as the pointer must travel with
        // that screen too.
        client->warpPointer(static_cast<std::int16_t>(pointerStart.first),
                            static_cast<std::int16_t>(pointerStart.second));

        auto display = makeDisplay(1280, 800, 60);
        ASSERT_NE(display, nullptr);
        // From the right of the main screen to its left. The main screen moves from 0 to 1280 in
        // the root window and its windows have to follow.
        ASSERT_EQ(moveTo(*display, -1280, 0), DisplayError::success);
        ASSERT_EQ(services->originInRoot(), (DisplayPoint{1280, 0}));
        EXPECT_TRUE(shown({1280, 0}));
        // Above the main screen, right of it again (an undo), and so on: each shift puts every
        // window exactly where it belongs, however many came before.
        const auto right = static_cast<std::int32_t>(services->bounds(main).width);
        // `x` and `y` are the display's new place in global points. `shift` is how far the main
        // screen then lies from its starting place in the root window, not from the step before:
        // going from left to above, windows move by -1280, 800 and end at 0, 800.
        struct Place {
            std::int32_t x;
            std::int32_t y;
            std::pair<int, int> shift;
        };
        // The order mixes changes along one axis, along both, and back to no shift, so that an
        // error of a pixel or a frame's width would add up and show.
        const Place places[] = {{0, -800, {0, 800}}, {right, 0, {0, 0}},    {-1280, 0, {1280, 0}},
                                {0, -800, {0, 800}}, {-1280, 0, {1280, 0}}, {right, 0, {0, 0}},
                                {0, -800, {0, 800}}, {-1280, 0, {1280, 0}}};
        for (const Place& place : places) {
            ASSERT_EQ(moveTo(*display, place.x, place.y), DisplayError::success);
            // `shown` has already reported what is wrong. Later places would fail for the same
            // reason and bury that message.
            if (!shown(place.shift)) {
                return;
            }
        }
        // Let go.
        display.reset();
        // The last place was left of the main screen, so letting go takes away a shift of 1280,
        // and the windows must come back to where they started.
        EXPECT_TRUE(shown({0, 0}));
    }

    // Belongs to the fixture because the helpers read windows through it. `run` and the tests that
    // use the helpers must set it first.
    std::unique_ptr<orvane::testing::XClient> client;
    std::vector<Window> windows;
    std::pair<int, int> pointerStart{50, 60};
};

TEST_F(X11ScreensKeepTheirWindowsTest, WithoutAWindowManager) {
    run(false);
}

TEST_F(X11ScreensKeepTheirWindowsTest, WithAWindowManager) {
    run(true);
}

// A Qt window places itself by its inside, not by its frame. Moved with its screen under a window
// manager when a display shifts the screen in the root window, it keeps its place there, and
// keeps it when it next changes its size (moved by its frame, that resize would put it off by its
// title bar).
TEST_F(X11ScreensKeepTheirWindowsTest, AQtWindowMovedWithItsScreenKeepsItsPlaceWhenItResizes) {
    // Kept for the length of the test; the frame it puts round the window is what the test is
    // about.
    const auto manager = WindowManager::start(server->displayName());
    if (!manager) {
        GTEST_SKIP() << "no openbox";
    }
    client = std::make_unique<orvane::testing::XClient>(server->displayName());
    // The test writes commands into this pipe and the program reads them as its standard input.
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    const pid_t program = ::fork();
    ASSERT_NE(program, -1);
    if (program == 0) {
        ::dup2(input[0], STDIN_FILENO);
        ::close(input[1]);
        ::setenv("DISPLAY", server->displayName().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("QT_SCALE_FACTOR", "1", 1);
        // libxkbcommon-x11 hands strndup atom names that are not NUL-terminated within their
        // length; strict string checks read past them.
        if (const char* sanitizer = std::getenv("ASAN_OPTIONS")) {
            ::setenv("ASAN_OPTIONS", (std::string(sanitizer) + ":strict_string_checks=0").c_str(),
                     1);
        }
        ::execl(ORVANE_RESIZING_WINDOW_PROGRAM, ORVANE_RESIZING_WINDOW_PROGRAM,
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(input[0]);
    // Stops the program on each way out of the test, a failed assertion included. It closes the
    // program's input, ends it and waits for it, so no process is left over. Being declared after
    // the window manager and the client, it runs before they go.
    struct Ending {
        pid_t pid;
        int input;
        ~Ending() {
            ::close(input);
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } ending{program, input[1]};

    // The program's window: a client of the root's, or one inside a frame of the window manager.
    const auto name = [&](xcb_window_t window) {
        // Up to 64 units of 4 bytes, so 256 bytes, which is more than the title needs.
        XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            client->c(),
            xcb_get_property(client->c(), 0, window, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 64),
            nullptr));
        // Property text has no terminating zero, so the length from the reply sets the string's
        // end.
        return reply ? std::string(
                           static_cast<const char*>(xcb_get_property_value(reply.get())),
                           static_cast<std::size_t>(xcb_get_property_value_length(reply.get())))
                     : std::string();
    };
    // Looks at the children of the root's children, which is where a framed window sits. A window
    // that has no frame yet is not found, and the wait below goes on.
    const auto find = [&]() -> xcb_window_t {
        XcbReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(
            client->c(), xcb_query_tree(client->c(), client->root()), nullptr));
        if (!tree) {
            return XCB_NONE;
        }
        const auto* frames = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            XcbReply<xcb_query_tree_reply_t> inner(
                xcb_query_tree_reply(client->c(), xcb_query_tree(client->c(), frames[i]), nullptr));
            // A child of the root may go away between the two requests; its reply is then null and
            // it is passed over.
            const auto* windows = inner ? xcb_query_tree_children(inner.get()) : nullptr;
            for (int j = 0; inner && j < xcb_query_tree_children_length(inner.get()); ++j) {
                if (name(windows[j]) == "Resizing window") {
                    return windows[j];
                }
            }
        }
        return XCB_NONE;
    };
    xcb_window_t window = XCB_NONE;
    Shape placed;
    ASSERT_TRUE(eventually([&] {
        window = find();
        const Shape now = window != XCB_NONE ? shapeOf(window) : Shape{};
        // Two equal looks in a row, and the program's own width. A window that is not found has
        // width 0 and does not pass.
        const bool settled = now == placed && now.width == 400;
        placed = now;
        std::this_thread::sleep_for(50ms);
        return settled;
    }));

    // Left of the main screen: the main screen, and the window, move 1280 to the right in the
    // root window.
    auto display = makeDisplay(1280, 800, 60);
    ASSERT_NE(display, nullptr);
    ASSERT_EQ(moveTo(*display, -1280, 0), DisplayError::success);
    // The size is part of the comparison: the move must not resize the window.
    const Shape moved{placed.x + 1280, placed.y, 400, 300};
    ASSERT_TRUE(eventually([&] { return shapeOf(window) == moved; }))
        << "at " << shapeOf(window).x << ", " << shapeOf(window).y;

    // The pipe takes the five bytes in one write. The program answers the word by making its
    // window 40 pixels higher.
    ASSERT_EQ(::write(input[1], "grow\n", 5), 5);
    // Waits for the new height first, because the place is of interest only once the resize is
    // done.
    EXPECT_TRUE(eventually([&] { return shapeOf(window).height == 340; }));
    // The corner must be where it was before the resize, with 340 for the height and nothing else
    // changed.
    EXPECT_EQ(shapeOf(window), (Shape{moved.x, moved.y, 400, 340}))
        << "at " << shapeOf(window).x << ", " << shapeOf(window).y << " for " << moved.x << ", "
        << moved.y;
}

// The tablet's display keeps its windows: they go with it, at the same offset from its corner,
// when it moves or gets smaller, moved in where they would stick out; and they come to the main
// screen, whole on it, when it goes. A window on the main screen stays; one mostly on the tablet
// with a sliver on the main screen goes with the tablet; a maximised one stays maximised on the
// tablet and then on the main screen. With and without a window manager; on an output of
// Xorg's and on a monitor of Xvfb's.
class X11TabletKeepsItsWindowsTest : public X11ScreensKeepTheirWindowsTest {
protected:
    // Unlike Shape, it counts in global points and includes decorations. In these terms a window
    // that stays where it is on the main screen keeps its values even when the screen is shifted
    // in the root window.
    struct Frame {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        bool operator==(const Frame&) const = default;
    };

    // Where a window's frame is, in global points: its window manager's decorations included.
    Frame frameOf(xcb_window_t window) {
        const Shape shape = shapeOf(window);
        // The window manager writes the widths of the frame's sides here, in the order left,
        // right, top, bottom. Without one the property is missing and the sides stay 0.
        const auto extents = WindowManager::internAtomOf(*client, "_NET_FRAME_EXTENTS");
        XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            client->c(), xcb_get_property(client->c(), 0, window, extents, XCB_ATOM_CARDINAL, 0, 4),
            nullptr));
        std::uint32_t sides[4] = {0, 0, 0, 0};
        // Four values of 4 bytes. A shorter reply is not used in part.
        if (reply && reply->format == 32 && xcb_get_property_value_length(reply.get()) == 16) {
            std::memcpy(sides, xcb_get_property_value(reply.get()), sizeof sides);
        }
        const auto origin = services->originInRoot();
        // For example a 300 × 200 window at 1381, 140 in the root, with sides 1, 1, 20, 1 and the
        // main screen at 1280, 0, has its frame at 100, 120 with a size of 302 × 221.
        return {shape.x - static_cast<int>(sides[0]) - static_cast<int>(origin.x),
                shape.y - static_cast<int>(sides[2]) - static_cast<int>(origin.y),
                shape.width + static_cast<int>(sides[0] + sides[1]),
                shape.height + static_cast<int>(sides[2] + sides[3])};
    }

    // A window whose frame the window manager (if any) puts where the user asked, at `x`, `y`
    // in global points; or, `maximised`, fitted to the display there.
    xcb_window_t openAt(int x, int y, bool managed, bool maximised = false) {
        const auto id = xcb_generate_id(client->c());
        // Callers think in global points while a window is created in root coordinates, so the
        // main screen's place in the root is added.
        const auto origin = services->originInRoot();
        xcb_create_window(client->c(), XCB_COPY_FROM_PARENT, id, client->root(),
                          static_cast<std::int16_t>(x + origin.x),
                          static_cast<std::int16_t>(y + origin.y), 300, 200, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        // Says that the user chose the position. Window managers tend to place windows by their
        // own rules without it, and the test needs them at given offsets.
        constexpr std::uint32_t userPosition = 1U << 0;
        std::uint32_t hints[18] = {userPosition};
        xcb_change_property(client->c(), XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NORMAL_HINTS,
                            XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
        // Set before mapping, as in `run`. The position still matters: it decides which display
        // the window is fitted to.
        if (maximised) {
            const xcb_atom_t states[] = {
                WindowManager::internAtomOf(*client, "_NET_WM_STATE_MAXIMIZED_VERT"),
                WindowManager::internAtomOf(*client, "_NET_WM_STATE_MAXIMIZED_HORZ")};
            xcb_change_property(client->c(), XCB_PROP_MODE_REPLACE, id,
                                WindowManager::internAtomOf(*client, "_NET_WM_STATE"),
                                XCB_ATOM_ATOM, 32, 2, states);
        }
        mapFramed(id, managed);
        return id;
    }

    // Where a frame at `offset` from a display's corner belongs on `display`: moved in to stay
    // whole on it.
    static Frame whole(const Frame& frame, std::pair<int, int> offset, const DisplayRect& display) {
        const auto within = [](int start, int length, double low, double room) {
            // The inner minimum pulls the far edge in, the outer maximum keeps the near edge from
            // leaving, so a frame larger than the display starts at its corner. With a display at
            // -1280 that is 1024 wide and a frame of 302 at offset 930, the start would be -350;
            // the limit is -1280 + 1024 - 302, so it becomes -558.
            return std::max(static_cast<int>(low),
                            std::min(start, static_cast<int>(low + room) - length));
        };
        return {within(static_cast<int>(display.x) + offset.first, frame.width, display.x,
                       display.width),
                within(static_cast<int>(display.y) + offset.second, frame.height, display.y,
                       display.height),
                frame.width, frame.height};
    }

    // `shownByNone`: before it is let go, no device shows the display any more, and its windows
    // come to the main screen while it stays.
    void runOn(bool managed, bool shownByNone = false) {
        std::unique_ptr<WindowManager> manager;
        if (managed) {
            manager = WindowManager::start(server->displayName());
            if (!manager) {
                GTEST_SKIP() << "no openbox";
            }
        }
        client = std::make_unique<orvane::testing::XClient>(server->displayName());
        // The second mode is there for the step that makes the display smaller.
        auto display = makeDisplay({false, {{1280, 800, 60}, {1024, 640, 60}}}, 1);
        ASSERT_NE(display, nullptr);
        const DisplayID tablet = display->displayID();
        const DisplayRect mainScreen = services->bounds(main);
        // Where the tablet is at the moment. Each step measures offsets from it and then updates
        // it.
        DisplayRect at = services->bounds(tablet);
        ASSERT_EQ(at.width, 1280);

        // `frame` starts empty and is filled in by the settling loop; after that it holds the
        // place found at the end of the last step.
        struct Placed {
            const char* name;
            xcb_window_t id;
            Frame frame;
            // Fitted to its display by the window manager.
            bool maximised = false;
        };
        // The order is relied on below: 0 stays on the main screen, 2 is the one in the corner and
        // 3 the one across the edge. The corner window ends at 1230 × 750, inside 1280 × 800 but
        // outside 1024 × 640. The one across the edge has 60 pixels on the main screen and 240 on
        // the tablet.
        std::vector<Placed> placed{
            {"on the main screen", openAt(100, 120, managed), {}},
            {"on the tablet", openAt(static_cast<int>(at.x) + 100, 120, managed), {}},
            {"in the tablet's corner", openAt(static_cast<int>(at.x) + 930, 550, managed), {}},
            {"mostly on the tablet", openAt(static_cast<int>(at.x) - 60, 300, managed), {}},
        };
        // Maximising needs a window manager, so this window exists only with one. It is last,
        // which the check through back() counts on.
        if (managed) {
            placed.push_back({"maximised on the tablet",
                              openAt(static_cast<int>(at.x) + 200, 200, managed, true),
                              {},
                              true});
        }
        if (HasFatalFailure()) {
            return;
        }
        // Once its manager has placed and framed them.
        ASSERT_TRUE(eventually([&] {
            bool settled = true;
            for (auto& window : placed) {
                const Frame now = frameOf(window.id);
                settled = settled && now == window.frame && now.width > 0;
                window.frame = now;
            }
            std::this_thread::sleep_for(50ms);
            return settled;
        }));
        // The manager could have moved the window onto one display. It must still lie across the
        // edge, or the case would not be tested.
        ASSERT_GT(placed[3].frame.x + placed[3].frame.width, at.x) << "it reaches the tablet";
        ASSERT_LT(placed[3].frame.x, at.x) << "and the main screen";
        // A maximised window's frame covers its display exactly, decorations included.
        const auto filling = [](const DisplayRect& display) {
            return Frame{static_cast<int>(display.x), static_cast<int>(display.y),
                         static_cast<int>(display.width), static_cast<int>(display.height)};
        };
        if (managed) {
            ASSERT_EQ(placed.back().frame, filling(at)) << "maximised on the tablet";
        }

        // Each step: where the tablet goes (none: it is let go) and, at once, where each window
        // must be found.
        const auto expectEach = [&](const char* step, const std::vector<Frame>& wanted) {
            SCOPED_TRACE(step);
            // All frames must be right in the same look. Windows that pass one after the other
            // would not do.
            const bool there = eventually([&] {
                for (std::size_t i = 0; i < placed.size(); ++i) {
                    if (frameOf(placed[i].id) != wanted[i]) {
                        return false;
                    }
                }
                return true;
            });
            // Runs when the wait failed, and lists all windows with their places so the whole
            // picture is there.
            for (std::size_t i = 0; i < placed.size() && !there; ++i) {
                const Frame is = frameOf(placed[i].id);
                ADD_FAILURE() << placed[i].name << ": at " << is.x << ", " << is.y << " "
                              << is.width << "×" << is.height << " for " << wanted[i].x << ", "
                              << wanted[i].y;
            }
            // The places just reached are the start of the next step. After a failed step the real
            // places are taken, so the next one is judged by itself.
            for (std::size_t i = 0; i < placed.size(); ++i) {
                placed[i].frame = frameOf(placed[i].id);
            }
        };
        // Works out the wanted frames for a change of the tablet from one rectangle to another.
        // The first window is kept as it is, maximised ones fill the new rectangle, and the others
        // keep their offset from the corner as far as they fit.
        const auto followed = [&](const DisplayRect& from, const DisplayRect& to) {
            std::vector<Frame> wanted{placed[0].frame};
            for (std::size_t i = 1; i < placed.size(); ++i) {
                // The offset may be negative: the window across the edge starts 60 left of the
                // tablet. It is then moved in to begin at the display's own edge.
                const Frame& frame = placed[i].frame;
                wanted.push_back(placed[i].maximised ? filling(to)
                                                     : whole(frame,
                                                             {frame.x - static_cast<int>(from.x),
                                                              frame.y - static_cast<int>(from.y)},
                                                             to));
            }
            return wanted;
        };

        // Below the main screen; then left of it, which shifts the main screen in the root.
        for (const DisplayPoint to : {DisplayPoint{200, mainScreen.height}, {-1280, 0}}) {
            ASSERT_EQ(
                moveTo(*display, static_cast<std::int32_t>(to.x), static_cast<std::int32_t>(to.y)),
                DisplayError::success);
            const DisplayRect now = services->bounds(tablet);
            ASSERT_EQ((DisplayPoint{now.x, now.y}), to);
            // Must run before `at` is replaced, as the old rectangle is what the offsets are taken
            // from.
            expectEach("moved", followed(at, now));
            at = now;
        }
        // The tablet now lies left of the main display, which has shifted in the root window but
        // not in global points.
        ASSERT_EQ(services->bounds(main), mainScreen);
        // Smaller.
        auto begun = services->beginConfiguration();
        const auto modes = services->allModes(tablet, true);
        ASSERT_EQ(modes.size(), 2U);
        // Modes are listed in the order in which they were given, so index 1 is 1024 × 640; the
        // width check below confirms it.
        services->configureMode(*begun.configuration, tablet, modes[1]);
        ASSERT_EQ(
            services->completeConfiguration(*begun.configuration, ConfigureOption::forSession),
            DisplayError::success);
        const DisplayRect smaller = services->bounds(tablet);
        ASSERT_EQ(smaller.width, 1024);
        expectEach("smaller", followed(at, smaller));
        // Flush with the smaller display's right edge. This makes sure that the window did have to
        // be moved in and did not just fit.
        EXPECT_EQ(placed[2].frame.x + placed[2].frame.width, smaller.x + smaller.width)
            << "the window in the corner moved in";

        if (shownByNone) {
            // The windows leave as if the display had gone, by the same rule, with the main screen
            // as the new rectangle.
            display->moveWindowsToMainScreen();
            expectEach("shown by no device", followed(smaller, mainScreen));
            EXPECT_EQ(services->bounds(tablet), smaller) << "the display stays";
            // The windows are already home. Letting go of the display must not move them a second
            // time, though it takes a shift of the main screen away.
            std::vector<Frame> home;
            for (const auto& window : placed) {
                home.push_back(window.frame);
            }
            display.reset();
            expectEach("let go after", home);
        } else {
            // Let go: to the main screen.
            display.reset();
            expectEach("let go", followed(smaller, mainScreen));
        }
        // A check that does not use `whole`: whatever the way home, no frame sticks out of the
        // main screen on either side.
        for (const auto& window : placed) {
            EXPECT_GE(window.frame.x, mainScreen.x) << window.name;
            EXPECT_LE(window.frame.x + window.frame.width, mainScreen.x + mainScreen.width)
                << window.name;
        }
    }

    // Xvfb, whose one output leaves no spare: the tablet's display is a monitor.
    void startXvfb() {
        // The size Xvfb starts with is also the largest its screen can get. With a main display of
        // 1600 × 1000 there is room for 1280 more pixels to the side and 800 more below, which the
        // moves above need.
        TestXServer::Options options;
        options.width = 3200;
        options.height = 2000;
        startServer(options, TestXServer::Kind::xvfb);
        if (!services) {
            return;
        }
        // A full mode line: pixel clock, then sizes and sync positions across and down. 134 MHz
        // over 2160 × 1036 gives about 59.9 frames a second.
        xrandr({"--newmode", "1600x1000_test", "134.00", "1600", "1712", "1880", "2160", "1000",
                "1003", "1009", "1036", "-hsync", "+vsync"});
        xrandr({"--addmode", "screen", "1600x1000_test"});
        xrandr({"--output", "screen", "--mode", "1600x1000_test"});
        // The test places windows by the main display's bounds, so the services must have heard of
        // the smaller mode first.
        ASSERT_TRUE(eventually([&] {
            return services->bounds(main) == DisplayRect{0, 0, 1600, 1000};
        }));
    }
};

TEST_F(X11TabletKeepsItsWindowsTest, AnOutputWithoutAWindowManager) {
    runOn(false);
}

TEST_F(X11TabletKeepsItsWindowsTest, AnOutputWithAWindowManager) {
    runOn(true);
}

TEST_F(X11TabletKeepsItsWindowsTest, AnOutputNoDeviceShowsWithAWindowManager) {
    runOn(true, true);
}

TEST_F(X11TabletKeepsItsWindowsTest, AMonitorNoDeviceShowsWithoutAWindowManager) {
    startXvfb();
    // A skip or a failed assertion in startXvfb ends that function only. The first leaves
    // `services` null, the second shows as a fatal failure; both mean there is nothing to run on.
    if (!services || HasFatalFailure()) {
        return;
    }
    runOn(false, true);
}

TEST_F(X11TabletKeepsItsWindowsTest, AMonitorWithoutAWindowManager) {
    startXvfb();
    if (!services || HasFatalFailure()) {
        return;
    }
    runOn(false);
}

TEST_F(X11TabletKeepsItsWindowsTest, AMonitorWithAWindowManager) {
    startXvfb();
    if (!services || HasFatalFailure()) {
        return;
    }
    runOn(true);
}

// Xvfb: one output and no spare, so every virtual display is a monitor. The screen starts at
// 3200×2000, the most it can ever be, and its output is set to 1920×1080, which leaves room.
// The root window has no negative coordinates, so a display left of the main one moves the
// main one right in the root window. Once that display is gone, the layout starts at the root's
// (0, 0) again, the others keep their global bounds, and the screen keeps its density.
TEST_F(X11DisplayServicesTest, LettingGoOfADisplayLeftOfTheOthersMovesTheLayoutBackToTheOrigin) {
    int notices = 0;
    services->addScreenParametersObserver([&notices] { ++notices; });
    xrandr({"--dpi", "144"});
    ASSERT_TRUE(eventually([&] { return notices > 0; }));
    // Despite its name it first lies right of the main display, where new displays go, and is
    // moved to the left below.
    auto left = makeDisplay(1280, 800, 60, 1);
    // Made second, so it starts beyond the first one, at the main width plus 1280.
    auto right = makeDisplay(1024, 640, 60, 2);
    ASSERT_NE(left, nullptr);
    ASSERT_NE(right, nullptr);
    const auto mainBounds = services->bounds(main);
    // Read before the move. The display must keep this place even when its neighbour leaves a gap
    // in front of it.
    const auto rightBounds = services->bounds(right->displayID());

    auto begun = services->beginConfiguration();
    ASSERT_EQ(services->configureOrigin(*begun.configuration, left->displayID(), -1280, 0),
              DisplayError::success);
    ASSERT_EQ(services->completeConfiguration(*begun.configuration, ConfigureOption::forSession),
              DisplayError::success);
    // The other display's width, by which the main one had to move right in the root window.
    ASSERT_EQ(services->originInRoot(), (DisplayPoint{1280, 0}));

    left.reset();
    EXPECT_EQ(services->originInRoot(), (DisplayPoint{0, 0}));
    EXPECT_EQ(services->bounds(main), mainBounds);
    EXPECT_EQ(services->bounds(right->displayID()), rightBounds);
    // The screen must reach to the right display's far edge, with the gap the first one left
    // counted in, but without the 1280 pixels that were needed on the left.
    const auto width = static_cast<int>(rightBounds.x + rightBounds.width);
    const auto height = static_cast<int>(std::max(mainBounds.height, rightBounds.height));
    EXPECT_THAT(xrandr(),
                HasSubstr("current " + std::to_string(width) + " x " + std::to_string(height)));
    EXPECT_TRUE(near144(dotsPerInch())) << dotsPerInch().first << "×" << dotsPerInch().second;

    // Above the main display, then gone: the same holds downwards.
    begun = services->beginConfiguration();
    ASSERT_EQ(services->configureOrigin(*begun.configuration, right->displayID(), 0, -640),
              DisplayError::success);
    ASSERT_EQ(services->completeConfiguration(*begun.configuration, ConfigureOption::forSession),
              DisplayError::success);
    ASSERT_EQ(services->originInRoot(), (DisplayPoint{0, 640}));
    // With both gone the screen is the main display's size again, which the listing below
    // confirms.
    right.reset();
    EXPECT_EQ(services->originInRoot(), (DisplayPoint{0, 0}));
    EXPECT_EQ(services->bounds(main), mainBounds);
    EXPECT_THAT(xrandr(),
                HasSubstr("current " + std::to_string(static_cast<int>(mainBounds.width)) + " x " +
                          std::to_string(static_cast<int>(mainBounds.height))));
}

// Displays as RandR monitors from the first one on. Its own SetUp replaces the base's, so no Xorg
// server is started for these tests.
class X11MonitorDisplayTest : public X11DisplayServicesTest {
protected:
    void SetUp() override {
        TestXServer::Options options;
        // Together with the 1920 × 1080 mode set below this leaves 1280 pixels to the right and
        // 920 below, and the numbers in the tests depend on it.
        options.width = 3200;
        options.height = 2000;
        startServer(options, TestXServer::Kind::xvfb);
        if (!services) {
            return;
        }
        // 173 MHz over 2576 × 1120 gives about 60 frames a second.
        xrandr({"--newmode", "1920x1080_test", "173.00", "1920", "2048", "2248", "2576", "1080",
                "1083", "1088", "1120", "-hsync", "+vsync"});
        xrandr({"--addmode", "screen", "1920x1080_test"});
        xrandr({"--output", "screen", "--mode", "1920x1080_test"});
        ASSERT_TRUE(eventually([&] {
            return services->bounds(main) == DisplayRect{0, 0, 1920, 1080};
        }));
        // The screen itself has to shrink too and not just the output's mode, as the tests read
        // its growth from this line.
        ASSERT_THAT(xrandr(), HasSubstr("current 1920 x 1080"));
    }

    // Waits for a screen-parameters notice; false when none came in time.
    bool noticed(int& notices) {
        // The observer raises the count while the runtime runs. A notice that came before the call
        // counts too, so callers start from 0.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (notices == 0 && std::chrono::steady_clock::now() < deadline) {
            runtime.runUntilIdle();
            std::this_thread::yield();
        }
        return notices > 0;
    }

    // The first is the larger and the one a display starts in; index 1 in the mode list is the
    // smaller.
    VirtualDisplaySettings twoModes() { return {false, {{1280, 800, 60}, {1024, 640, 60}}}; }
};

TEST_F(X11MonitorDisplayTest, IsListedCapturedResizedAndRemovedLikeAnyDisplay) {
    const auto before = xrandr();
    LogCapture log;
    VirtualDisplayDescriptor descriptor;
    descriptor.name = "Tablet";
    descriptor.serialNumber = 1;
    descriptor.sizeInMillimetres = {344, 215};
    auto display = services->makeVirtualDisplay(descriptor);
    ASSERT_NE(display, nullptr);
    ASSERT_TRUE(display->applySettings(twoModes()));
    const DisplayID id = display->displayID();
    // One message and no other: that the display became a monitor.
    EXPECT_THAT(log.messages("Display"),
                ::testing::ElementsAre(HasSubstr("RandR monitor ORVANE-")));

    EXPECT_THAT(active(), ::testing::ElementsAre(main, id));
    EXPECT_EQ(services->bounds(id), (DisplayRect{1920, 0, 1280, 800}));
    // The mode ID is the mode's place in the list counted from 1; a monitor has no server mode
    // whose ID could be used. Points and pixels are the same.
    EXPECT_EQ(services->currentMode(id), (DisplayMode{1, 1280, 800, 1280, 800, 60, true}));
    EXPECT_EQ(services->allModes(id, true).size(), 2U);
    EXPECT_EQ(services->screenSize(id), (DisplaySizeMillimetres{344, 215}));
    EXPECT_EQ(services->rotation(id), 0);
    EXPECT_FALSE(services->isMain(id));
    EXPECT_EQ(services->screens().back(), (ScreenEntry{id, "Tablet"}));
    // 1920 + 1280 across. The height stays at the main display's 1080, which is more than the
    // monitor's 800.
    EXPECT_THAT(xrandr(), HasSubstr("current 3200 x 1080"));
    // Pixels and millimetres for each direction, then the place: the physical size reaches other
    // clients for a monitor as well.
    EXPECT_THAT(xrandr({"--listmonitors"}), HasSubstr("1280/344x800/215+1920+0"));
    const auto uuid = services->uuid(id);
    ASSERT_TRUE(uuid.has_value());

    // The capture finds the monitor's rectangle through the display services.
    X11CaptureSystem capture(runtime, *services, server->displayName());
    auto output = std::make_shared<LatestPicture>();
    auto stream = captureDisplay(runtime, capture, id, 1280, 800, output);
    orvane::testing::XClient client(server->displayName());
    // Black over the whole screen first, so that the green square is the one thing that can be
    // found.
    client.fill(0x000000, 0, 0, 3200, 1080);
    // At 200, 100 on the monitor, which starts at 1920 in the root window.
    client.fill(0x00FF00, 1920 + 200, 100, 50, 50);
    EXPECT_TRUE(output->waitFor([](const PixelBuffer& picture) {
        // The first point is inside the square, the second 20 pixels left of it. Captured from
        // another place, the picture would not have both.
        return rgbAt(picture, 220, 120) == 0x00FF00 && rgbAt(picture, 180, 120) == 0x000000;
    }));
    // Stopped, and its remaining work done, before the display it captures changes its size.
    stream->stopCapture();
    runtime.runUntilIdle();

    // A mode change resizes the monitor and the screen.
    auto begun = services->beginConfiguration();
    ASSERT_TRUE(begun.configuration.has_value());
    EXPECT_EQ(services->configureMode(*begun.configuration, id, services->allModes(id, true)[1]),
              DisplayError::success);
    EXPECT_EQ(services->completeConfiguration(*begun.configuration, ConfigureOption::permanently),
              DisplayError::success);
    EXPECT_EQ(services->bounds(id), (DisplayRect{1920, 0, 1024, 640}));
    // The second mode of the list has ID 2.
    EXPECT_EQ(services->currentMode(id)->modeID, 2U);
    // 1920 + 1024.
    EXPECT_THAT(xrandr(), HasSubstr("current 2944 x 1080"));

    // Gone with its object: the monitor is deleted and the screen shrinks back.
    display.reset();
    EXPECT_EQ(active(), std::vector<DisplayID>{main});
    EXPECT_EQ(monitorsOfOurs(xrandr({"--listmonitors"})), 0);
    // The full listing can be compared here: a monitor drives no output and so leaves none marked
    // as connected.
    EXPECT_EQ(xrandr(), before);

    // Made again, it is the same display to the host.
    auto again = services->makeVirtualDisplay(descriptor);
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(again->applySettings(twoModes()));
    EXPECT_EQ(services->uuid(again->displayID()), uuid);
    EXPECT_EQ(services->bounds(again->displayID()), (DisplayRect{1920, 0, 1280, 800}));
}

TEST_F(X11MonitorDisplayTest, MovesAndMirrorsInTransactions) {
    VirtualDisplayDescriptor descriptor;
    descriptor.name = "Tablet";
    auto display = services->makeVirtualDisplay(descriptor);
    ASSERT_NE(display, nullptr);
    ASSERT_TRUE(display->applySettings(twoModes()));
    const DisplayID id = display->displayID();

    auto begun = services->beginConfiguration();
    EXPECT_EQ(services->configureOrigin(*begun.configuration, id, 100, 1080),
              DisplayError::success);
    EXPECT_EQ(services->completeConfiguration(*begun.configuration, ConfigureOption::forSession),
              DisplayError::success);
    EXPECT_EQ(services->bounds(id), (DisplayRect{100, 1080, 1280, 800}));
    // 1080 + 800 down. Across, the monitor ends at 100 + 1280, which is within the main display's
    // 1920.
    EXPECT_THAT(xrandr(), HasSubstr("current 1920 x 1880"));

    EXPECT_EQ(mirror(id, main), DisplayError::success);
    EXPECT_EQ(services->mirrorsDisplay(id), main);
    EXPECT_EQ(services->screens().size(), 1U);

    EXPECT_EQ(mirror(id, 0), DisplayError::success);
    EXPECT_EQ(services->mirrorsDisplay(id), 0U);
    // A display that stops mirroring is placed like a new one, right of the others. It does not
    // return to 100, 1080, where it was before.
    EXPECT_EQ(services->bounds(id), (DisplayRect{1920, 0, 1280, 800}));

    // A display that goes between configuring and completing fails the transaction.
    begun = services->beginConfiguration();
    services->configureMode(*begun.configuration, id, services->allModes(id, true)[1]);
    // The configuration still names this display, which is gone when it is completed.
    display.reset();
    EXPECT_EQ(services->completeConfiguration(*begun.configuration, ConfigureOption::forSession),
              DisplayError::cannotComplete);
    EXPECT_EQ(active(), std::vector<DisplayID>{main});
}

TEST_F(X11MonitorDisplayTest, LettingGoOfADisplayLeftOfTheMainOneMovesTheLayoutBack) {
    VirtualDisplayDescriptor descriptor;
    descriptor.name = "Tablet";
    auto display = services->makeVirtualDisplay(descriptor);
    ASSERT_NE(display, nullptr);
    ASSERT_TRUE(display->applySettings(twoModes()));

    auto begun = services->beginConfiguration();
    ASSERT_EQ(services->configureOrigin(*begun.configuration, display->displayID(), -1280, 0),
              DisplayError::success);
    ASSERT_EQ(services->completeConfiguration(*begun.configuration, ConfigureOption::forSession),
              DisplayError::success);
    // The monitor is as wide as the shift: the main display starts at 1280 in the root window
    // while it lies there.
    ASSERT_EQ(services->originInRoot(), (DisplayPoint{1280, 0}));

    display.reset();
    EXPECT_EQ(services->originInRoot(), (DisplayPoint{0, 0}));
    // The same in global points as before the move; what changed back is its place in the root
    // window.
    EXPECT_EQ(services->bounds(main), (DisplayRect{0, 0, 1920, 1080}));
    EXPECT_THAT(xrandr(), HasSubstr("current 1920 x 1080"));
}

TEST_F(X11MonitorDisplayTest, ADisplayTheScreenCannotHoldIsRefusedAndLeavesNoTrace) {
    const auto before = xrandr();
    const auto monitors = xrandr({"--listmonitors"});
    VirtualDisplayDescriptor descriptor;
    descriptor.name = "Wide";
    auto display = services->makeVirtualDisplay(descriptor);
    ASSERT_NE(display, nullptr);
    // 1920 + 1920 is past the 3200 pixels the screen can have.
    EXPECT_FALSE(display->applySettings({false, {{1920, 1200, 60}}}));
    // The reason tells a size that does not fit from one that makes no sense, which the next check
    // gets as another error.
    EXPECT_EQ(services->lastVirtualDisplayError(), DisplayError::rangeCheck);
    // A refused display can be tried again with other settings. A width of 0 is turned down as a
    // wrong argument, whatever room there is.
    EXPECT_FALSE(display->applySettings({false, {{0, 1200, 60}}}));
    EXPECT_EQ(services->lastVirtualDisplayError(), DisplayError::illegalArgument);
    EXPECT_EQ(active(), std::vector<DisplayID>{main});
    EXPECT_EQ(xrandr(), before);
    EXPECT_EQ(xrandr({"--listmonitors"}), monitors);
    // It never showed a mode, so there is nothing to take back and the server must not be changed.
    display.reset();
    EXPECT_EQ(xrandr(), before);
}

TEST_F(X11MonitorDisplayTest, NoticesAMonitorDeletedBySomeoneElse) {
    const auto before = xrandr();
    VirtualDisplayDescriptor descriptor;
    descriptor.name = "Tablet";
    auto display = services->makeVirtualDisplay(descriptor);
    ASSERT_NE(display, nullptr);
    ASSERT_TRUE(display->applySettings(twoModes()));
    const DisplayID id = display->displayID();
    // The name is read from the server's listing, as another program would find it; the services
    // do not give it out here.
    const auto listing = xrandr({"--listmonitors"});
    const auto at = listing.find("ORVANE-");
    ASSERT_NE(at, std::string::npos);
    // From the prefix up to the next blank.
    const auto name = listing.substr(at, listing.find(' ', at) - at);

    int notices = 0;
    services->addScreenParametersObserver([&notices] { ++notices; });
    xrandr({"--delmonitor", name});
    // The services must hear of the deletion by themselves, from the server's notice; no call of
    // theirs caused it.
    EXPECT_TRUE(noticed(notices));
    // The display is off the list although its object still exists, and queries about its ID
    // answer as for an unknown one.
    EXPECT_EQ(active(), std::vector<DisplayID>{main});
    EXPECT_EQ(services->bounds(id), DisplayRect{});
    EXPECT_EQ(services->currentMode(id), std::nullopt);

    // Letting go of it then only shrinks the screen back.
    display.reset();
    EXPECT_EQ(xrandr(), before);
}

} // namespace
} // namespace orvane::platform
