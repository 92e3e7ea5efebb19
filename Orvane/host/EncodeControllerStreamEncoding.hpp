#pragma once

// The encode controller as the stream host's encoder: each call goes to the controller; the
// client and the event handlers land in its public fields.

#include "Orvane/host/StreamEncoding.hpp"
#include "Orvane/pipeline/EncodeController.hpp"

#include <memory>

namespace orvane {

class EncodeControllerStreamEncoding final : public StreamEncoding {
public:
    explicit EncodeControllerStreamEncoding(std::shared_ptr<EncodeController> controller);

    const std::shared_ptr<EncodeController>& controller() const { return controller_; }

    std::optional<RunningEncoder> running() const override;
    QCoro::Task<void> start(std::uint32_t displayID, EncoderConfiguration configuration,
                            std::shared_ptr<EncodedPacketSink> sink) override;
    QCoro::Task<void> stop() override;
    void applyPlannedMode(std::optional<VideoMode> mode) override;

    void setEncodeMode(EncodeMode mode, double pinnedBitrateMbps) override;
    TunableEncoder* runningEncoder() override;

    bool hasEncoder() const override;
    std::uint64_t abandonedEncoders() const override;
    void setCurrentClient(std::optional<TuningProfile> profile, bool requestsKeyframes) override;
    void setEventHandlers(FailureHandler onFailure, HangHandler onHang) override;

private:
    const std::shared_ptr<EncodeController> controller_;
};

} // namespace orvane
