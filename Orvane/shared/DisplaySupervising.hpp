#pragma once

#include "Orvane/shared/OutsideEditRecording.hpp"

#include <QCoroTask>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace orvane {

// Supervision of the streamed display while a session is live (switching a mirror back,
// stopping or restarting the pipeline when the display changes outside the host). The display
// reconfiguration coordinator is its implementation. Main thread only.
class DisplaySupervising {
public:
    // Restarts the video pipeline on the current display; true when it runs again.
    using RestartPipeline = std::function<QCoro::Task<bool>()>;
    // Stops the stream's pipeline, leaving the display in place.
    using StopPipeline = std::function<QCoro::Task<void>()>;

    virtual ~DisplaySupervising() = default;

    virtual void start(std::uint32_t displayID) = 0;
    virtual void stop() = 0;
    // The stream host's handlers; installed once, each holding the host weakly.
    virtual void setPipelineControls(RestartPipeline restartPipeline,
                                     StopPipeline stopPipeline) = 0;
    // Where edits made to the display outside the host are recorded; absent records none.
    virtual void setOutsideEdits(std::optional<OutsideEditRecording> recording) = 0;
    // Called after the streamed display was edited outside the host, with the device id of the
    // tablet it belongs to; the display-settings window reloads on it. Ignored by supervision
    // that does not watch for such edits.
    using OnOutsideEdit = std::function<void(const std::string& deviceID)>;
    virtual void setOnOutsideEdit(OnOutsideEdit onOutsideEdit) { (void)onOutsideEdit; }
};

} // namespace orvane
