// How busy other processes kept the machine while the encoders were measured: the measuring
// process's own time and its host's are not theirs.

#include "Platform/video/EncodingMachine.hpp"

#include <ctime>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

namespace orvane::platform {
namespace {

TEST(EncodingMachine, NeitherTheMeasurementNorItsHostCountsAsOthers) {
    // Four processors for one second at 100 ticks a second: 300 of 400 ticks busy, 1 s of them
    // the measurement's own and 1.5 s its host's, which encodes a stream meanwhile.
    ProcessorSample before{
        .busyTicks = 1000, .allTicks = 10'000, .ownSeconds = 2.0, .hostSeconds = 5.0};
    ProcessorSample after{
        .busyTicks = 1300, .allTicks = 10'400, .ownSeconds = 3.0, .hostSeconds = 6.5};
    EXPECT_DOUBLE_EQ(othersShare(before, after, 100), 0.5 / 4);
    before.hostSeconds = after.hostSeconds = 0;
    EXPECT_DOUBLE_EQ(othersShare(before, after, 100), 2.0 / 4);
}

TEST(EncodingMachine, AHostsProcessorTimeIsReadFromTheSystem) {
    const double before = processSeconds(::getpid());
    // Spend a quarter of a second of processor time.
    timespec start{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
    for (timespec now = start;
         (now.tv_sec - start.tv_sec) * 1'000'000'000L + (now.tv_nsec - start.tv_nsec) <
         250'000'000L;) {
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    }
    EXPECT_GE(processSeconds(::getpid()) - before, 0.2);
    EXPECT_GT(sampleProcessors(::getpid()).hostSeconds, 0);
    EXPECT_EQ(processSeconds(0), 0);
    EXPECT_EQ(processSeconds(-1), 0);
}

} // namespace
} // namespace orvane::platform
