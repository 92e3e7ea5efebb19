// The encode controller behind the stream host's encoder seam: what the host writes lands in the
// controller, and the controller's reports and counts reach the host.

#include "Orvane/host/EncodeControllerStreamEncoding.hpp"

#include "Platform/capture/SimulatedCaptureSystem.hpp"
#include "Platform/displays/SimulatedDisplayServer.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"

#include <gtest/gtest.h>
#include <utility>
#include <vector>

namespace orvane {
namespace {

class EncodeControllerStreamEncodingTest : public ::testing::Test {
protected:
    platform::VirtualRuntime runtime;
    platform::SimulatedDisplayServer displays{
        runtime, {platform::SimulatedDisplayServer::defaultBuiltinScreen()}};
    platform::SimulatedCaptureSystem capture{runtime, displays};
    std::shared_ptr<EncodeController> controller = EncodeController::make(
        runtime, displays,
        CaptureController::make(runtime, displays, capture, {[] { return true; }, [] {}}));
    EncodeControllerStreamEncoding encoding{controller};
};

TEST_F(EncodeControllerStreamEncodingTest, TheControllersReportsReachTheInstalledHandlers) {
    std::vector<std::pair<std::uint64_t, std::string>> failures;
    std::vector<std::uint64_t> hangs;
    encoding.setEventHandlers(
        [&failures](std::uint64_t generation, std::string reason) {
            failures.emplace_back(generation, std::move(reason));
        },
        [&hangs](std::uint64_t generation) { hangs.push_back(generation); });

    ASSERT_TRUE(controller->onEncoderFailure);
    ASSERT_TRUE(controller->onEncoderHang);
    controller->onEncoderFailure(3, "the level did not hold");
    controller->onEncoderHang(4);
    EXPECT_EQ(failures,
              (std::vector<std::pair<std::uint64_t, std::string>>{{3, "the level did not hold"}}));
    EXPECT_EQ(hangs, std::vector<std::uint64_t>{4});
}

TEST_F(EncodeControllerStreamEncodingTest, TheClientAndTheHangCountAreTheControllers) {
    encoding.setCurrentClient(TuningProfile::cable, true);
    EXPECT_EQ(controller->currentClientProfile, TuningProfile::cable);
    EXPECT_TRUE(controller->currentClientRequestsKeyframes);
    encoding.setCurrentClient(std::nullopt, false);
    EXPECT_EQ(controller->currentClientProfile, std::nullopt);
    EXPECT_FALSE(controller->currentClientRequestsKeyframes);

    EXPECT_FALSE(encoding.hasEncoder());
    EXPECT_EQ(encoding.runningEncoder(), nullptr);
    controller->hangBudget()->recordAbandoned();
    controller->hangBudget()->recordAbandoned();
    EXPECT_EQ(encoding.abandonedEncoders(), 2u);
}

} // namespace
} // namespace orvane
