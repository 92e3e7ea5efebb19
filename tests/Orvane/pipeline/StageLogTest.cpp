/*
 * Checks how StageLog counts sessions when it is stopped without ever starting, and how
 * StageLogFile gives up its descriptor.
 */
#include "Orvane/pipeline/StageLog.hpp"

#include "Platform/runtime/VirtualRuntime.hpp"
#include "Platform/system/Log.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace orvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(StageLogTest, StopCountsTheSessionsAndWritesNothing) {
    platform::LogCapture log;
    platform::VirtualRuntime runtime;
    // With both pointers null the log has nothing to write to, yet stop still has to count.
    StageLog stageLog(runtime, nullptr, nullptr);
    EXPECT_EQ(stageLog.writeQueue()->label(), "com.orvane.mac.stagelog");
    EXPECT_EQ(stageLog.writeQueue()->qualityOfService(), platform::QualityOfService::utility);
    EXPECT_EQ(stageLog.session(), 0);
    stageLog.stop();
    stageLog.stop();
    // Lets work that stop may have queued run first, so the checks below see the final state.
    runtime.runUntilIdle();
    EXPECT_EQ(stageLog.session(), 2);
    EXPECT_EQ(stageLog.startedAt(), 0);
    EXPECT_THAT(log.messages("StageLog"), IsEmpty());
}

TEST(StageLogTest, AFileIsClosedOnceAndAFailedCloseIsLogged) {
    platform::LogCapture log;
    const int descriptor = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    StageLogFile file(descriptor);
    file.close();
    EXPECT_FALSE(file.isOpen());
    // Asks the system itself: fcntl fails once the descriptor is really closed, whatever isOpen
    // says.
    EXPECT_EQ(::fcntl(descriptor, F_GETFD), -1);
    file.close();
    EXPECT_THAT(log.messages("StageLog"), IsEmpty());

    // A descriptor that is no longer open cannot be closed.
    StageLogFile stale(descriptor);
    stale.close();
    EXPECT_FALSE(stale.isOpen());
    EXPECT_THAT(log.messages("StageLog"),
                ElementsAre("stage log: close failed: Bad file descriptor"));
}

} // namespace
} // namespace orvane
