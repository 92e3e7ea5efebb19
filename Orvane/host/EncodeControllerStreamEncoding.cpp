/*
 * Lets the stream host drive an encode controller through the StreamEncoding interface. Most calls
 * are forwarded unchanged, while the client's data and the event handlers are written into the
 * controller's fields. The two waiting calls hold the controller themselves, and the rest rely on
 * this object's shared pointer.
 */
#include "Orvane/host/EncodeControllerStreamEncoding.hpp"

#include <utility>

namespace orvane {

EncodeControllerStreamEncoding::EncodeControllerStreamEncoding(
    std::shared_ptr<EncodeController> controller)
    : controller_(std::move(controller)) {}

std::optional<RunningEncoder> EncodeControllerStreamEncoding::running() const {
    return controller_->running();
}

QCoro::Task<void> EncodeControllerStreamEncoding::start(std::uint32_t displayID,
                                                        EncoderConfiguration configuration,
                                                        std::shared_ptr<EncodedPacketSink> sink) {
    // Held across the wait, so the controller outlives its own start.
    const auto controller = controller_;
    co_await controller->start(displayID, std::move(configuration), std::move(sink));
}

QCoro::Task<void> EncodeControllerStreamEncoding::stop() {
    // The coroutine's own copy keeps the controller alive if this object is destroyed while the
    // stop is suspended.
    const auto controller = controller_;
    co_await controller->stop();
}

void EncodeControllerStreamEncoding::applyPlannedMode(std::optional<VideoMode> mode) {
    controller_->applyPlannedMode(std::move(mode));
}

void EncodeControllerStreamEncoding::setEncodeMode(EncodeMode mode, double pinnedBitrateMbps) {
    controller_->setEncodeMode(mode, pinnedBitrateMbps);
}

TunableEncoder* EncodeControllerStreamEncoding::runningEncoder() {
    return controller_->runningEncoder();
}

bool EncodeControllerStreamEncoding::hasEncoder() const {
    return controller_->encoder() != nullptr;
}

std::uint64_t EncodeControllerStreamEncoding::abandonedEncoders() const {
    // A running count, not a yes or no: the host's state model compares it with a threshold to
    // decide whether to offer a restart.
    return controller_->hangBudget()->abandoned();
}

void EncodeControllerStreamEncoding::setCurrentClient(std::optional<TuningProfile> profile,
                                                      bool requestsKeyframes) {
    // Both fields are replaced together, so an absent profile clears the previous client's one
    // instead of leaving it in force.
    controller_->currentClientProfile = profile;
    controller_->currentClientRequestsKeyframes = requestsKeyframes;
}

void EncodeControllerStreamEncoding::setEventHandlers(FailureHandler onFailure,
                                                      HangHandler onHang) {
    // The wrapper makes onEncoderFailure callable even when no handler was given; the event is
    // then dropped. onEncoderHang receives its handler as it is, so an empty one leaves that field
    // empty.
    controller_->onEncoderFailure = [onFailure = std::move(onFailure)](std::uint64_t generation,
                                                                       const std::string& reason) {
        if (onFailure) {
            onFailure(generation, reason);
        }
    };
    controller_->onEncoderHang = std::move(onHang);
}

} // namespace orvane
