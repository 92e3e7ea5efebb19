/*
 * Checks which side of the tablet's screen meets the computer's other screens. The first tests
 * hand plain rectangles to sideFromContacts, so the geometry is tested without a display server.
 * The fixture tests then go through compute, which reads the arrangement from a simulated server
 * and has to answer unknown, with a log line, when that reading fails.
 */
#include "Orvane/host/SleepSide.hpp"

#include "Platform/displays/SimulatedDisplayServer.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"
#include "Platform/system/Log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using transport::HostSide;

// Names the screens by their place in the list, SCREEN-0 first, because the size is read before
// the new entry is added.
std::vector<AnchorScreen> anchors(const std::vector<Rect>& bounds) {
    std::vector<AnchorScreen> screens;
    for (const auto& rect : bounds) {
        screens.push_back({"SCREEN-" + std::to_string(screens.size()), rect, std::nullopt});
    }
    return screens;
}

TEST(SleepSideFromContacts, PicksTheSideOfTheLongestSharedEdge) {
    struct Case {
        const char* name;
        std::vector<Rect> screens;
        Rect tablet;
        HostSide side;
    };
    const Rect laptop{0, 0, 1512, 982};
    // The expected side is the tablet's own: a tablet at the right of the laptop touches it with
    // its left side. In the first row the tablet spans y 400 to 1200 and the laptop ends at 982,
    // so they share 582. Equal lengths on two different sides give unknown, but equal lengths on
    // one side still name that side.
    const std::vector<Case> cases = {
        {"at the right, partly overlapping", {laptop}, {1512, 400, 1280, 800}, HostSide::left},
        {"at the left", {laptop}, {-1280, 0, 1280, 800}, HostSide::right},
        {"above", {laptop}, {100, -800, 1280, 800}, HostSide::bottom},
        // Below a laptop (shares 1280) and at the right of a monitor (shares 780): below wins.
        {"below one, beside another",
         {laptop, {-1920, 682, 1920, 1080}},
         {0, 982, 1280, 800},
         HostSide::top},
        {"two sides tie",
         {{0, 0, 1000, 800}, {1000, 800, 800, 1000}},
         {1000, 0, 800, 800},
         HostSide::unknown},
        {"two screens on one side tie",
         {{0, 0, 1000, 400}, {0, 400, 1000, 400}},
         {1000, 0, 800, 800},
         HostSide::left},
        {"0.4 points apart still touches", {laptop}, {1512.4, 0, 1280, 800}, HostSide::left},
        {"0.5 points apart rounds away", {laptop}, {1512.5, 0, 1280, 800}, HostSide::unknown},
        {"only a corner", {laptop}, {1512, 982, 1280, 800}, HostSide::unknown},
        {"a gap", {laptop}, {1600, 0, 1280, 800}, HostSide::unknown},
        {"no screens", {}, {0, 0, 1280, 800}, HostSide::unknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SleepSide::sideFromContacts(anchors(c.screens), c.tablet), c.side) << c.name;
    }
}

TEST(SleepSideFromContacts, MeasuresLengthsUnroundedBeforeRoundingThem) {
    // Shared edges of 400.4 (a screen at the left) and 400.6 (one above): 400 against 401.
    const std::vector<Rect> screens = {{0, 0.6, 1000, 400.4}, {1000, -600, 400.6, 600}};
    // The lengths have to be rounded, not cut: dropping the fractions would leave 400 on both
    // sides, a tie that answers unknown.
    EXPECT_EQ(SleepSide::sideFromContacts(anchors(screens), {1000, 0, 800, 800}), HostSide::top);
}

class SleepSideOnDisplays : public ::testing::Test {
protected:
    static platform::SimulatedDisplaySpec screen(std::string uuid, std::int32_t x, std::int32_t y,
                                                 std::int64_t width, std::int64_t height) {
        platform::SimulatedDisplaySpec spec;
        spec.uuid = std::move(uuid);
        spec.name = "Screen";
        spec.modes = {{width, height, width, height}};
        spec.currentMode = 0;
        spec.x = x;
        spec.y = y;
        return spec;
    }

    // Asks twice: the first call learns the count, the second fills a list of that size. The tests
    // rely on the order of the constructor's list, so index 0 is MAIN and index 1 is TABLET.
    std::vector<platform::DisplayID> ids() {
        std::uint32_t count = 0;
        server.activeDisplayList(0, nullptr, &count);
        std::vector<platform::DisplayID> list(count);
        server.activeDisplayList(count, list.data(), &count);
        return list;
    }

    platform::VirtualRuntime runtime;
    platform::LogCapture log;
    // Declared after the runtime because it is built with it. TABLET starts at x 1512, where MAIN
    // ends, and spans y 100 to 900, so its whole left side touches.
    platform::SimulatedDisplayServer server{
        runtime, {screen("MAIN", 0, 0, 1512, 982), screen("TABLET", 1512, 100, 1280, 800)}};
};

TEST_F(SleepSideOnDisplays, ReadsTheArrangementOfTheOtherScreens) {
    const auto tablet = ids().at(1);
    EXPECT_EQ(SleepSide::compute(tablet, server), HostSide::left);
    // Having no tablet display is an ordinary case: it answers unknown and leaves the log empty.
    EXPECT_EQ(SleepSide::compute(std::nullopt, server), HostSide::unknown);
    EXPECT_THAT(log.messages("SleepSide"), IsEmpty());
}

TEST_F(SleepSideOnDisplays, AnUnreadableListOrScreenAnswersUnknownAndIsLogged) {
    // Read before the failure is planned, since ids() calls activeDisplayList itself and would
    // meet the failure in place of compute.
    const auto list = ids();
    server.failNext(platform::SimulatedDisplayServer::Step::activeList,
                    platform::DisplayError::illegalArgument);
    EXPECT_EQ(SleepSide::compute(list.at(1), server), HostSide::unknown);

    // MAIN loses its UUID, not the tablet: one unreadable neighbour is enough to make the answer
    // unknown.
    server.dropUUID(list.at(0));
    runtime.runUntilIdle();
    EXPECT_EQ(SleepSide::compute(list.at(1), server), HostSide::unknown);
    EXPECT_THAT(log.messages("SleepSide"),
                ElementsAre("could not read the displays for the sleep side: the display list "
                            "could not be read (error 1001)",
                            "could not read display " + std::to_string(list.at(0)) +
                                " for the sleep side"));
}

} // namespace
} // namespace orvane
