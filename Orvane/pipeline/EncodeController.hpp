#pragma once

// The encoder side of a streaming session: one encoder generation at a time for the virtual
// display, wired to capture and to the packet sink, torn down again, and driven by the planned
// mode and the tuning. One per process: it keeps the process's hang budget and watchdog queue,
// so that hung encoders are counted over the whole run.
//
// Main thread only. What it installs into the encoder and the sink runs on their threads and
// reaches the main queue through posted jobs; those hold the controller weakly, so it lives in
// a shared pointer.

#include "Orvane/pipeline/CaptureController.hpp"
#include "Orvane/pipeline/CompressionSessionFactory.hpp"
#include "Orvane/pipeline/EncoderCapabilitiesProbe.hpp"
#include "Orvane/pipeline/EncoderHangBudget.hpp"
#include "Orvane/pipeline/EncoderHangLimits.hpp"
#include "Orvane/pipeline/EncoderHangWatchdog.hpp"
#include "Orvane/pipeline/EncoderTeardownOutcome.hpp"
#include "Orvane/pipeline/H264Encoder.hpp"
#include "Orvane/pipeline/ModeEncoding.hpp"
#include "Orvane/pipeline/OnceSignal.hpp"
#include "Orvane/pipeline/TuningProfile.hpp"
#include "Orvane/pipeline/TuningStore.hpp"
#include "Orvane/shared/EncodeMode.hpp"
#include "Platform/displays/DisplayServices.hpp"
#include "Platform/runtime/Runtime.hpp"
#include "Platform/system/Log.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvane {

class NetworkPacketSink;

// How the encode controller makes its generations. The defaults are the production ones; tests
// script the sessions and give the pacer a real thread where a call must hang.
struct EncodeControllerOptions {
    CompressionSessionFactory sessionFactory = CompressionSessionFactory::standard();
    // What this machine's encoders serve, once measured; none: every setup is tried.
    std::shared_ptr<const EncoderCapabilitiesProbe> capabilities;
    EncoderHangLimits hangLimits;
    // A pacer queue per generation; none: made from the runtime.
    std::function<std::shared_ptr<platform::SerialQueue>()> makePacerQueue;
};

class EncodeController final : public ModeEncoding,
                               public TuningTarget,
                               public std::enable_shared_from_this<EncodeController> {
    struct Passkey {};

public:
    // The sink's ceilings while no mode is planned.
    static constexpr std::int64_t unplannedBitrate = 12'000'000;
    static constexpr int unplannedFrameRate = 60;

    using Options = EncodeControllerOptions;

    static std::shared_ptr<EncodeController>
    make(platform::Runtime& runtime, platform::DisplayServices& displays,
         std::shared_ptr<CaptureController> captureController, Options options = {});
    EncodeController(Passkey, platform::Runtime& runtime, platform::DisplayServices& displays,
                     std::shared_ptr<CaptureController> captureController, Options options);
    EncodeController(const EncodeController&) = delete;
    EncodeController& operator=(const EncodeController&) = delete;
    ~EncodeController() override;

    // ---- ModeEncoding --------------------------------------------------------------------
    std::optional<RunningEncoder> running() const override { return running_; }
    // A NetworkPacketSink is also wired for keyframe requests and rate targets and made to
    // accept only the new generation; any other sink only receives the packets.
    QCoro::Task<void> start(std::uint32_t displayID, EncoderConfiguration configuration,
                            std::shared_ptr<EncodedPacketSink> sink) override;
    QCoro::Task<void> stop() override;
    void applyPlannedMode(std::optional<VideoMode> mode) override;

    // ---- TuningTarget --------------------------------------------------------------------
    // Passed on to the packet sink, the pinned rate in whole bit/s.
    void setEncodeMode(EncodeMode mode, double pinnedBitrateMbps) override;
    TunableEncoder* runningEncoder() override;

    // ---- Read by others ------------------------------------------------------------------
    const std::shared_ptr<H264Encoder>& encoder() const { return encoder_; }
    const std::shared_ptr<EncoderHangBudget>& hangBudget() const { return hangBudget_; }
    // At exit: stops the hang watchdog of every generation, also of one that is stuck in a call
    // and outlives everything else, since the watchdogs read the runtime's clocks. The
    // controller's end does the same. No encoder is watched afterwards.
    void stopWatchdogs() { watchdogQueue_->stopAll(); }
    // The teardown of the last generation torn down; none before the first.
    const std::optional<OnceSignal<EncoderTeardownOutcome>>& retiring() const { return retiring_; }
    std::uint64_t lastGeneration() const { return lastGeneration_; }
    // The sink of the running generation when it is a network sink and still alive.
    std::shared_ptr<NetworkPacketSink> packetSink() const { return packetSink_.lock(); }

    // ---- Written by the stream host ------------------------------------------------------
    // The connected tablet's link profile; the next start tunes for it (wireless when none).
    std::optional<TuningProfile> currentClientProfile;
    bool currentClientRequestsKeyframes = false;
    // A generation's planned mode did not hold; called on the main thread, for any generation.
    std::function<void(std::uint64_t generation, const std::string& reason)> onEncoderFailure;
    // The running generation hung and was given up; called on the main thread.
    std::function<void(std::uint64_t generation)> onEncoderHang;

private:
    class Tunable;

    PixelSize encodeSizeOf(std::uint32_t displayID) const;
    EncoderInstance instanceFor(std::uint64_t generation,
                                const EncoderConfiguration& configuration);
    void planFailed(std::uint64_t generation, const std::string& reason);
    void hung(std::uint64_t generation);

    platform::Runtime& runtime_;
    platform::DisplayServices& displays_;
    const std::shared_ptr<CaptureController> captureController_;
    const Options options_;
    platform::Logger log_{"EncodeController"};

    std::shared_ptr<H264Encoder> encoder_;
    std::weak_ptr<NetworkPacketSink> packetSink_;
    std::optional<RunningEncoder> running_;
    std::uint64_t lastGeneration_ = 0;
    const std::shared_ptr<EncoderHangBudget> hangBudget_ = std::make_shared<EncoderHangBudget>();
    const std::shared_ptr<EncoderWatchdogQueue> watchdogQueue_;
    std::optional<OnceSignal<EncoderTeardownOutcome>> retiring_;
    std::unique_ptr<Tunable> tunable_;
};

} // namespace orvane
