/*
 * Adapts the coordinator to the interface through which the stream host supervises the display.
 * Calls go straight through, and nothing is kept here but the shared pointer, so all state lives
 * in the coordinator.
 */
#pragma once

#include "Orvane/display/DisplayReconfigurationCoordinator.hpp"
#include "Orvane/shared/DisplaySupervising.hpp"

#include <memory>
#include <utility>

namespace orvane {

// The stream host's supervision over the display reconfiguration coordinator. Main thread only.
class CoordinatorSupervision final : public DisplaySupervising {
public:
    // The coordinator must not be null, since the calls below use it without a test. Ownership is
    // shared: it lives at least as long as this object.
    explicit CoordinatorSupervision(std::shared_ptr<DisplayReconfigurationCoordinator> coordinator)
        : coordinator_(std::move(coordinator)) {}

    void start(std::uint32_t displayID) override { coordinator_->start(displayID); }
    void stop() override { coordinator_->stop(); }
    void setPipelineControls(RestartPipeline restartPipeline, StopPipeline stopPipeline) override {
        // One interface call becomes two setter calls, so the coordinator briefly holds the new
        // restart control beside its former stop control.
        coordinator_->setRestartPipeline(std::move(restartPipeline));
        coordinator_->setStopPipeline(std::move(stopPipeline));
    }
    void setOutsideEdits(std::optional<OutsideEditRecording> recording) override {
        coordinator_->setOutsideEdits(std::move(recording));
    }
    void setOnOutsideEdit(OnOutsideEdit onOutsideEdit) override {
        coordinator_->setOnOutsideEdit(std::move(onOutsideEdit));
    }

    const std::shared_ptr<DisplayReconfigurationCoordinator>& coordinator() const {
        return coordinator_;
    }

private:
    std::shared_ptr<DisplayReconfigurationCoordinator> coordinator_;
};

} // namespace orvane
