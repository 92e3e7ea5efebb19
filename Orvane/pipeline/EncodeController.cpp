/*
 * Runs one encoder generation at a time between a display, its capture and a packet sink. A start
 * sizes the encoder from the display mode, ties the network sink's callbacks to it, starts the
 * encoder and then the capture that feeds it, and publishes the running state only when both are
 * up. A stop shuts off the packets, then the capture, then the encoder, and leaves the teardown in
 * a field on which the next start waits. Encoder callbacks carry their generation number and are
 * posted to the main queue before they touch the controller.
 */
#include "Orvane/pipeline/EncodeController.hpp"

#include "Orvane/pipeline/CaptureError.hpp"
#include "Orvane/pipeline/NetworkPacketSink.hpp"

#include <cmath>
#include <exception>
#include <utility>

namespace orvane {

// The running generation as the tuning drives it.
class EncodeController::Tunable final : public TunableEncoder {
public:
    explicit Tunable(std::shared_ptr<H264Encoder> encoder)
        : encoder_(std::move(encoder)) {}
    void setAdaptiveEnabled(bool enabled) override { encoder_->setAdaptiveEnabled(enabled); }
    void setFixedRate(std::int64_t bitsPerSecond, int framesPerSecond) override {
        encoder_->setFixedRate(bitsPerSecond, framesPerSecond);
    }
    void setKeyframeCadence(KeyframeCadence cadence) override {
        encoder_->setKeyframeCadence(cadence);
    }

private:
    // Shares ownership, so stop has to drop tunable_ along with encoder_; otherwise the retired
    // encoder would be kept alive from here.
    std::shared_ptr<H264Encoder> encoder_;
};

// Shared ownership is required: start and stop call shared_from_this, and the encoder callbacks
// rely on weak_from_this.
std::shared_ptr<EncodeController>
EncodeController::make(platform::Runtime& runtime, platform::DisplayServices& displays,
                       std::shared_ptr<CaptureController> captureController, Options options) {
    return std::make_shared<EncodeController>(Passkey{}, runtime, displays,
                                              std::move(captureController), std::move(options));
}

EncodeController::EncodeController(Passkey, platform::Runtime& runtime,
                                   platform::DisplayServices& displays,
                                   std::shared_ptr<CaptureController> captureController,
                                   Options options)
    : runtime_(runtime)
    , displays_(displays)
    , captureController_(std::move(captureController))
    , options_(std::move(options))
    , watchdogQueue_(std::make_shared<EncoderWatchdogQueue>(runtime)) {}

EncodeController::~EncodeController() {
    // A generation may outlive the controller; its watchdog must not outlive the runtime.
    watchdogQueue_->stopAll();
}

// Applies the same minimum as capture does, so a display that has not settled is refused before an
// encoder is built for it. At 640×399 this throws; at 640×400 it returns the size.
PixelSize EncodeController::encodeSizeOf(std::uint32_t displayID) const {
    const auto mode = displays_.currentMode(displayID);
    if (!mode) {
        throw EncodeError::noDisplayToCapture();
    }
    const PixelSize size{mode->pixelWidth, mode->pixelHeight};
    if (size.width < CaptureController::minimumWidth ||
        size.height < CaptureController::minimumHeight) {
        // Capture's own text about a display that has not settled yet.
        throw EncodeError::captureFailed(CaptureError::displayNotReady(size).description());
    }
    return size;
}

EncoderInstance EncodeController::instanceFor(std::uint64_t generation,
                                              const EncoderConfiguration& configuration) {
    EncoderInstance instance;
    instance.generation = generation;
    if (const VideoMode* mode = configuration.plannedMode()) {
        instance.plannedMode = *mode;
    }
    // Both arrive on the encoder's threads and go on from the main queue.
    instance.onPlannedModeFailure = [weak = weak_from_this(), generation,
                                     &runtime = runtime_](const std::string& reason) {
        // The weak pointer is locked only inside the posted task. Locked on the encoder's thread,
        // it could become the last owner and run the controller's destructor there.
        runtime.post([weak, generation, reason] {
            if (auto self = weak.lock()) {
                self->planFailed(generation, reason);
            }
        });
    };
    instance.sessionFactory = options_.sessionFactory;
    if (options_.capabilities) {
        instance.capabilities = options_.capabilities->capabilities();
    }
    instance.hangLimits = options_.hangLimits;
    // Each generation gets the same budget, so hangs add up across restarts of the encoder until
    // start refuses to make another.
    instance.hangBudget = hangBudget_;
    instance.onHang = [weak = weak_from_this(), generation,
                       &runtime = runtime_](EncoderHangReport) {
        runtime.post([weak, generation] {
            if (auto self = weak.lock()) {
                self->hung(generation);
            }
        });
    };
    return instance;
}

void EncodeController::planFailed(std::uint64_t generation, const std::string& reason) {
    // Not checked against the running generation: the negotiation knows which one it asked for.
    if (onEncoderFailure) {
        onEncoderFailure(generation, reason);
    }
}

void EncodeController::hung(std::uint64_t generation) {
    // A replaced generation's hang must not stop the video of the one running now.
    if (!running_ || running_->generation != generation) {
        return;
    }
    // The sink is cut off before the handler runs, so the handler can count on this generation no
    // longer being accepted. The encoder and running_ are left as they are; clearing them is the
    // work of stop. The pointer is null when the sink was not a network sink or is already gone.
    if (auto sink = packetSink_.lock()) {
        sink->acceptGeneration(std::nullopt);
    }
    if (onEncoderHang) {
        onEncoderHang(generation);
    }
}

QCoro::Task<void> EncodeController::start(std::uint32_t displayID,
                                          EncoderConfiguration configuration,
                                          std::shared_ptr<EncodedPacketSink> sink) {
    runtime_.assertMainThread("EncodeController::start");
    // Keeps the controller alive across the waits below, even if the caller lets go of it
    // meanwhile.
    const auto self = shared_from_this();
    // With an encoder running, the new display, configuration and sink are all ignored; changing
    // them takes a stop first.
    if (encoder_) {
        co_return;
    }
    if (retiring_) {
        // The last generation's session must be gone before a new one is made.
        const auto retiring = *retiring_;
        // Waits on a local copy, which stays valid even if retiring_ is assigned again meanwhile.
        co_await retiring.value();
    }
    // Checked after the wait, so that a hang during the last teardown is counted too.
    if (hangBudget_->requiresRestart()) {
        throw EncodeError::restartRequired();
    }
    const PixelSize displaySize = encodeSizeOf(displayID);
    // Numbers only go up and are not reused, even when the start fails further down. Late
    // callbacks can therefore be told apart by number alone.
    const std::uint64_t generation = ++lastGeneration_;

    auto encoder = H264Encoder::make(runtime_, displaySize, sink, configuration.codec(),
                                     instanceFor(generation, configuration), watchdogQueue_,
                                     options_.makePacerQueue ? options_.makePacerQueue() : nullptr);

    // Null for any other kind of sink. Such a sink gets no adaptation or viewer callbacks and
    // counts as watched throughout.
    auto networkSink = std::dynamic_pointer_cast<NetworkPacketSink>(sink);
    if (networkSink) {
        // The encoder was given this sink, so a strong pointer in the sink's callbacks could tie
        // the two into a cycle. Once the encoder is gone the callbacks do nothing.
        const std::weak_ptr<H264Encoder> weakEncoder = encoder;
        networkSink->setForceKeyframe([weakEncoder] {
            if (auto target = weakEncoder.lock()) {
                target->requestKeyframe();
            }
        });
        networkSink->setOnAdaptation([weakEncoder](AdaptationTarget target) {
            if (auto adapting = weakEncoder.lock()) {
                adapting->adaptRate(target.bitrate, target.framesPerSecond);
            }
        });
        networkSink->setOnNewLink([weakEncoder](AdaptationTarget target) {
            if (auto starting = weakEncoder.lock()) {
                starting->startNewLink(target.bitrate, target.framesPerSecond);
            }
        });
        // While no tablet takes the video, nothing is captured or encoded; the attach that
        // opens it asks for the keyframe it starts with.
        networkSink->setOnViewerChange(
            [weakEncoder, weakCapture = std::weak_ptr(captureController_)](bool watched) {
                if (auto watching = weakEncoder.lock()) {
                    watching->setWatched(watched);
                }
                if (auto capture = weakCapture.lock()) {
                    capture->setPaused(!watched);
                }
            });
    }
    // Passed on before anything starts, so that without a viewer both the encoder and the capture
    // come up idle.
    const bool watched = !networkSink || networkSink->hasViewer();
    encoder->setWatched(watched);
    captureController_->setPaused(!watched);
    packetSink_ = networkSink;
    if (networkSink) {
        // The sink has to accept the new generation before the encoder starts, or its first
        // packets could be turned away.
        networkSink->acceptGeneration(generation);
        const VideoMode* mode = configuration.plannedMode();
        // Comes before currentTarget is read, so that the starting rate is worked out for this
        // configuration and not for the previous one. Without a planned mode the unplanned rate
        // and frame rate stand in.
        networkSink->resetAdaptation(mode ? mode->averageBitrateCeiling : unplannedBitrate,
                                     mode ? mode->frameRate : unplannedFrameRate);
        // A generation that replaces one on a slow link starts at what the link carries.
        const AdaptationTarget target = networkSink->currentTarget();
        encoder->startAt(target.bitrate, target.framesPerSecond);
    }

    // A failed start is passed on as it is; the encoder goes with this frame.
    const PixelSize encoded = co_await encoder->start();
    log_.notice("display %{public}u mode %{public}s px; capture and encode at %{public}s px",
                displayID, displaySize.description(), encoded.description());

    // The failure is held and thrown after the handlers, so the encoder is retired in one place
    // whichever exception came.
    std::optional<EncodeError> captureFailure;
    try {
        // Capture is given the size the encoder settled on, which may differ from the display's,
        // so that frames arrive at the size that is encoded. The encoder itself is the frame sink.
        co_await captureController_->start(displayID, encoded.width, encoded.height, encoder);
    } catch (const CaptureError& error) {
        // A missing display keeps its own case, so callers can still tell it apart; other capture
        // errors are reduced to their text.
        captureFailure = error.errorCase() == CaptureError::Case::noDisplayToCapture
                             ? EncodeError::noDisplayToCapture()
                             : EncodeError::captureFailed(error.description());
    } catch (const std::exception& error) {
        captureFailure = EncodeError::captureFailed(error.what());
    }
    if (captureFailure) {
        // The teardown is not awaited, so the caller hears of the failure at once. The next start
        // does the waiting through retiring_.
        retiring_ = encoder->retire();
        throw *captureFailure;
    }
    // The encoder may have hung while capture was starting. running_ was still empty then, so
    // hung() ignored the report, and this check is what catches it. Capture is already running by
    // now and has to be stopped before the encoder is retired.
    if (encoder->abandoned()) {
        co_await captureController_->stop();
        retiring_ = encoder->retire();
        throw EncodeError::encoderHung();
    }

    // Published only now: after a failed start encoder_ is still empty, so stop returns at once
    // and a new start is not taken for a repeat.
    encoder_ = encoder;
    tunable_ = std::make_unique<Tunable>(encoder);
    // If the encoder names no setup, the configured codec in low-latency mode is recorded instead.
    running_ = RunningEncoder{generation, configuration,
                              encoder->setup().value_or(EncoderSessionAttempt{
                                  configuration.codec(), EncoderSessionMode::lowLatency}),
                              encoded};
    // Has to come after tunable_ is set, because runningEncoder returns null until then. A client
    // whose profile is not known gets the wireless tuning.
    TuningStore::load(currentClientProfile.value_or(TuningProfile::wireless))
        .apply(*this, currentClientRequestsKeyframes);
}

QCoro::Task<void> EncodeController::stop() {
    runtime_.assertMainThread("EncodeController::stop");
    const auto self = shared_from_this();
    if (!encoder_) {
        co_return;
    }
    if (auto sink = packetSink_.lock()) {
        // Packets of this generation still in flight are not sent any more.
        sink->acceptGeneration(std::nullopt);
    }
    // Capture goes first, so that no new frames are fed to an encoder that is being torn down.
    co_await captureController_->stop();

    const std::uint64_t generation = running_ ? running_->generation : encoder_->generation();
    // The fields are cleared and retiring_ is set before the wait on the teardown. A start that
    // comes in during it then finds no encoder_ and waits on retiring_, instead of returning as if
    // the video were running.
    const auto teardown = encoder_->retire();
    encoder_.reset();
    tunable_.reset();
    packetSink_.reset();
    running_.reset();
    // A start that arrives meanwhile waits for this teardown.
    retiring_ = teardown;
    // An abandoned teardown is logged and not thrown: to the caller the stop is complete either
    // way.
    const EncoderTeardownOutcome outcome = co_await teardown.value();
    if (outcome == EncoderTeardownOutcome::abandoned) {
        // The encoder counted itself in the hang budget when it hung.
        log_.error("encoder %{public}s did not finish tearing down; abandoned",
                   std::to_string(generation));
    }
}

// No mode means no plan, and the sink goes back to the unplanned rate and frame rate. The encoder
// and the sink are looked up separately, so either is updated even when the other is missing.
void EncodeController::applyPlannedMode(std::optional<VideoMode> mode) {
    runtime_.assertMainThread("EncodeController::applyPlannedMode");
    if (encoder_) {
        encoder_->setActiveMode(mode);
    }
    if (auto sink = packetSink_.lock()) {
        sink->resetAdaptation(mode ? mode->averageBitrateCeiling : unplannedBitrate,
                              mode ? mode->frameRate : unplannedFrameRate);
    }
}

// Converts megabits to whole bits per second, cutting any fraction: 12.5 becomes 12,500,000. The
// value must be finite and fit in 64 bits, since the cast is undefined otherwise. The mode is not
// stored here, so without a live network sink the call has no effect.
void EncodeController::setEncodeMode(EncodeMode mode, double pinnedBitrateMbps) {
    runtime_.assertMainThread("EncodeController::setEncodeMode");
    if (auto sink = packetSink_.lock()) {
        sink->setEncodeMode(mode, static_cast<std::int64_t>(std::trunc(pinnedBitrateMbps * 1e6)));
    }
}

// Null until a start has finished and again once stop has cleared it. The controller owns the
// object, so the pointer must not be kept across a stop.
TunableEncoder* EncodeController::runningEncoder() {
    return tunable_.get();
}

} // namespace orvane
