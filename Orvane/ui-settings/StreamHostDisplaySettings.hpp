#pragma once

// The stream host's display-settings factory: the controller and its arrangement panel over the
// host's mode reconciler and choices store, with the two hooks that keep it current.

#include "Orvane/host/StreamHost.hpp"
#include "Orvane/shared/MacScreen.hpp"
#include "Orvane/ui-settings/DisplaySettingsController.hpp"
#include "Platform/displays/DisplayServices.hpp"

#include <memory>

namespace orvane {

// None when the host has no choices store. Otherwise the controller over the host's reconciler,
// its store, `reader` and `sleep` (absent: the runtime's sleep on the continuous clock), and two
// hooks that hold it weakly: the reconciler's connected display changed (completes an awaited
// re-admission, then reloads; a hook installed before keeps running first) and an outside edit
// of the streamed display (drops the arrangement's undo offer, then reloads). Main thread only.
std::shared_ptr<DisplaySettingsController>
makeDisplaySettingsController(StreamHost& host,
                              std::shared_ptr<const ScreenArrangementReading> reader,
                              DisplaySettingsController::Sleep sleep = {});

// The production form: the screens read over `displays`, and a reload on every screen-parameters
// notice of `displays` (held weakly; `displays` must outlive the program's controller).
std::shared_ptr<DisplaySettingsController>
makeDisplaySettingsController(StreamHost& host, platform::DisplayServices& displays,
                              DisplaySettingsController::Sleep sleep = {});

} // namespace orvane
