#include "Orvane/host/CoordinatorSupervision.hpp"

#include "Platform/displays/SimulatedDisplayServer.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(CoordinatorSupervision, StartsAndStopsTheCoordinatorsSupervisionOfTheDisplay) {
    platform::VirtualRuntime runtime;
    platform::SimulatedDisplayServer displays{
        runtime, {platform::SimulatedDisplayServer::defaultBuiltinScreen()}};
    auto coordinator = DisplayReconfigurationCoordinator::make(
        runtime, displays, DisplayReconfigurationCoordinator::systemReadDisplay(displays),
        DisplayReconfigurationCoordinator::systemIsActive(displays));
    CoordinatorSupervision supervision(coordinator);
    const std::uint32_t display = displays.mainDisplay();

    supervision.start(display);
    EXPECT_EQ(coordinator->supervisedDisplay(), display);
    supervision.stop();
    EXPECT_EQ(coordinator->supervisedDisplay(), std::nullopt);
    runtime.runUntilIdle();
}

} // namespace
} // namespace orvane
