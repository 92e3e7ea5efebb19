/*
 * Builds the display-settings controller for a stream host and connects it to the events that make
 * its contents stale. The overload taking displays creates a screen reader, delegates to the
 * overload taking a reader, then adds an observer of its own. The callbacks capture the controller
 * weakly, so none of them keeps it alive and an event after its release does nothing to it.
 */
#include "Orvane/ui-settings/StreamHostDisplaySettings.hpp"

#include "Orvane/display/MacScreenReader.hpp"

#include <utility>

namespace orvane {

std::shared_ptr<DisplaySettingsController>
makeDisplaySettingsController(StreamHost& host,
                              std::shared_ptr<const ScreenArrangementReading> reader,
                              DisplaySettingsController::Sleep sleep) {
    if (!host.choicesStore()) {
        return nullptr;
    }
    platform::Runtime& runtime = host.runtime();
    if (!sleep) {
        // The lambda keeps a reference to the runtime, so the runtime has to outlive every call of
        // this sleep.
        sleep = [&runtime](platform::Duration duration, platform::CancellationToken token) {
            return runtime.sleep(duration, platform::Clock::continuous, token);
        };
    }
    const std::shared_ptr<StreamModeReconciler>& reconciler = host.modeReconciler();
    auto controller = DisplaySettingsController::make({
        .runtime = runtime,
        .host = reconciler,
        .store = host.choicesStore(),
        .sleep = std::move(sleep),
        .reader = std::move(reader),
    });

    const std::weak_ptr<DisplaySettingsController> weak = controller;
    // The earlier callback is moved into the capture before the assignment replaces it, so a
    // second controller on the same host chains onto the first instead of displacing it.
    reconciler->onConnectedDisplayChanged =
        [weak, before = std::move(reconciler->onConnectedDisplayChanged)] {
            if (before) {
                before();
            }
            if (auto live = weak.lock()) {
                live->connectedDisplayChanged();
            }
        };
    host.setOnOutsideEdit([weak](const std::string&) {
        if (auto live = weak.lock()) {
            live->outsideEdit();
        }
    });
    return controller;
}

std::shared_ptr<DisplaySettingsController>
makeDisplaySettingsController(StreamHost& host, platform::DisplayServices& displays,
                              DisplaySettingsController::Sleep sleep) {
    auto controller = makeDisplaySettingsController(
        host, std::make_shared<MacScreenReader>(displays), std::move(sleep));
    if (controller) {
        const std::weak_ptr<DisplaySettingsController> weak = controller;
        displays.addScreenParametersObserver([weak] {
            if (auto live = weak.lock()) {
                live->reload();
            }
        });
    }
    return controller;
}

} // namespace orvane
