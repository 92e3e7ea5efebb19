#pragma once

// A host state model without a streaming pipeline behind it, for views: a scripted stream host,
// permissions and update ownership the caller sets, and a recorded relaunch, on virtual time.

#include "Orvane/host/HostStateModel.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"
#include "Platform/system/MemoryUserDefaults.hpp"

#include <memory>
#include <optional>
#include <string>

namespace orvane::testsupport {

class ScriptedStreamHost final : public HostStateStreamHost {
public:
    HostServingState servingState() const override { return state; }
    bool hasEncoder() const override { return encoder; }
    std::uint64_t abandonedEncoders() const override { return abandoned; }
    QCoro::Task<void> start(VideoCodec codec) override;
    QCoro::Task<void> stop(StreamStopReason reason) override;

    HostServingState state = HostServingState::idle;
    bool encoder = false;
    std::uint64_t abandoned = 0;
    std::optional<std::string> startError;
};

struct HostStateRig {
    HostStateRig();
    ~HostStateRig();

    // Refreshes the model after the fields below changed.
    void refresh() { model->refresh(); }
    // A start that fails with `message`: the host's error message.
    void failStart(const std::string& message);
    // Three hung encoders: the hang message, and the restart offer unless an update owns it.
    void hangEncoders();

    platform::VirtualRuntime runtime;
    ScriptedStreamHost host;
    platform::MemoryUserDefaults defaults;
    bool screenRecordingGranted = true;
    bool accessibilityGranted = true;
    bool updateOwnsRestart = false;
    bool helperStarts = true;
    int screenRecordingRequests = 0;
    int accessibilityRequests = 0;
    int helperLaunches = 0;
    int quitsForRelaunch = 0;
    std::string language = "en";
    std::shared_ptr<HostStateModel> model;
};

} // namespace orvane::testsupport
