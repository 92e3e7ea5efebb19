#pragma once

// One encoder generation: one compression session, chosen from an ordered list of setups, fed
// with the latest captured frame at the frame rate, its output handed on as Annex B packets,
// watched for hangs, and torn down once. The encode controller makes one per start and never
// restarts it.
//
// Threads: the main thread starts it, changes its rates and mode and retires it; capture calls
// submit() on the capture queue; everything that calls into the session runs on the
// generation's own serial pacer queue ("com.orvane.mac.encode.pacer"); the session's output
// arrives on its output thread; the hang watchdog calls abandonAfterHang() on its queue.
// Queued work and timer fires hold the generation weakly: once it is gone they do nothing.

#include "Orvane/pipeline/CompressionSessionFactory.hpp"
#include "Orvane/pipeline/EncodeError.hpp"
#include "Orvane/pipeline/EncodeGate.hpp"
#include "Orvane/pipeline/EncoderHangWatchdog.hpp"
#include "Orvane/pipeline/EncoderInstance.hpp"
#include "Orvane/pipeline/EncoderOutputWatch.hpp"
#include "Orvane/pipeline/EncoderSessionAttempt.hpp"
#include "Orvane/pipeline/EncoderTeardownOutcome.hpp"
#include "Orvane/pipeline/FrameSink.hpp"
#include "Orvane/pipeline/KeyframeCadence.hpp"
#include "Orvane/pipeline/OnceSignal.hpp"
#include "Orvane/shared/EncodedPacketSink.hpp"
#include "Orvane/shared/PixelSize.hpp"
#include "Orvane/shared/VideoCodec.hpp"
#include "Orvane/shared/VideoMode.hpp"
#include "Platform/runtime/Runtime.hpp"
#include "Platform/video/CompressionSession.hpp"

#include <QCoroTask>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace orvane {

class FirstOutputGate;

class H264Encoder final : public FrameSink, public std::enable_shared_from_this<H264Encoder> {
    struct Passkey {};

public:
    using SessionSettings = EncoderSessionSettings;
    using StartResult = std::variant<PixelSize, EncodeError>;

    static constexpr std::int64_t initialBitrate = 4'500'000;
    static constexpr std::int32_t defaultFrameRate = 60;

    // `pacerQueue` is made from the runtime when none is given (tests hand in one of their
    // own). The watchdog queue is the process's one, kept by whoever owns the encoders.
    static std::shared_ptr<H264Encoder>
    make(platform::Runtime& runtime, PixelSize displayMode, std::shared_ptr<EncodedPacketSink> sink,
         VideoCodec requestedCodec, EncoderInstance instance,
         std::shared_ptr<EncoderWatchdogQueue> watchdogQueue,
         std::shared_ptr<platform::SerialQueue> pacerQueue = nullptr);

    H264Encoder(Passkey, platform::Runtime& runtime, PixelSize displayMode,
                std::shared_ptr<EncodedPacketSink> sink, VideoCodec requestedCodec,
                EncoderInstance instance, std::shared_ptr<EncoderWatchdogQueue> watchdogQueue,
                std::shared_ptr<platform::SerialQueue> pacerQueue);
    ~H264Encoder() override;
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    // ---- Main thread ----------------------------------------------------------------------
    // Sets up a session over the setups in order and installs it with its pacer. Returns the
    // encoded size; throws EncodeError: configurationFailed with every setup's reason,
    // encoderHung when the generation hung while starting, encodeFailed when it was retired
    // while starting. Once per generation.
    QCoro::Task<PixelSize> start();
    // Before start: the rate the link is known to carry. The generation starts at it where it is
    // below the usual start (4.5 Mbit/s and the planned frame rate), so that its first pictures
    // already fit a slow link.
    void startAt(std::int64_t bitrate, std::int64_t frameRate);

    // The planned mode that clamps the rates (none lifts the clamps); re-applies the last
    // requested rate under it.
    void setActiveMode(std::optional<VideoMode> mode);
    // A rate chosen by the tuning, whether or not link adaptation is on.
    void setFixedRate(std::int64_t bitrate, std::int64_t frameRate);
    // A rate from the link adaptation; ignored while adaptation is off.
    void adaptRate(std::int64_t bitrate, std::int64_t frameRate);
    // Keyframes every so many seconds of the planned frame rate (60 without a plan), or only
    // on request.
    void setKeyframeCadence(KeyframeCadence cadence);
    void setAdaptiveEnabled(bool enabled);
    bool adaptiveEnabled() const;
    // While nobody watches the video, nothing is encoded and the latest frame is let go; the
    // next capture after that is encoded at once. Watched at construction.
    void setWatched(bool watched);
    bool watched() const;

    // Begins the teardown and returns its signal at once; a second call returns the first
    // one's. Resolves completed once the session is invalidated (at once without one), or
    // abandoned when the generation hung.
    OnceSignal<EncoderTeardownOutcome> retire();

    // ---- Any thread ---------------------------------------------------------------------
    // The setup that won, once the start has returned.
    std::optional<EncoderSessionAttempt> setup() const;
    bool abandoned() const noexcept { return abandoned_.load(std::memory_order_acquire); }
    std::uint64_t generation() const noexcept { return instance_.generation; }
    const PixelSize& displayMode() const noexcept { return displayMode_; }
    // The frame rate the pacing follows now.
    std::int32_t currentFrameRate() const;
    // The next submission forces a keyframe (the packet sink asks for one).
    void requestKeyframe();
    // The video goes to a new link from the next submission on, a keyframe: the link's target
    // (as adaptRate takes it, so not while adaptation is off) is the rate it is made at, and the
    // session is told that the rates of the last link say nothing of this one.
    void startNewLink(std::int64_t bitrate, std::int64_t frameRate);

    // Capture queue: keeps the frame as the latest and lets the pacer look at it.
    void submit(CapturedFrame frame) override;

    // Watchdog queue: the generation gives itself up after the call hung.
    void abandonAfterHang(EncoderOperation operation, std::uint64_t elapsedMicros);

    // The rate a request becomes under a planned mode's ceilings (or none): bit rate and frame
    // rate never below 1, the data-rate limit in bytes per second.
    struct EffectiveRate {
        std::int64_t bitrate = 0;
        std::int32_t frameRate = 0;
        std::int64_t limitBytes = 0;
        bool operator==(const EffectiveRate&) const = default;
    };
    static EffectiveRate rateUnder(const std::optional<VideoMode>& mode, std::int64_t bitrate,
                                   std::int64_t frameRate);

    // The session settings of one setup of this generation, and the size it encodes at.
    SessionSettings sessionSettings(const EncoderSessionAttempt& attempt) const;
    PixelSize encodeSize(const EncoderSessionAttempt& attempt) const;

private:
    struct CreatedSession {
        std::shared_ptr<platform::CompressionSession> session;
        EncoderSessionAttempt attempt;
        PixelSize size;
    };
    struct PendingEncode {
        std::shared_ptr<platform::CompressionSession> session;
        platform::PixelBuffer buffer;
        std::uint64_t captureMicros = 0;
        std::int64_t presentationMicros = 0;
        VideoCodec codec = VideoCodec::h264;
        PixelSize size;
        bool isCapture = false;
    };
    struct OutputContext {
        std::shared_ptr<FirstOutputGate> gate;
        std::weak_ptr<H264Encoder> generation;
        std::uint64_t captureMicros = 0;
        std::uint64_t encodeStartMicros = 0;
        bool forced = false;
        VideoCodec codec = VideoCodec::h264;
        PixelSize size;
    };
    using SessionJob = std::function<void(platform::CompressionSession&, EncoderSessionMode)>;

    // Pacer queue.
    void setUpSession(OnceSignal<StartResult> startSignal);
    CreatedSession createSession();
    void pacerStep(bool isPacerTick);
    void encode(PendingEncode pending, std::uint64_t stepMicros);
    void enqueueSessionJob(SessionJob job);
    void markCall(EncoderOperation operation, std::uint64_t startMicros);
    void clearCall(EncoderOperation operation, std::uint64_t startMicros);

    // Output thread.
    static void handleOutput(platform::CompressionStatus status,
                             std::shared_ptr<const platform::SampleBuffer> sample,
                             const OutputContext& context);
    bool acceptsParameterSets(const EncodedPacket& packet);
    void raiseKeyframeRequest(bool newLink = false);
    // Whether a keyframe is asked for, and whether it starts a new link's stream.
    std::pair<bool, bool> takeKeyframeRequest();

    // Under the lock.
    EffectiveRate effectiveRateLocked(std::int64_t bitrate, std::int64_t frameRate);
    void applyRateLater(EffectiveRate rate);

    platform::Runtime& runtime_;
    const PixelSize displayMode_;
    const std::shared_ptr<EncodedPacketSink> sink_;
    const VideoCodec requestedCodec_;
    const EncoderInstance instance_;
    const std::shared_ptr<EncoderWatchdogQueue> watchdogQueue_;
    const std::shared_ptr<platform::SerialQueue> pacerQueue_;

    mutable std::mutex mutex_;
    std::shared_ptr<platform::CompressionSession> session_;
    std::optional<EncoderSessionAttempt> setup_;
    std::optional<PixelSize> encodedSize_;
    std::optional<platform::PixelBuffer> latestPixelBuffer_;
    std::uint64_t latestCaptureMicros_ = 0;
    std::shared_ptr<platform::TimerSource> pacerTimer_;
    EncodeGate encodeGate_;
    std::int64_t lastPresentationMicros_ = 0;
    std::int32_t currentFrameRate_ = defaultFrameRate;
    bool adaptiveEnabled_ = true;
    bool watched_ = true;
    std::optional<VideoMode> activeMode_;
    std::int64_t requestedBitrate_ = initialBitrate;
    std::int64_t requestedFrameRate_ = defaultFrameRate;
    // What startAt() gave; none: the usual start.
    std::optional<std::int64_t> startingBitrate_;
    std::optional<std::int64_t> startingFrameRate_;
    std::optional<OnceSignal<EncoderTeardownOutcome>> teardown_;

    std::atomic<bool> parameterSetsRejected_{false};
    std::atomic<std::uint64_t> lastOutputMicros_{0};
    // Output thread: a picture the encoder made could not be handed on, and the pictures after it
    // refer to it; only a keyframe goes on from here.
    std::atomic<bool> awaitsKeyframeAfterLoss_{false};
    std::atomic<bool> abandoned_{false};

    // Set by start() before anything that reads them can run.
    std::shared_ptr<EncoderHangWatchdog> watchdog_;
    std::optional<OnceSignal<StartResult>> startSignal_;

    // Pacer queue only.
    EncoderOutputWatch outputWatch_;
    bool noOutputReported_ = false;
    bool hasSubmittedFrame_ = false;
    bool awaitsFirstOutput_ = true;

    std::mutex keyframeMutex_;
    bool keyframePending_ = false;
    bool newLinkPending_ = false;
};

} // namespace orvane
