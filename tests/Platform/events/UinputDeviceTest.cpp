/*
 * Drives the uinput pen and scroll wheel through a recording channel and compares the exact kernel
 * events they write. A device is declared when it is created, and each later call that has
 * something to report writes one batch closed by SYN_REPORT. Both devices carry state between
 * calls: the pen whether its tip is down, the wheel the units not yet turned into whole clicks.
 * The last test uses the real kernel device where it can be opened.
 */
#include "Platform/events/UinputDevice.hpp"

#include "tests/Platform/events/UinputRecorder.hpp"

#include <array>
#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace orvane::platform {
namespace {

using ::testing::ElementsAre;
using Triples = std::vector<std::array<int, 3>>;

TEST(UinputPen, DeclaresADirectPenOverTheWholeScreen) {
    // The pen takes ownership of the recorder, so the record is shared to stay readable from the
    // test.
    auto record = std::make_shared<UinputRecorder::Record>();
    auto pen = UinputPen::create(std::make_unique<UinputRecorder>(record));
    ASSERT_NE(pen, nullptr);
    // Builds the same text that the recorder's setupAxis stores, so the two formats must change
    // together.
    const auto axis = [](int code, int low, int high) {
        return "axis " + std::to_string(code) + " " + std::to_string(low) + ".." +
               std::to_string(high);
    };
    // Further setup lines are allowed and the order is not checked here.
    EXPECT_THAT(
        record->setup,
        ::testing::IsSupersetOf(
            {"ev " + std::to_string(EV_ABS), "key " + std::to_string(BTN_TOOL_PEN),
             "key " + std::to_string(BTN_TOUCH), "prop " + std::to_string(INPUT_PROP_DIRECT),
             axis(ABS_X, 0, 32767), axis(ABS_Y, 0, 32767), axis(ABS_PRESSURE, 0, 4095),
             axis(ABS_TILT_X, -60, 60), axis(ABS_TILT_Y, -60, 60)}));
    // The kernel takes capabilities and axis ranges only before the device is created, so this
    // step has to come last.
    EXPECT_EQ(record->setup.back(), "create");
    EXPECT_TRUE(record->writes.empty());
}

TEST(UinputPen, WritesAStrokeAsTheKernelExpectsIt) {
    auto record = std::make_shared<UinputRecorder::Record>();
    auto pen = UinputPen::create(std::make_unique<UinputRecorder>(record));
    ASSERT_NE(pen, nullptr);
    pen->proximity(true, 100, 200);
    // Pressure scales to 0..4095: 0.5 gives 2047.5, rounded to 2048. Tilt scales to 60 degrees at
    // 1.0: -1.5 would be -90 and is limited to -60, while 0.25 gives 15.
    pen->point(101, 201, 0.5, -1.5, 0.25, true);
    pen->point(102, 202, 1.0, 0, 0, true);
    // Leaving proximity while touching lifts the tip first.
    pen->proximity(false, 102, 202);

    ASSERT_EQ(record->writes.size(), 4U);
    EXPECT_EQ(triples(record->writes[0]), (Triples{{EV_ABS, ABS_X, 100},
                                                   {EV_ABS, ABS_Y, 200},
                                                   {EV_KEY, BTN_TOOL_PEN, 1},
                                                   {EV_SYN, SYN_REPORT, 0}}));
    EXPECT_EQ(triples(record->writes[1]), (Triples{{EV_ABS, ABS_X, 101},
                                                   {EV_ABS, ABS_Y, 201},
                                                   {EV_ABS, ABS_PRESSURE, 2048},
                                                   {EV_ABS, ABS_TILT_X, -60},
                                                   {EV_ABS, ABS_TILT_Y, 15},
                                                   {EV_KEY, BTN_TOUCH, 1},
                                                   {EV_SYN, SYN_REPORT, 0}}));
    // The tip was already down, so BTN_TOUCH is not written again; only a change of it is.
    EXPECT_EQ(triples(record->writes[2]), (Triples{{EV_ABS, ABS_X, 102},
                                                   {EV_ABS, ABS_Y, 202},
                                                   {EV_ABS, ABS_PRESSURE, 4095},
                                                   {EV_ABS, ABS_TILT_X, 0},
                                                   {EV_ABS, ABS_TILT_Y, 0},
                                                   {EV_SYN, SYN_REPORT, 0}}));
    // The tip is released and the pressure cleared before the tool goes, all in one report, so
    // that no reader sees a pen that is away yet still touching.
    EXPECT_EQ(triples(record->writes[3]), (Triples{{EV_KEY, BTN_TOUCH, 0},
                                                   {EV_ABS, ABS_PRESSURE, 0},
                                                   {EV_KEY, BTN_TOOL_PEN, 0},
                                                   {EV_SYN, SYN_REPORT, 0}}));

    // The bytes are the kernel's input_event records, times left to the kernel.
    input_event first{};
    // Stops the test before the copy below could read past the end of the recorded bytes.
    ASSERT_GE(record->bytes.size(), sizeof first);
    std::memcpy(&first, record->bytes.data(), sizeof first);
    EXPECT_EQ(first.time.tv_sec, 0);
    EXPECT_EQ(first.time.tv_usec, 0);
    EXPECT_EQ(first.type, EV_ABS);
    EXPECT_EQ(first.code, ABS_X);
    EXPECT_EQ(first.value, 100);
    std::size_t total = 0;
    for (const auto& write : record->writes) {
        total += write.size();
    }
    // The batches hold 4, 7, 6 and 4 events, so 21 records in all, with nothing between them.
    EXPECT_EQ(record->bytes.size(), total * sizeof(input_event));
}

TEST(UinputPen, HoveringWritesNoPressureAndLiftsTheTip) {
    auto record = std::make_shared<UinputRecorder::Record>();
    auto pen = UinputPen::create(std::make_unique<UinputRecorder>(record));
    // Puts the tip down first, so that the hovering point after it has a touch to end.
    pen->point(1, 1, 0.7, 0, 0, true);
    pen->point(2, 2, 0.7, 0, 0, false);
    // The given pressure of 0.7 is replaced by 0, because the pen is not touching.
    EXPECT_EQ(triples(record->writes[1]), (Triples{{EV_ABS, ABS_X, 2},
                                                   {EV_ABS, ABS_Y, 2},
                                                   {EV_ABS, ABS_PRESSURE, 0},
                                                   {EV_ABS, ABS_TILT_X, 0},
                                                   {EV_ABS, ABS_TILT_Y, 0},
                                                   {EV_KEY, BTN_TOUCH, 0},
                                                   {EV_SYN, SYN_REPORT, 0}}));
}

TEST(UinputScrollWheel, WritesHighResolutionUnitsAndTheLegacyClicksTheyAddUpTo) {
    auto record = std::make_shared<UinputRecorder::Record>();
    auto wheel = UinputScrollWheel::create(std::make_unique<UinputRecorder>(record));
    ASSERT_NE(wheel, nullptr);
    EXPECT_THAT(record->setup, ::testing::IsSupersetOf({"rel " + std::to_string(REL_WHEEL_HI_RES),
                                                        "rel " + std::to_string(REL_HWHEEL_HI_RES),
                                                        "rel " + std::to_string(REL_WHEEL),
                                                        "rel " + std::to_string(REL_HWHEEL)}));
    // A legacy click is 120 units. The first 90 make none; the next 90 bring the sum to 180, which
    // is one click with 60 left over. Sideways, -250 makes -2 clicks, rounded toward zero. The two
    // directions are summed apart.
    wheel->scroll(90, 0);
    wheel->scroll(90, -250);
    // Nothing to scroll writes nothing, not even an empty report, hence two writes for three
    // calls.
    wheel->scroll(0, 0);
    ASSERT_EQ(record->writes.size(), 2U);
    EXPECT_EQ(triples(record->writes[0]),
              (Triples{{EV_REL, REL_WHEEL_HI_RES, 90}, {EV_SYN, SYN_REPORT, 0}}));
    EXPECT_EQ(triples(record->writes[1]), (Triples{{EV_REL, REL_WHEEL_HI_RES, 90},
                                                   {EV_REL, REL_HWHEEL_HI_RES, -250},
                                                   {EV_REL, REL_WHEEL, 1},
                                                   {EV_REL, REL_HWHEEL, -2},
                                                   {EV_SYN, SYN_REPORT, 0}}));
}

TEST(UinputKernel, MakesAPenWhereTheKernelHasUinput) {
    // Opening the node needs write permission, which many build machines do not give, so the test
    // is skipped there instead of failing.
    if (::access("/dev/uinput", W_OK) != 0) {
        GTEST_SKIP() << "/dev/uinput is not writable here";
    }
    std::string why;
    auto channel = openKernelUinput(&why);
    ASSERT_NE(channel, nullptr) << why;
    auto pen = UinputPen::create(std::move(channel));
    ASSERT_NE(pen, nullptr);
    // Here the result comes from writing to the kernel, whereas the recorder always reports
    // success.
    EXPECT_TRUE(pen->proximity(true, 10, 10));
    EXPECT_TRUE(pen->proximity(false, 10, 10));
}

} // namespace
} // namespace orvane::platform
