/*
 * Exercises a simulated display server: its queries, configuration transactions, virtual displays,
 * windows, pointer and injected failures. Changes arrive either through a transaction, which is
 * begun, filled and then completed or cancelled, or through direct calls that stand for edits made
 * outside the host. Notices and delayed effects are posted to the virtual runtime, so tests
 * advance or drain it before they look for them. Displays given at construction get ids from 1 in
 * list order, which is why many tests use plain numbers.
 */
#include "Platform/displays/SimulatedDisplayServer.hpp"

#include "Platform/runtime/VirtualRuntime.hpp"

#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The index of a mode matters to callers: 0 is the full size at 60 Hz, 1 the same at 30 Hz, and 2
// half the points on the full backing. For 2560×1600, mode 2 is therefore 1280×800 with two pixels
// per point.
SimulatedDisplaySpec external(std::string uuid, std::int64_t width, std::int64_t height,
                              std::int32_t x = 0, std::int32_t y = 0) {
    SimulatedDisplaySpec spec;
    spec.uuid = std::move(uuid);
    spec.name = "External";
    spec.sizeInMillimetres = {600, 340};
    spec.modes = {{width, height, width, height, 60, true, false},
                  {width, height, width, height, 30, true, false},
                  {width / 2, height / 2, width, height, 60, true, false}};
    spec.currentMode = 0;
    spec.x = x;
    spec.y = y;
    return spec;
}

// Asks twice: with no buffer to learn the count, then with a buffer of that size. Both calls must
// succeed, so a failure injected beforehand would be reported here.
std::vector<DisplayID> list(SimulatedDisplayServer& server, bool active) {
    std::uint32_t count = 0;
    auto call = [&](std::uint32_t capacity, DisplayID* ids) {
        return active ? server.activeDisplayList(capacity, ids, &count)
                      : server.onlineDisplayList(capacity, ids, &count);
    };
    EXPECT_EQ(call(0, nullptr), DisplayError::success);
    std::vector<DisplayID> ids(count);
    EXPECT_EQ(call(count, ids.data()), DisplayError::success);
    // Cuts the result to what the second call actually wrote.
    ids.resize(count);
    return ids;
}

// The vendor, product and serial numbers are fixed, so displays made from this descriptor in one
// test share a UUID and are recognised as the same display.
VirtualDisplayDescriptor descriptor() {
    VirtualDisplayDescriptor d;
    d.name = "Orvane";
    d.maxPixelsWide = 3840;
    d.maxPixelsHigh = 3840;
    d.sizeInMillimetres = {344, 215};
    d.productID = 0x1234;
    d.vendorID = 0x1AF1;
    d.serialNumber = 1;
    return d;
}

// Three sizes in pixels. With hiDPI on, each also yields a mode with half the points, so a display
// gets six modes.
VirtualDisplaySettings settings(bool hiDPI = true) {
    return {hiDPI, {{2560, 1600, 60}, {2048, 1280, 60}, {1920, 1200, 60}}};
}

class SimulatedDisplayServerTest : public ::testing::Test {
protected:
    // Lives in the fixture and so outlasts the server that a test creates as a local, including
    // work still queued when that server goes.
    VirtualRuntime runtime;
};

TEST_F(SimulatedDisplayServerTest, TheDefaultScreenIsOneBuiltInRetinaScreenAtTheOrigin) {
    SimulatedDisplayServer server(runtime, {SimulatedDisplayServer::defaultBuiltinScreen()});
    const DisplayID main = server.mainDisplay();
    EXPECT_NE(main, 0u);
    // The active list holds this one id, so the main display is also the only one.
    EXPECT_EQ(list(server, true), std::vector{main});
    EXPECT_TRUE(server.isBuiltin(main));
    EXPECT_EQ(server.bounds(main), (DisplayRect{0, 0, 1512, 982}));
    const auto mode = server.currentMode(main);
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->pixelWidth, 3024);
    // The low-resolution duplicate shows only on request.
    EXPECT_EQ(server.allModes(main, true).size(), server.allModes(main, false).size() + 1);
    EXPECT_EQ(server.screens(), (std::vector<ScreenEntry>{{main, "Built-in Display"}}));
}

TEST_F(SimulatedDisplayServerTest, UnknownIdsAnswerEmptyValues) {
    SimulatedDisplayServer server(runtime, {SimulatedDisplayServer::defaultBuiltinScreen()});
    const DisplayID unknown = 77;
    EXPECT_EQ(server.bounds(unknown), DisplayRect{});
    EXPECT_TRUE(server.allModes(unknown, true).empty());
    EXPECT_FALSE(server.currentMode(unknown));
    EXPECT_EQ(server.rotation(unknown), 0);
    EXPECT_EQ(server.mirrorsDisplay(unknown), 0u);
    EXPECT_FALSE(server.uuid(unknown));
    EXPECT_FALSE(server.isMain(unknown));
    // A valid transaction is opened first, so that the error below comes from the unknown id and
    // not from a bad handle.
    const auto begun = server.beginConfiguration();
    ASSERT_TRUE(begun.configuration);
    EXPECT_EQ(server.configureOrigin(*begun.configuration, unknown, 0, 0),
              DisplayError::illegalArgument);
    // The rejected call did not consume the handle, so it can still be cancelled.
    EXPECT_EQ(server.cancelConfiguration(*begun.configuration), DisplayError::success);
}

TEST_F(SimulatedDisplayServerTest, ListsFillNoMoreThanTheCapacityAndFailOnRequest) {
    SimulatedDisplayServer server(runtime, {SimulatedDisplayServer::defaultBuiltinScreen(),
                                            external("B", 1920, 1080, 1512, 0)});
    std::uint32_t count = 0;
    DisplayID one[1] = {};
    // Two displays are active but there is room for one, and count then reports the one written,
    // not the two that exist.
    EXPECT_EQ(server.activeDisplayList(1, one, &count), DisplayError::success);
    EXPECT_EQ(count, 1u);
    server.failNext(SimulatedDisplayServer::Step::onlineList, DisplayError::cannotComplete);
    EXPECT_EQ(server.onlineDisplayList(0, nullptr, &count), DisplayError::cannotComplete);
    // The injected failure was spent on the call before, so the list reads normally again, with
    // both displays.
    EXPECT_EQ(list(server, false).size(), 2u);
}

TEST_F(SimulatedDisplayServerTest, BoundsSwapSidesAtQuarterTurnsWhileModesStayUnrotated) {
    SimulatedDisplayServer server(runtime, {external("A", 1920, 1200)});
    const DisplayID id = server.mainDisplay();
    // Angles near a quarter turn count as one: 89.6 and 270.0000001 swap the sides just as 90
    // does, turning 1920×1200 into 1200×1920. The mode keeps its width of 1920.
    for (double degrees : {90.0, 270.0000001, 89.6}) {
        server.rotate(id, degrees);
        EXPECT_EQ(server.bounds(id), (DisplayRect{0, 0, 1200, 1920})) << degrees;
        EXPECT_EQ(server.currentMode(id)->width, 1920);
    }
    server.rotate(id, 180);
    EXPECT_EQ(server.bounds(id), (DisplayRect{0, 0, 1920, 1200}));
    EXPECT_EQ(server.rotation(id), 180);
}

TEST_F(SimulatedDisplayServerTest, ATransactionAppliesAllOrNothingAndIsJournaled) {
    SimulatedDisplayServer server(runtime,
                                  {external("A", 1920, 1200), external("B", 2560, 1600, 1920, 0)});
    const DisplayID b = 2;
    // Mode 2 of the external display is 1280×800 points on a 2560×1600 backing.
    const DisplayMode hiDPI = server.allModes(b, false)[2];
    auto begun = server.beginConfiguration();
    ASSERT_TRUE(begun.configuration);
    EXPECT_EQ(server.configureMode(*begun.configuration, b, hiDPI), DisplayError::success);
    // The origin fits the new width, not the old one: -1280 plus 1280 ends at 0, flush with the
    // left edge of the first display.
    EXPECT_EQ(server.configureOrigin(*begun.configuration, b, -1280, 0), DisplayError::success);
    // Nothing changes before the completion.
    EXPECT_EQ(server.bounds(b), (DisplayRect{1920, 0, 2560, 1600}));
    EXPECT_EQ(server.completeConfiguration(*begun.configuration, ConfigureOption::permanently),
              DisplayError::success);
    // Mode and origin took effect together; the origin alone would have left the display 2560 wide
    // and overlapping its neighbour.
    EXPECT_EQ(server.bounds(b), (DisplayRect{-1280, 0, 1280, 800}));
    EXPECT_THAT(server.journal(),
                ElementsAre("begin #1", "configureMode #1 display 2 1280×800 at 2560×1600",
                            "configureOrigin #1 display 2 (-1280, 0)", "complete #1 permanently"));
    // The handle is consumed.
    EXPECT_EQ(server.completeConfiguration(*begun.configuration, ConfigureOption::permanently),
              DisplayError::illegalArgument);

    // A failed completion applies nothing and consumes the handle too.
    begun = server.beginConfiguration();
    server.configureOrigin(*begun.configuration, b, 1920, 0);
    // The failure is set for the completion, after the origin has been accepted, so the test
    // covers a transaction that is filled correctly and refused at the end.
    server.failNext(SimulatedDisplayServer::Step::complete, DisplayError::failure);
    EXPECT_EQ(server.completeConfiguration(*begun.configuration, ConfigureOption::permanently),
              DisplayError::failure);
    // The requested 1920 was dropped and the origin from the first transaction still stands.
    EXPECT_EQ(server.bounds(b).x, -1280);
    EXPECT_TRUE(server.unfinishedConfigurations().empty());
}

TEST_F(SimulatedDisplayServerTest, InjectedErrorsAnswerTheirStepAndUnfinishedOnesAreFlagged) {
    SimulatedDisplayServer server(runtime, {external("A", 1920, 1200)});
    server.failNext(SimulatedDisplayServer::Step::begin, DisplayError::cannotComplete);
    EXPECT_EQ(server.beginConfiguration().error, DisplayError::cannotComplete);
    // Begins with success but hands out no configuration, so a caller has to check the handle as
    // well as the error.
    server.failNextBeginWithoutConfiguration();
    const auto nothing = server.beginConfiguration();
    EXPECT_EQ(nothing.error, DisplayError::success);
    EXPECT_FALSE(nothing.configuration);

    const auto begun = server.beginConfiguration();
    // A refused step leaves the transaction open. It stays in the unfinished list until it is
    // cancelled or completed, which is how a host that forgets its handle is noticed.
    server.failNext(SimulatedDisplayServer::Step::configureOrigin, DisplayError::rangeCheck);
    EXPECT_EQ(server.configureOrigin(*begun.configuration, 1, 5, 5), DisplayError::rangeCheck);
    EXPECT_EQ(server.unfinishedConfigurations(), std::vector{*begun.configuration});
    server.cancelConfiguration(*begun.configuration);
    EXPECT_TRUE(server.unfinishedConfigurations().empty());
}

TEST_F(SimulatedDisplayServerTest, TheLayoutIsNormalisedAfterEachChange) {
    SimulatedDisplayServer server(runtime,
                                  {external("A", 1920, 1200), external("B", 1280, 800, 1920, 0)});
    // The main display moved: everything shifts so that it stays at the origin.
    auto begun = server.beginConfiguration();
    // Display 1 is the main one, so its request for (100, 50) becomes a shift of the others by
    // (-100, -50).
    server.configureOrigin(*begun.configuration, 1, 100, 50);
    server.completeConfiguration(*begun.configuration, ConfigureOption::permanently);
    EXPECT_EQ(server.bounds(1), (DisplayRect{0, 0, 1920, 1200}));
    // The shift takes display 2 from (1920, 0) to (1820, -50), which is 100 points inside the main
    // display, and it ends flush at x 1920 with the y kept.
    EXPECT_EQ(server.bounds(2), (DisplayRect{1920, -50, 1280, 800}));
    // An overlapping request lands at the nearest flush place.
    server.move(2, 1200, 300);
    // Going 720 points right, from 1200 to 1920, is shorter than going 900 down, from 300 to 1200,
    // so the y of 300 survives.
    EXPECT_EQ(server.bounds(2), (DisplayRect{1920, 300, 1280, 800}));
    // A detached one is pulled back to touch.
    server.move(2, 5000, 3000);
    // The display must share a piece of edge, not just a corner. The main display covers rows 0 to
    // 1199, so y 1199 leaves one point of contact, while 1200 would leave none.
    EXPECT_EQ(server.bounds(2), (DisplayRect{1920, 1199, 1280, 800}));
    // Mirrors sit at their master's origin.
    server.mirror(2, 1);
    EXPECT_EQ(server.bounds(2).x, 0);
    // The source of a mirror belongs to the set too, although it mirrors nothing itself.
    EXPECT_TRUE(server.isInMirrorSet(1));
    EXPECT_EQ(server.mirrorsDisplay(2), 1u);
    server.unmirror(2);
    EXPECT_FALSE(server.isInMirrorSet(1));
}

TEST_F(SimulatedDisplayServerTest, MirrorSetsStayOneLevelDeepAndNeverCircular) {
    SimulatedDisplayServer server(runtime,
                                  {external("A", 1920, 1200), external("B", 1280, 800, 1920, 0),
                                   external("C", 1280, 800, 3200, 0)});
    // Display 3 mirrors 2 first, so that making 2 a mirror of 1 would give a chain of two levels
    // if 3 were not moved along.
    EXPECT_TRUE(server.mirror(3, 2));
    EXPECT_TRUE(server.mirror(2, 1));
    EXPECT_EQ(server.mirrorsDisplay(3), 1u); // followed B to the set's source
    EXPECT_FALSE(server.mirror(1, 3));       // would close a circle
    auto begun = server.beginConfiguration();
    // The direct call above refuses a circle by returning false. In a transaction the completion
    // still succeeds, and the circular request simply has no effect.
    server.configureMirror(*begun.configuration, 1, 2);
    EXPECT_EQ(server.completeConfiguration(*begun.configuration, ConfigureOption::permanently),
              DisplayError::success);
    EXPECT_EQ(server.mirrorsDisplay(1), 0u);
}

TEST_F(SimulatedDisplayServerTest, PendingWorkOutlivesTheServerHarmlessly) {
    {
        SimulatedDisplayServer server(runtime, {SimulatedDisplayServer::defaultBuiltinScreen()});
        // Fails the test if a notice is delivered once the server is gone, and the clock does not
        // move while it still exists.
        server.addScreenParametersObserver([] { FAIL() << "notice after the server went"; });
        server.setReleaseDelay(100ms);
        // The appearance, the release and the notices each leave delayed work on the runtime, so
        // three kinds of callback are pending when the scope ends.
        server.scriptNextAppearance({AppearanceStep::defaultMode(100ms)});
        auto display = server.makeVirtualDisplay(descriptor());
        display->applySettings(settings());
        server.postNotices({.count = 2, .delay = 50ms});
        display.reset();
    }
    // Runs well past the longest delay of 100 ms, so callbacks that outlived the server would fire
    // here.
    runtime.advance(1s);
}

TEST_F(SimulatedDisplayServerTest, APerturbationChangesTheRequestedOrigin) {
    SimulatedDisplayServer server(runtime,
                                  {external("A", 1920, 1200), external("B", 1280, 800, 1920, 0)});
    // The hook receives the requested origin and returns the one to use, standing in for a system
    // that does not place displays exactly as asked.
    server.setOriginPerturbation([](DisplayID, std::int32_t x, std::int32_t y) {
        return std::pair{x, y + 1};
    });
    auto begun = server.beginConfiguration();
    server.configureOrigin(*begun.configuration, 2, 1920, 300);
    server.completeConfiguration(*begun.configuration, ConfigureOption::permanently);
    // The request for 300 became 301. At x 1920 the display is already flush, so normalising has
    // nothing further to change.
    EXPECT_EQ(server.bounds(2).y, 301);
}

TEST_F(SimulatedDisplayServerTest, ALateTransactionShowsAfterItsDelayWithoutDisplaysGoneMeanwhile) {
    SimulatedDisplayServer server(runtime,
                                  {external("A", 1920, 1200), external("B", 1280, 800, 1920, 0),
                                   external("C", 1280, 800, 3200, 0)});
    server.setTransactionDelay(100ms);
    auto begun = server.beginConfiguration();
    server.configureOrigin(*begun.configuration, 2, -1280, 0);
    server.configureOrigin(*begun.configuration, 3, 0, 1200);
    // Success only says that the transaction was accepted; its effect shows 100 ms later.
    EXPECT_EQ(server.completeConfiguration(*begun.configuration, ConfigureOption::permanently),
              DisplayError::success);
    runtime.advance(60ms);
    // At 60 ms the old origin still applies.
    EXPECT_EQ(server.bounds(2).x, 1920);
    // Goes away while its own new origin is pending. The transaction must skip it and still move
    // display 2, and must not bring display 3 back.
    server.unplug(3);
    // Brings the clock to 120 ms, past the delay.
    runtime.advance(60ms);
    EXPECT_EQ(server.bounds(2), (DisplayRect{-1280, 0, 1280, 800}));
    EXPECT_EQ(list(server, true), (std::vector<DisplayID>{1, 2}));
}

TEST_F(SimulatedDisplayServerTest, WithoutNormalisingATransactionLeavesScreensOverlapping) {
    SimulatedDisplayServer server(runtime,
                                  {external("A", 1920, 1200), external("B", 1280, 800, 1920, 0)});
    // With normalising on, this origin would be pushed out to an edge, as (1000, 500) lies inside
    // the 1920×1200 main display.
    server.setNormalisesTransactions(false);
    auto begun = server.beginConfiguration();
    server.configureOrigin(*begun.configuration, 2, 1000, 500);
    server.completeConfiguration(*begun.configuration, ConfigureOption::permanently);
    EXPECT_EQ(server.bounds(2), (DisplayRect{1000, 500, 1280, 800}));
}

TEST_F(SimulatedDisplayServerTest, NoticesArePostedToEveryObserverNeverInline) {
    SimulatedDisplayServer server(runtime, {external("A", 1920, 1200)});
    int first = 0;
    int second = 0;
    server.addScreenParametersObserver([&] { ++first; });
    const auto id = server.addScreenParametersObserver([&] { ++second; });
    // Asks for two notices after 100 ms, and each observer is to receive both.
    server.rotate(1, 90, {.count = 2, .delay = 100ms});
    // Draining the runtime runs only what is due now, so the delayed notices stay pending and the
    // counter remains 0.
    runtime.runUntilIdle();
    EXPECT_EQ(first, 0);
    runtime.advance(100ms);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 2);
    server.removeScreenParametersObserver(id);
    // A move to the place the display already has still posts a notice. No delay is given, so
    // draining the runtime is enough to deliver it.
    server.move(1, 0, 0);
    EXPECT_EQ(first, 2); // posted, not inline
    runtime.runUntilIdle();
    EXPECT_EQ(first, 3);
    // The removed observer stays at 2 while the other goes on to 3.
    EXPECT_EQ(second, 2);
}

TEST_F(SimulatedDisplayServerTest, AVirtualDisplayDerivesItsModesAndAppearsFlushRight) {
    SimulatedDisplayServer server(runtime, {SimulatedDisplayServer::defaultBuiltinScreen()});
    auto display = server.makeVirtualDisplay(descriptor());
    ASSERT_TRUE(display);
    const DisplayID id = display->displayID();
    EXPECT_NE(id, 0u);
    // The id exists from creation, but the display comes online only once settings are applied.
    EXPECT_FALSE(server.isOnline(id));
    ASSERT_TRUE(display->applySettings(settings()));
    const auto modes = server.allModes(id, true);
    // Three sizes, each first at one pixel per point and then as its HiDPI half: 2560 wide at
    // index 0, and 1280 wide on the same 2560 backing at index 1.
    ASSERT_EQ(modes.size(), 6u);
    EXPECT_EQ(modes[0].width, 2560);
    EXPECT_EQ(modes[1].width, 1280);
    EXPECT_EQ(modes[1].pixelWidth, 2560);
    // The default policy: the largest backing, HiDPI.
    EXPECT_EQ(server.currentMode(id), modes[1]);
    // The built-in screen is 1512 points wide, so the next free place on its right starts there.
    EXPECT_EQ(server.bounds(id), (DisplayRect{1512, 0, 1280, 800}));
    // Deterministic UUID from vendor, product and serial.
    const auto uuid = server.uuid(id);
    ASSERT_TRUE(uuid);
    // The usual text form of a UUID: 32 hexadecimal digits and four hyphens.
    EXPECT_EQ(uuid->size(), 36u);
    // The first display is released before the second is made, so the two do not exist with one
    // UUID at the same time.
    display.reset();
    auto again = server.makeVirtualDisplay(descriptor());
    again->applySettings(settings());
    EXPECT_EQ(server.uuid(again->displayID()), uuid);
    EXPECT_NE(again->displayID(), id); // ids are never reused
}

// Windows keep their displays through the host's own changes: one on the built-in screen stays,
// one on the virtual display goes with it, whole on it, and comes to the built-in screen when the
// display is let go. An edit behind the host's back moves none.
TEST_F(SimulatedDisplayServerTest, WindowsKeepTheirDisplaysThroughTransactionsAndTheRelease) {
    SimulatedDisplayServer server(runtime, {SimulatedDisplayServer::defaultBuiltinScreen()});
    auto display = server.makeVirtualDisplay(descriptor());
    ASSERT_TRUE(display->applySettings(settings()));
    const DisplayID id = display->displayID();
    ASSERT_EQ(server.bounds(id), (DisplayRect{1512, 0, 1280, 800}));
    // The three windows cover different cases: one on the built-in screen, one at offset (100,
    // 100) on the virtual display, and one at offset (900, 500), near its bottom right corner.
    const auto onScreen = server.openWindow({100, 100, 600, 400});
    const auto onTablet = server.openWindow({1612, 100, 600, 400});
    const auto inTheCorner = server.openWindow({2412, 500, 300, 200});

    // Moved left of the built-in screen.
    auto begun = server.beginConfiguration();
    // Windows follow by their offset: -1280 plus 100 gives -1180, and -1280 plus 900 gives -380.
    server.configureOrigin(*begun.configuration, id, -1280, 0);
    ASSERT_EQ(server.completeConfiguration(*begun.configuration, ConfigureOption::permanently),
              DisplayError::success);
    EXPECT_EQ(server.windowFrame(onScreen), (DisplayRect{100, 100, 600, 400}));
    EXPECT_EQ(server.windowFrame(onTablet), (DisplayRect{-1180, 100, 600, 400}));
    EXPECT_EQ(server.windowFrame(inTheCorner), (DisplayRect{-380, 500, 300, 200}));

    // Smaller (960×600 points, placed flush left of the built-in screen again): the window in
    // the corner moves in.
    const auto modes = server.allModes(id, true);
    // Finds the HiDPI half of the 1920×1200 size, which is 960×600 points.
    const auto smaller = std::find_if(modes.begin(), modes.end(),
                                      [](const DisplayMode& mode) { return mode.width == 960; });
    ASSERT_NE(smaller, modes.end());
    begun = server.beginConfiguration();
    server.configureMode(*begun.configuration, id, *smaller);
    ASSERT_EQ(server.completeConfiguration(*begun.configuration, ConfigureOption::permanently),
              DisplayError::success);
    // Left at x -1280, a display 960 wide would end at -320 and leave a gap, so it is pulled back
    // to touch the built-in screen.
    ASSERT_EQ(server.bounds(id), (DisplayRect{-960, 0, 960, 600}));
    EXPECT_EQ(server.windowFrame(onTablet), (DisplayRect{-860, 100, 600, 400}));
    // At offset (900, 500) a window of 300×200 would reach 1200 across and 700 down, beyond
    // 960×600. The offset becomes (660, 400), and -960 plus 660 is -300.
    EXPECT_EQ(server.windowFrame(inTheCorner), (DisplayRect{-300, 400, 300, 200}));

    // Moved behind the host's back: no window moves.
    ASSERT_TRUE(server.move(id, 1512, 0));
    EXPECT_EQ(server.windowFrame(onTablet), (DisplayRect{-860, 100, 600, 400}));
    // Puts the display back under its windows, as the release below works out their offsets from
    // where the display is.
    ASSERT_TRUE(server.move(id, -960, 0));

    // Let go: its windows come to the built-in screen, at their offsets.
    display.reset();
    EXPECT_EQ(server.windowFrame(onScreen), (DisplayRect{100, 100, 600, 400}));
    EXPECT_EQ(server.windowFrame(onTablet), (DisplayRect{100, 100, 600, 400}));
    // The window keeps the offset (660, 400) from the smaller mode; the earlier (900, 500) is not
    // restored, although the built-in screen has room for it.
    EXPECT_EQ(server.windowFrame(inTheCorner), (DisplayRect{660, 400, 300, 200}));
    // No window has this id, and the answer is empty, not a zero rectangle.
    EXPECT_EQ(server.windowFrame(99), std::nullopt);
}

// A virtual display that no device shows any more stays, and its windows come to the built-in
// screen as its release would bring them; the others stay where they are.
TEST_F(SimulatedDisplayServerTest, TheWindowsOfAVirtualDisplayThatStaysComeToTheMainScreen) {
    SimulatedDisplayServer server(runtime, {SimulatedDisplayServer::defaultBuiltinScreen()});
    auto display = server.makeVirtualDisplay(descriptor());
    ASSERT_TRUE(display->applySettings(settings()));
    const DisplayID id = display->displayID();
    ASSERT_EQ(server.bounds(id), (DisplayRect{1512, 0, 1280, 800}));
    const auto onScreen = server.openWindow({100, 100, 600, 400});
    const auto onTablet = server.openWindow({1612, 100, 600, 400});
    const auto inTheCorner = server.openWindow({2412, 500, 300, 200});

    // Moves the windows without releasing the display, so its bounds and its place in the active
    // list are checked as unchanged afterwards.
    display->moveWindowsToMainScreen();
    EXPECT_EQ(server.bounds(id), (DisplayRect{1512, 0, 1280, 800}));
    EXPECT_TRUE(server.isActive(id));
    EXPECT_EQ(server.windowFrame(onScreen), (DisplayRect{100, 100, 600, 400}));
    EXPECT_EQ(server.windowFrame(onTablet), (DisplayRect{100, 100, 600, 400}));
    // The display was not made smaller here, so the offset is still (900, 500). The window ends at
    // (1200, 700), inside the 1512×982 screen, and needs no further shift.
    EXPECT_EQ(server.windowFrame(inTheCorner), (DisplayRect{900, 500, 300, 200}));
}

TEST_F(SimulatedDisplayServerTest, TheVirtualDisplayClassFailsOnRequest) {
    SimulatedDisplayServer server(runtime, {SimulatedDisplayServer::defaultBuiltinScreen()});
    // Three failures are told apart: no class and a failed initialisation both give no display,
    // while failed settings give a display that does not come online.
    server.setVirtualDisplayClassPresent(false);
    EXPECT_FALSE(server.virtualDisplayClassPresent());
    EXPECT_FALSE(server.makeVirtualDisplay(descriptor()));
    server.setVirtualDisplayClassPresent(true);
    server.failNextVirtualDisplayInit();
    EXPECT_FALSE(server.makeVirtualDisplay(descriptor()));
    server.failNextApplySettings();
    auto display = server.makeVirtualDisplay(descriptor());
    EXPECT_FALSE(display->applySettings(settings()));
    // The display object exists at this point, yet only the built-in screen is listed.
    EXPECT_EQ(list(server, false).size(), 1u);
    // The descriptor is recorded for inspection even though no virtual display came online.
    EXPECT_EQ(server.lastDescriptor()->name, "Orvane");
}

TEST_F(SimulatedDisplayServerTest, AScriptedAppearanceRunsOnTheClock) {
    SimulatedDisplayServer server(runtime, {SimulatedDisplayServer::defaultBuiltinScreen()});
    // Each delay counts from the step before it, so the steps fall at 0, 200, 500 and 600 ms.
    server.scriptNextAppearance({AppearanceStep::noMode(0ms), AppearanceStep::placeholder(200ms),
                                 AppearanceStep::withMode(300ms, 2048, 1280, 2048, 1280),
                                 AppearanceStep::mirrorOf(100ms, 1)});
    auto display = server.makeVirtualDisplay(descriptor());
    display->applySettings(settings());
    const DisplayID id = display->displayID();
    // The first step has no delay and shows at once: the display exists but has no mode yet.
    EXPECT_FALSE(server.currentMode(id));
    runtime.advance(200ms);
    // A placeholder is recognised by a backing one pixel wide.
    EXPECT_EQ(server.currentMode(id)->pixelWidth, 1);
    runtime.advance(300ms);
    EXPECT_EQ(server.currentMode(id)->pixelWidth, 2048);
    // Checked before the last step, so that the mirroring below can only come from that step.
    EXPECT_EQ(server.mirrorsDisplay(id), 0u);
    runtime.advance(100ms);
    EXPECT_EQ(server.mirrorsDisplay(id), 1u);
}

TEST_F(SimulatedDisplayServerTest, AReleaseLeavesTheActiveListAtOnceAndTheOnlineListLater) {
    SimulatedDisplayServer server(runtime, {SimulatedDisplayServer::defaultBuiltinScreen()});
    server.setReleaseDelay(200ms);
    auto display = server.makeVirtualDisplay(descriptor());
    display->applySettings(settings());
    const DisplayID id = display->displayID();
    EXPECT_EQ(list(server, true).size(), 2u);
    display.reset();
    EXPECT_EQ(list(server, true).size(), 1u);
    // In the meantime the released display is online but not active, so code that waits for it to
    // go must look at the online list.
    EXPECT_EQ(list(server, false).size(), 2u);
    // One millisecond short of the delay it is still there, and the next advance reaches exactly
    // 200 ms.
    runtime.advance(199ms);
    EXPECT_TRUE(server.isOnline(id));
    runtime.advance(1ms);
    EXPECT_FALSE(server.isOnline(id));
}

TEST_F(SimulatedDisplayServerTest, APermanentConfigurationIsTakenAgainByTheSameUUID) {
    SimulatedDisplayServer server(runtime, {SimulatedDisplayServer::defaultBuiltinScreen()});
    auto display = server.makeVirtualDisplay(descriptor());
    display->applySettings(settings());
    DisplayID id = display->displayID();
    const DisplayMode plain = server.allModes(id, false)[2]; // 2048×1280 at 1×
    auto begun = server.beginConfiguration();
    server.configureMode(*begun.configuration, id, plain);
    // The width of 2048 ends at 0, flush with the built-in screen, so normalising keeps this
    // origin. The y of 100 differs from the default placement and shows that the saved value is
    // used later.
    server.configureOrigin(*begun.configuration, id, -2048, 100);
    server.completeConfiguration(*begun.configuration, ConfigureOption::permanently);
    display.reset();

    display = server.makeVirtualDisplay(descriptor());
    display->applySettings(settings());
    // The new display has a new id, so it has to be read again; the saved configuration is found
    // by UUID.
    id = display->displayID();
    // Neither the mode nor the place is the default, which would be 1280×800 at (1512, 0).
    EXPECT_EQ(server.bounds(id), (DisplayRect{-2048, 100, 2048, 1280}));

    // Saved as a mirror: it comes back as one.
    begun = server.beginConfiguration();
    server.configureMirror(*begun.configuration, id, 1);
    server.completeConfiguration(*begun.configuration, ConfigureOption::permanently);
    display.reset();
    display = server.makeVirtualDisplay(descriptor());
    display->applySettings(settings());
    EXPECT_EQ(server.mirrorsDisplay(display->displayID()), 1u);
}

TEST_F(SimulatedDisplayServerTest, OutsideEditsChangeTheDisplaysAndPostNotices) {
    SimulatedDisplayServer server(runtime,
                                  {external("A", 1920, 1200), external("B", 1280, 800, 1920, 0)});
    int notices = 0;
    server.addScreenParametersObserver([&] { ++notices; });

    // These numbers are the display's third mode, half the points on the full backing.
    EXPECT_TRUE(server.setMode(2, 640, 400, 1280, 800));
    // No such mode is in the list, so the edit is refused and posts no notice.
    EXPECT_FALSE(server.setMode(2, 333, 333, 333, 333));
    EXPECT_TRUE(server.showPlaceholder(2));
    EXPECT_EQ(server.currentMode(2)->pixelWidth, 1);
    EXPECT_TRUE(server.dropUUID(2));
    EXPECT_FALSE(server.uuid(2));
    EXPECT_TRUE(server.makeMain(2));
    EXPECT_EQ(server.mainDisplay(), 2u);
    EXPECT_EQ(server.bounds(2).x, 0); // the main display sits at the origin
    // Making a display inactive takes it off the active list but leaves it online, unlike
    // unplugging it.
    EXPECT_TRUE(server.setActive(1, false));
    EXPECT_TRUE(server.isOnline(1));
    EXPECT_EQ(list(server, true), std::vector<DisplayID>{2});
    EXPECT_TRUE(server.unplug(2));
    EXPECT_FALSE(server.isOnline(2));
    EXPECT_FALSE(server.rotate(2, 90)); // gone: like an unknown id
    runtime.runUntilIdle();
    // One notice for each edit that succeeded: mode, placeholder, UUID, main display, active state
    // and unplugging. The two refused edits add none.
    EXPECT_EQ(notices, 6);
}

TEST_F(SimulatedDisplayServerTest, TheTerminationHandlerIsPosted) {
    SimulatedDisplayServer server(runtime, {SimulatedDisplayServer::defaultBuiltinScreen()});
    int terminated = 0;
    auto d = descriptor();
    // The handler is part of the descriptor, so it has to be set before the display is made.
    d.terminationHandler = [&] { ++terminated; };
    auto display = server.makeVirtualDisplay(d);
    display->applySettings(settings());
    server.terminateVirtualDisplay(display->displayID());
    // The handler has not run inside the call, so a host may end a display without being called
    // back halfway through.
    EXPECT_EQ(terminated, 0);
    runtime.runUntilIdle();
    EXPECT_EQ(terminated, 1);
}

TEST_F(SimulatedDisplayServerTest, ThePointerWarpsAndReportsButtons) {
    SimulatedDisplayServer server(runtime, {SimulatedDisplayServer::defaultBuiltinScreen()});
    server.movePointer({10, 20});
    server.pressButtons(1);
    EXPECT_EQ(server.pressedMouseButtons(), 1u);
    server.releaseButtons(1);
    server.warpPointer({960, 540});
    server.associateMouseAndCursor(true);
    EXPECT_EQ(server.pointerLocation(), (DisplayPoint{960, 540}));
    // Only the warp and the association are journaled; moving the pointer and pressing buttons
    // stand for the user and leave no entry.
    EXPECT_THAT(server.journal(), ElementsAre("warp (960.0, 540.0)", "associate true"));
    server.setPointerReadable(false);
    // An unreadable pointer gives an empty answer, distinct from a pointer at (0, 0).
    EXPECT_FALSE(server.pointerLocation());
}

TEST_F(SimulatedDisplayServerTest, AFrameHasTheBackingSizeAndMovesWithTime) {
    // A small display keeps the pictures cheap to compare.
    SimulatedDisplayServer server(runtime, {external("A", 64, 40)});
    const auto first = server.frame(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width, 64);
    // Rows are packed without padding: 64 × 40 × 4 is 10,240 bytes.
    EXPECT_EQ(first->bgrx.size(), 64u * 40 * 4);
    runtime.advance(5ms);
    // The picture depends on the runtime's clock, so 5 ms is enough to change it with no other
    // edit.
    EXPECT_NE(server.frame(1)->bgrx, first->bgrx);
    server.clearMode(1);
    // Without a mode there is no backing size, so there is no frame.
    EXPECT_FALSE(server.frame(1));
}

} // namespace
} // namespace orvane::platform
