#pragma once

#include "Orvane/pipeline/FrameSink.hpp"
#include "Platform/capture/CaptureStream.hpp"
#include "Platform/runtime/Runtime.hpp"

#include <functional>
#include <memory>

namespace orvane {

// The capture stream's output and delegate: keeps the complete screen frames of the samples it
// receives and hands each to the frame sink, on the capture queue; reports a stream the system
// stopped. Keeps no shared state, so it needs no lock.
class StreamOutput final : public platform::CaptureStreamOutput,
                           public platform::CaptureStreamDelegate {
public:
    using StopCallback = std::function<void(const platform::CaptureStreamError&)>;

    StreamOutput(platform::Runtime& runtime, std::shared_ptr<FrameSink> sink, StopCallback onStop);

    // Capture queue. A sample that is not a valid, complete screen frame with a picture is
    // dropped without a word.
    void didOutputSample(const platform::CaptureSample& sample,
                         platform::CaptureOutputType type) override;
    // Any thread.
    void didStopWithError(const platform::CaptureStreamError& error) override;

private:
    platform::Runtime& runtime_;
    std::shared_ptr<FrameSink> sink_;
    StopCallback onStop_;
};

} // namespace orvane
