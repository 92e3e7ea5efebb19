/*
 * Checks a one-off reading of the mode and position that a new virtual display gets, where a
 * failure is logged and gives an empty result instead of an exception. The read makes a display,
 * waits for it to settle, then lets it go and waits until it has left the online list. Time is
 * virtual: read() just starts the task, and the tests move the clock and compare exact end times,
 * which are the settle time plus the removal wait.
 */
#include "Orvane/display/TodaysDisplayReader.hpp"

#include "Platform/displays/SimulatedDisplayServer.hpp"
#include "TaskSupport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using platform::AppearanceStep;
using platform::Clock;
using platform::DisplayError;
using platform::SimulatedDisplayServer;
using Step = SimulatedDisplayServer::Step;
using ::testing::ElementsAre;

class TodaysDisplayReaderTest : public ::testing::Test {
protected:
    // The outcome holds two optionals. The outer one is set when the task ended without an
    // exception, the inner one when there is a reading, so a test that expects a reading has to
    // look at both.
    std::shared_ptr<testing::TaskOutcome<std::optional<MoveOverReading>>> read() {
        return testing::startOutcome<std::optional<MoveOverReading>>(
            runtime,
            [this](platform::CancellationToken token) { return reader.readTodaysDisplay(token); });
    }
    std::vector<std::string> logged() { return capture.messages("MoveOver"); }

    platform::VirtualRuntime runtime;
    SimulatedDisplayServer server{runtime, {SimulatedDisplayServer::defaultBuiltinScreen()}};
    TodaysDisplayReader reader{runtime, server};
    platform::LogCapture capture;
    const platform::ClockTime start = runtime.now(Clock::continuous);
    const std::string builtinKey = *SimulatedDisplayServer::defaultBuiltinScreen().uuid;
};

TEST_F(TodaysDisplayReaderTest, ReadsTheModeAndPositionThenWaitsForTheRemoval) {
    server.setReleaseDelay(200ms);
    auto outcome = read();
    runtime.advance(5s);
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(outcome->value,
              (MoveOverReading{{{1280, 800}, {2560, 1600}},
                               AnchoredPosition{builtinKey, ScreenEdge::right, 0}}));
    // The three default modes, small limits.
    EXPECT_EQ(server.lastDescriptor()->maxPixelsWide, 2960u);
    EXPECT_EQ(server.lastSettings()->modes.size(), 3u);
    // Settled at 0.5 s; gone from the online list 0.2 s later, seen at the first read after.
    EXPECT_EQ(outcome->endedAt - start, 700ms);
    EXPECT_EQ(server.screens().size(), 1u);
    EXPECT_TRUE(logged().empty());
}

// The display settles at 0.5 s and the wait stops 3 s later, so the read ends at 3.5 s. The
// one-hour release delay is far past that, and the reading is still given.
TEST_F(TodaysDisplayReaderTest, ADisplayThatNeverLeavesEndsTheWaitAfterThreeSeconds) {
    server.setReleaseDelay(1h);
    auto outcome = read();
    runtime.advance(5s);
    ASSERT_TRUE(outcome->value);
    EXPECT_EQ(outcome->endedAt - start, 3500ms);
}

TEST_F(TodaysDisplayReaderTest, WithoutAKeyedScreenThePositionIsFresh) {
    // Display 1 is the built-in screen. Without its UUID there is no key to anchor the position
    // to.
    server.dropUUID(1);
    auto outcome = read();
    runtime.advance(1s);
    ASSERT_TRUE(outcome->value && *outcome->value);
    EXPECT_EQ((*outcome->value)->origin, TabletPosition{FreshPosition{}});
}

TEST_F(TodaysDisplayReaderTest, FailuresAreLoggedAndGiveNothing) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string log;
    };
    const std::vector<Case> cases = {
        {"no virtual display class", [&] { server.setVirtualDisplayClassPresent(false); },
         "could not read today's display for the move-over: Virtual displays aren’t supported on "
         "this computer (the display server can’t add one)."},
        {"settings refused", [&] { server.failNextApplySettings(); },
         "could not read today's display for the move-over: Couldn’t create the virtual display: "
         "the system rejected the display settings"},
        {"active list", [&] { server.failNext(Step::activeList, DisplayError::illegalArgument); },
         "could not read today's display for the move-over: the display list could not be read "
         "(error 1001)"},
    };
    for (const auto& c : cases) {
        // The cases share one server and one log, so the log is emptied and the class switched off
        // by the first case is brought back.
        capture.clear();
        server.setVirtualDisplayClassPresent(true);
        c.arrange();
        auto outcome = read();
        runtime.advance(5s);
        ASSERT_TRUE(outcome->done) << c.name;
        ASSERT_TRUE(outcome->value) << c.name;
        EXPECT_FALSE(*outcome->value) << c.name;
        EXPECT_THAT(logged(), ElementsAre(c.log)) << c.name;
        // The display of a failed attempt must not stay behind; just the built-in screen is left.
        EXPECT_EQ(server.screens().size(), 1u) << c.name;
    }
}

TEST_F(TodaysDisplayReaderTest, AFailedSettleStillWaitsForTheRemoval) {
    server.setReleaseDelay(200ms);
    // A placeholder is not a usable size, so settling fails at its 10 s limit, and 200 ms of
    // removal make 10.2 s. The clock is moved 15 s to get past both.
    server.scriptNextAppearance({AppearanceStep::placeholder(0ms)});
    auto outcome = read();
    runtime.advance(15s);
    ASSERT_TRUE(outcome->done);
    EXPECT_FALSE(outcome->value && *outcome->value);
    // Not released at once and forgotten: gone from the online list before the read ends.
    EXPECT_EQ(outcome->endedAt - start, 10200ms);
    EXPECT_EQ(logged().size(), 1u);
}

TEST_F(TodaysDisplayReaderTest, AnUnreadableOnlineListWaitsTheFullRemovalTime) {
    server.setReleaseDelay(100ms);
    // The display is gone 100 ms after its release, but a failed list cannot show that, so the end
    // is at 0.5 s + 3 s.
    server.failNext(Step::onlineList, DisplayError::cannotComplete);
    auto outcome = read();
    runtime.advance(5s);
    ASSERT_TRUE(outcome->value && *outcome->value);
    EXPECT_EQ(outcome->endedAt - start, 3500ms);
    EXPECT_THAT(logged(), ElementsAre("could not list the online displays, waiting the full "
                                      "removal time: the display list could not be read (error "
                                      "1004)"));
}

} // namespace
} // namespace orvane
