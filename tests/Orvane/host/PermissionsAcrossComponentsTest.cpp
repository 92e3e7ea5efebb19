// The two permission records as the composition root hands them out: one platform setting
// reaches the host state, the capture controller and the input injector alike.

#include "Orvane/host/SystemPermissions.hpp"
#include "Orvane/input/InputInjector.hpp"
#include "Orvane/pipeline/CaptureController.hpp"
#include "Platform/capture/SimulatedCaptureSystem.hpp"
#include "Platform/displays/SimulatedDisplayServer.hpp"
#include "Platform/events/SimulatedEventPoster.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"
#include "Platform/system/Log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvane {
namespace {

// Takes the frames that start() needs a sink for and drops them; these tests look only at whether
// capture runs.
class NoFrames final : public FrameSink {
public:
    void submit(CapturedFrame) override {}
};

class PermissionsAcrossComponents : public ::testing::Test {
protected:
    // Starts capture and returns the CaptureError it threw, or nullopt if none was caught. The
    // task refers to locals of this function, so runUntilIdle() has to bring it to its end before
    // the return.
    std::optional<CaptureError> startCapture(platform::DisplayID display) {
        std::optional<CaptureError> failure;
        runtime.startTask([&](platform::CancellationToken) -> QCoro::Task<void> {
            try {
                co_await capture->start(display, 1280, 800, std::make_shared<NoFrames>());
            } catch (const CaptureError& error) {
                failure = error;
            }
        });
        runtime.runUntilIdle();
        return failure;
    }

    platform::LogCapture log;
    platform::VirtualRuntime runtime;
    // One record shared by the capture controller and the injector. A test flips a field here,
    // after both were built, and each has to see the new value.
    std::shared_ptr<platform::SimulatedPrivacyPermissions> permissions =
        std::make_shared<platform::SimulatedPrivacyPermissions>();
    platform::SimulatedDisplayServer displays{
        runtime, {platform::SimulatedDisplayServer::defaultBuiltinScreen()}};
    platform::SimulatedCaptureSystem captureSystem{runtime, displays};
    // Members are built in the order of their declaration, so the runtime, displays, capture
    // system and permissions must stay above what is made from them.
    std::shared_ptr<CaptureController> capture = CaptureController::make(
        runtime, displays, captureSystem, systemScreenRecordingAuthorization(permissions));
    std::shared_ptr<platform::SimulatedEventPoster> poster =
        std::make_shared<platform::SimulatedEventPoster>(runtime);
    std::shared_ptr<InputInjector> injector = InputInjector::make(
        runtime, poster, systemAccessibilityAuthorization(permissions), [](std::uint32_t) {
            return InputInjector::DisplayRect{1512, 0, 1280, 800};
        });
};

TEST_F(PermissionsAcrossComponents, RefusedScreenRecordingStopsCaptureWithItsPermissionError) {
    permissions->screenRecording = false;
    const auto display = displays.mainDisplay();
    EXPECT_EQ(startCapture(display), CaptureError::permissionDenied());
    EXPECT_FALSE(capture->isCapturing());

    // The same controller is started again: a refusal must neither stick nor leave it capturing.
    permissions->screenRecording = true;
    EXPECT_EQ(startCapture(display), std::nullopt);
    EXPECT_TRUE(capture->isCapturing());
    // Ends the running capture before the fixture takes its parts down.
    runtime.startTask(
        [this](platform::CancellationToken) -> QCoro::Task<void> { co_await capture->stop(); });
    runtime.runUntilIdle();
}

TEST_F(PermissionsAcrossComponents, InputIsDroppedUntilAccessibilityIsGrantedWithoutANewSession) {
    injector->setActiveDisplayID(1);
    transport::InputEvent move;
    move.kind = transport::rawValue(transport::InputKind::pointerMove);
    move.x = 32768;
    move.y = 32768;

    permissions->accessibility = false;
    injector->inject(move);
    runtime.runUntilIdle();
    // The event is dropped, not held back: after the grant the journal has one entry, where a
    // queued first move would make it two.
    EXPECT_TRUE(poster->journal().empty());

    permissions->accessibility = true;
    injector->inject(move);
    runtime.runUntilIdle();
    EXPECT_EQ(poster->journal().size(), 1u);
}

} // namespace
} // namespace orvane
