#pragma once

#include "Orvane/pipeline/CapturedFrame.hpp"

namespace orvane {

// Where capture hands each complete frame: in the running system the encoder, which keeps the
// latest frame and encodes at its own pace. Called on the capture queue, one frame at a time in
// delivery order; it must return quickly.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    virtual void submit(CapturedFrame frame) = 0;
};

} // namespace orvane
