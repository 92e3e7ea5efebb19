#pragma once

#include "Orvane/pipeline/EncoderConfiguration.hpp"
#include "Orvane/pipeline/RunningEncoder.hpp"
#include "Orvane/shared/EncodedPacketSink.hpp"
#include "Orvane/shared/VideoMode.hpp"

#include <QCoroTask>
#include <cstdint>
#include <memory>
#include <optional>

namespace orvane {

// How the stream mode negotiation drives the encode side: one encoder generation at a time for
// the virtual display. The encode controller is its one implementation. Main thread only; the
// caller never overlaps a start with another start or a stop.
class ModeEncoding {
public:
    virtual ~ModeEncoding() = default;

    // The generation that runs; none before the first start and after a stop.
    virtual std::optional<RunningEncoder> running() const = 0;
    // Starts a new generation for the display in that configuration, capture included. Returns
    // once it encodes and captures; throws EncodeError otherwise (restartRequired once more
    // than two encoders of this run were abandoned after hangs). Nothing when one runs.
    virtual QCoro::Task<void> start(std::uint32_t displayID, EncoderConfiguration configuration,
                                    std::shared_ptr<EncodedPacketSink> sink) = 0;
    // Tears the running generation down and waits for it (an abandoned teardown included);
    // afterwards `running` is none. Never throws.
    virtual QCoro::Task<void> stop() = 0;
    // The running generation's planned mode, and the sink's rate controllers reset to it; none
    // goes back to 60 frames per second and 12,000,000 bit/s.
    virtual void applyPlannedMode(std::optional<VideoMode> mode) = 0;
};

} // namespace orvane
