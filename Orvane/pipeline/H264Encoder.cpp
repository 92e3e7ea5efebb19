/*
 * Runs one generation of a video encoder session, from opening it through paced encoding to
 * teardown. submit keeps the newest captured picture; captures and a timer both lead to pacerStep,
 * which passes a picture to encode, and the results come back in handleOutput and go to the sink.
 * Session calls run on the pacer queue, and a watchdog can abandon the generation when a marked
 * one hangs. mutex_ guards the session, the newest picture and the rates, keyframeMutex_ the
 * pending keyframe request. start must come first, because it creates the watchdog and queues the
 * session setup; retire ends the generation.
 */
#include "Orvane/pipeline/H264Encoder.hpp"

#include "Orvane/pipeline/EncodedPacketMaking.hpp"
#include "Orvane/pipeline/EncoderSetups.hpp"
#include "Orvane/pipeline/FirstOutputGate.hpp"
#include "Orvane/pipeline/ParameterSetPlanCheck.hpp"
#include "Platform/system/Log.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace orvane {
namespace {

using platform::compressionSuccess;

const platform::Logger& encoderLog() {
    static const platform::Logger log{"H264Encoder"};
    return log;
}

constexpr std::string_view pacerQueueLabel = "com.orvane.mac.encode.pacer";
constexpr platform::Duration pacerInterval = std::chrono::nanoseconds(1'000'000'000 / 60);
constexpr platform::Duration pacerLeeway = std::chrono::milliseconds(1);
constexpr std::int32_t microsTimescale = 1'000'000;

// No other picture refers to it, so losing it harms none after it.
bool disposable(const platform::SampleBuffer& sample) {
    // Missing or empty attachments count as not disposable, so in doubt a lost picture is treated
    // as one that later pictures need.
    return sample.attachments && !sample.attachments->empty() &&
           sample.attachments->front().isDependedOnByOthers == false;
}

// Brings a 64-bit rate into the range 1 to 2,147,483,647 before it is narrowed: 0 becomes 1 and 60
// stays 60. Narrowing first could turn a large rate into a negative one.
std::int32_t frameRateWithinRange(std::int64_t frameRate) {
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(frameRate, 1, std::numeric_limits<std::int32_t>::max()));
}

} // namespace

std::shared_ptr<H264Encoder> H264Encoder::make(platform::Runtime& runtime, PixelSize displayMode,
                                               std::shared_ptr<EncodedPacketSink> sink,
                                               VideoCodec requestedCodec, EncoderInstance instance,
                                               std::shared_ptr<EncoderWatchdogQueue> watchdogQueue,
                                               std::shared_ptr<platform::SerialQueue> pacerQueue) {
    if (!pacerQueue) {
        pacerQueue = runtime.makeSerialQueue(std::string(pacerQueueLabel),
                                             platform::QualityOfService::userInteractive);
    }
    return std::make_shared<H264Encoder>(Passkey{}, runtime, displayMode, std::move(sink),
                                         requestedCodec, std::move(instance),
                                         std::move(watchdogQueue), std::move(pacerQueue));
}

H264Encoder::H264Encoder(Passkey, platform::Runtime& runtime, PixelSize displayMode,
                         std::shared_ptr<EncodedPacketSink> sink, VideoCodec requestedCodec,
                         EncoderInstance instance,
                         std::shared_ptr<EncoderWatchdogQueue> watchdogQueue,
                         std::shared_ptr<platform::SerialQueue> pacerQueue)
    : runtime_(runtime)
    , displayMode_(displayMode)
    , sink_(std::move(sink))
    , requestedCodec_(requestedCodec)
    , instance_(std::move(instance))
    , watchdogQueue_(std::move(watchdogQueue))
    , pacerQueue_(std::move(pacerQueue)) {}

H264Encoder::~H264Encoder() {
    if (pacerTimer_) {
        pacerTimer_->cancel();
    }
    if (watchdog_) {
        watchdog_->cancel();
    }
}

// ---- Start ------------------------------------------------------------------------------

QCoro::Task<PixelSize> H264Encoder::start() {
    const auto self = shared_from_this();
    const OnceSignal<StartResult> signal(runtime_);
    // The signal and then the watchdog must be in place before the setup is queued: createSession
    // marks its calls with the watchdog, and a hang there is reported through startSignal_.
    startSignal_.emplace(signal);
    watchdog_ = watchdogQueue_->makeWatchdog(instance_.hangLimits, watchdogClock(runtime_),
                                             [weak = weak_from_this()](EncoderHangReport report) {
                                                 if (auto generation = weak.lock()) {
                                                     generation->abandonAfterHang(
                                                         report.operation, report.elapsedMicros);
                                                 }
                                             });
    pacerQueue_->async([self, signal] { self->setUpSession(signal); });

    const StartResult result = co_await signal.value();
    if (const auto* error = std::get_if<EncodeError>(&result)) {
        throw *error;
    }
    co_return std::get<PixelSize>(result);
}

// Call it before start: the values are read while the session is being created and again when it
// is installed. They can only lower the opening rate, so 10,000,000 still opens at initialBitrate,
// while 2,000,000 is taken as it is unless the plan's ceiling is lower.
void H264Encoder::startAt(std::int64_t bitrate, std::int64_t frameRate) {
    std::lock_guard lock(mutex_);
    startingBitrate_ = bitrate;
    startingFrameRate_ = frameRate;
}

// Runs on the pacer queue. It creates the session without holding the lock, then takes the lock to
// check whether the generation was abandoned or retired meanwhile. It either installs the session
// with its timer or invalidates it unused.
void H264Encoder::setUpSession(OnceSignal<StartResult> startSignal) {
    CreatedSession created;
    try {
        created = createSession();
    } catch (const EncodeError& error) {
        if (watchdog_) {
            watchdog_->cancel();
        }
        startSignal.resolve(error);
        return;
    }

    enum class Refusal { none, abandoned, retired };
    Refusal refusal = Refusal::none;
    std::optional<platform::PixelBuffer> stale;
    std::shared_ptr<platform::TimerSource> timer;
    {
        std::lock_guard lock(mutex_);
        // Refused before the timer exists: a refused install must leave nothing running.
        if (abandoned()) {
            refusal = Refusal::abandoned;
        } else if (teardown_) {
            refusal = Refusal::retired;
        } else {
            const platform::TimerSchedule schedule{platform::Duration::zero(), pacerInterval,
                                                   pacerLeeway};
            // The handler runs on this same serial queue, so the first tick, due at once, waits
            // until this method has returned and finds all fields set.
            timer = pacerQueue_->makeTimer(schedule, [weak = weak_from_this()] {
                if (auto generation = weak.lock()) {
                    generation->pacerStep(true);
                }
            });
            session_ = created.session;
            setup_ = created.attempt;
            encodedSize_ = created.size;
            // Frames that came before the session are never encoded.
            stale = std::move(latestPixelBuffer_);
            latestPixelBuffer_.reset();
            encodeGate_ = EncodeGate{};
            lastPresentationMicros_ = 0;
            activeMode_ = instance_.plannedMode;
            const std::int32_t frameRate =
                instance_.plannedMode ? frameRateWithinRange(instance_.plannedMode->frameRate)
                                      : defaultFrameRate;
            // The session was made at this rate (sessionSettings()).
            requestedBitrate_ = std::min(initialBitrate, startingBitrate_.value_or(initialBitrate));
            // With a plan of 60 and a starting rate of 30 this gives 30; a starting rate of 90
            // gives 60. The bit rate above is stored without the plan's ceiling, which rateUnder
            // applies when a rate is worked out later.
            requestedFrameRate_ = std::min<std::int64_t>(
                frameRate, startingFrameRate_.value_or(frameRate));
            currentFrameRate_ = frameRateWithinRange(requestedFrameRate_);
            pacerTimer_ = timer;
        }
    }

    if (refusal == Refusal::none) {
        startSignal.resolve(created.size);
        return;
    }
    created.session->invalidate();
    // A hang has already failed the start with encoderHung; a retirement has not, and its
    // waiter must not wait for ever.
    if (refusal == Refusal::retired) {
        startSignal.resolve(
            EncodeError::encodeFailed("the encoder was retired while it was starting"));
    }
}

// Tries the setups in list order and returns the first session made. A failed attempt only adds
// its reason; when the list is used up, the reasons are thrown together as one
// configurationFailed.
H264Encoder::CreatedSession H264Encoder::createSession() {
    const auto& plan = instance_.plannedMode;
    const auto& capabilities = instance_.capabilities;
    std::vector<EncoderSessionAttempt> attempts;
    if (capabilities) {
        attempts = plan ? plannedAttemptList(*plan, *capabilities)
                        : legacyAttemptList(requestedCodec_, *capabilities);
    } else {
        attempts = plan ? plannedAttemptList(*plan) : legacyAttemptList(requestedCodec_);
    }
    if (attempts.empty()) {
        // Planning leaves such modes out; a plan made without the measurement may still ask.
        const VideoCodec codec = plan ? plan->codec : requestedCodec_;
        throw EncodeError::configurationFailed(
            "no encoder of this machine serves " + std::string(videoCodecText(codec)) + " at " +
            encodeSize({codec, EncoderSessionMode::software}).description() +
            (plan ? " and " + std::to_string(plan->frameRate) + " frames a second" : ""));
    }
    std::vector<std::string> reasons;
    for (const auto& attempt : attempts) {
        // The watchdog may have fired during the previous attempt. Going on would open further
        // sessions for a generation already given up.
        if (abandoned()) {
            throw EncodeError::encoderHung();
        }
        const PixelSize size = encodeSize(attempt);
        const SessionSettings settings = sessionSettings(attempt);
        const std::uint64_t start = runtime_.mediaMicros();
        markCall(EncoderOperation::create, start);
        auto made = instance_.sessionFactory.makeSession(attempt, size, settings);
        clearCall(EncoderOperation::create, start);

        if (auto* session = std::get_if<std::shared_ptr<platform::CompressionSession>>(&made);
            session && *session) {
            encoderLog().notice("encoder session: %{public}s at %{public}s px (requested "
                                "%{public}s, display mode %{public}s px)",
                                attempt.label(), size.description(),
                                videoCodecText(requestedCodec_), displayMode_.description());
            return {std::move(*session), attempt, size};
        }
        const auto* failure = std::get_if<SessionSetupFailure>(&made);
        const std::string description = failure ? failure->description : "no session";
        encoderLog().info("encoder session %{public}s unavailable: %{public}s", attempt.label(),
                          description);
        reasons.push_back(attempt.label() + ": " + description);
    }
    std::string joined;
    for (const auto& reason : reasons) {
        if (!joined.empty()) {
            joined += "; ";
        }
        joined += reason;
    }
    throw EncodeError::configurationFailed(joined);
}

// Works out what a session is opened with. For a plan, a start of 4,500,000 under a ceiling of
// 3,000,000 gives 3,000,000, and a ceiling of 0 gives 1. Without a plan the profile follows the
// attempt's codec and there is no peak limit.
H264Encoder::SessionSettings
H264Encoder::sessionSettings(const EncoderSessionAttempt& attempt) const {
    std::int64_t start = initialBitrate;
    {
        std::lock_guard lock(mutex_);
        start = std::min(start, startingBitrate_.value_or(initialBitrate));
    }
    if (const auto& mode = instance_.plannedMode) {
        // A generation starts at 4.5 Mbit/s or less (less where the link carries less); rate
        // changes raise it later. A ceiling at or below 0 must not reach the encoder as a rate.
        return {plannedProfileLevel(*mode),
                std::max<std::int64_t>(std::min(mode->averageBitrateCeiling, start), 1),
                frameRateWithinRange(mode->frameRate), mode->peakBitrateCeiling};
    }
    return {legacyProfileLevel(attempt.codec), std::max<std::int64_t>(start, 1), defaultFrameRate,
            std::nullopt};
}

PixelSize H264Encoder::encodeSize(const EncoderSessionAttempt& attempt) const {
    if (instance_.plannedMode) {
        return plannedEncodeSize(*instance_.plannedMode);
    }
    return fittedEncodeSize(attempt.mode, displayMode_);
}

// ---- Pacing and submission --------------------------------------------------------------

void H264Encoder::submit(CapturedFrame frame) {
    // The picture is stored for the pacer and not encoded here, so capture is not held up. A
    // picture that has not been encoded yet is replaced, not queued: after three quick submits,
    // the pacer steps may all see the third.
    if (abandoned()) {
        return;
    }
    // The replaced frame goes back to capture's pool outside the lock.
    std::optional<platform::PixelBuffer> replaced;
    {
        std::lock_guard lock(mutex_);
        if (!watched_) {
            return; // a frame still on its way when the watching ended
        }
        replaced = std::move(latestPixelBuffer_);
        latestPixelBuffer_ = std::move(frame.pixelBuffer);
        latestCaptureMicros_ = frame.captureWallClockMicros;
    }
    pacerQueue_->async([weak = weak_from_this()] {
        if (auto generation = weak.lock()) {
            generation->pacerStep(false);
        }
    });
}

// Makes one pacing decision on the pacer queue, for a timer tick or a new capture. The picture
// stays in latestPixelBuffer_ after it is encoded, so ticks can encode it again while no new one
// comes. State is read under the lock; the encode follows after its release, because that call may
// block.
void H264Encoder::pacerStep(bool isPacerTick) {
    if (abandoned()) {
        return;
    }
    const auto clock = runtime_.now(platform::Clock::media);
    const double now = std::chrono::duration<double>(clock).count();
    const auto nowMicros = static_cast<std::uint64_t>(std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(clock).count(), 0));

    PendingEncode pending;
    {
        std::lock_guard lock(mutex_);
        if (!session_ || !setup_ || !encodedSize_ || !latestPixelBuffer_ || !watched_) {
            return;
        }
        // A refused step leaves a pending keyframe request untouched; it waits for the next step
        // that encodes.
        if (!encodeGate_.shouldEncode(isPacerTick, currentFrameRate_, now)) {
            return;
        }
        // Strictly rising within the generation, also for two steps in one microsecond.
        lastPresentationMicros_ =
            std::max(lastPresentationMicros_ + 1, static_cast<std::int64_t>(nowMicros));
        // A tick carries capture time 0, because it is no fresh capture. A step at 5,000
        // microseconds, after one already stamped 5,000, is stamped 5,001.
        pending = {session_,
                   *latestPixelBuffer_,
                   isPacerTick ? 0 : latestCaptureMicros_,
                   lastPresentationMicros_,
                   setup_->codec,
                   *encodedSize_,
                   !isPacerTick};
    }
    encode(std::move(pending), nowMicros);
}

// Submits one picture to the session. Fields such as hasSubmittedFrame_ and awaitsFirstOutput_ are
// used without a lock because steps run one at a time on the pacer queue.
void H264Encoder::encode(PendingEncode pending, std::uint64_t stepMicros) {
    // Taking the request clears it, so a failure has to raise it again: a refused submission does
    // so below, a dropped or ordinary picture in handleOutput.
    const auto [forced, linkRequest] = takeKeyframeRequest();
    const bool first = !hasSubmittedFrame_;
    // A generation's first picture is made at the rate it opened with: opening libx265 again
    // within that call would double its cost, under the first call's hang limit. A generation
    // has no last link to forget.
    const bool newLink = linkRequest && !first;
    hasSubmittedFrame_ = true;
    // The output handler shares the gate and may run after the wait has timed out and this call
    // has returned; the shared pointer keeps the semaphore alive for it.
    auto gate = awaitsFirstOutput_ ? std::make_shared<FirstOutputGate>() : nullptr;
    const auto operation = first ? EncoderOperation::firstFrame : EncoderOperation::encode;

    std::optional<platform::EncodeFrameOptions> options;
    if (forced) {
        options = platform::EncodeFrameOptions{true, newLink};
    }
    if (newLink) {
        // The new link's rate goes on the session before the keyframe that starts its stream.
        EffectiveRate rate;
        {
            std::lock_guard lock(mutex_);
            rate = rateUnder(activeMode_, requestedBitrate_, requestedFrameRate_);
        }
        markCall(EncoderOperation::setProperty, stepMicros);
        // Applied directly rather than through applyRateLater, whose job would run on this same
        // queue only after the keyframe had been submitted.
        applyRate(*pending.session, rate.bitrate, rate.limitBytes);
        clearCall(EncoderOperation::setProperty, stepMicros);
    }

    markCall(operation, stepMicros);
    OutputContext context{gate,   weak_from_this(), pending.captureMicros, stepMicros,
                          forced, pending.codec,    pending.size};
    // The context is copied into the handler, which may run after this method has returned. It
    // holds the generation weakly, so an output still on its way does not keep it alive.
    // Presentation times count microseconds, and the duration is 1/60 s at any frame rate.
    const auto status = pending.session->encodeFrame(
        pending.buffer, platform::SampleTime::make(pending.presentationMicros, microsTimescale),
        platform::SampleTime::make(1, 60),
        options,
        [context](platform::CompressionStatus outputStatus,
                  std::shared_ptr<const platform::SampleBuffer> sample) {
            handleOutput(outputStatus, std::move(sample), context);
        });
    clearCall(operation, stepMicros);

    // Waits only after an accepted submission, since a refused one may bring no output. The call
    // has been cleared by then, so the watchdog does not count this wait as a hang. An output
    // without a picture makes the next submission wait too; a picture or a timeout ends the
    // waiting for good.
    if (status == compressionSuccess && gate) {
        awaitsFirstOutput_ = gate->wait(instance_.hangLimits.firstOutputWaitMicros);
    }
    if (status != compressionSuccess) {
        encoderLog().debug("VTCompressionSessionEncodeFrame submission failed with status "
                           "%{public}d",
                           status);
        if (forced) {
            raiseKeyframeRequest(newLink);
        }
        return;
    }
    // Ticks repeat an old picture and say nothing about continuous capture, so only captured
    // pictures of a planned generation reach the watch.
    if (!pending.isCapture || !instance_.plannedMode) {
        return;
    }
    const bool silent =
        outputWatch_.observe(stepMicros, forced, lastOutputMicros_.load(std::memory_order_acquire));
    if (silent && !noOutputReported_) {
        noOutputReported_ = true;
        encoderLog().error("the planned encoder produced no output for continuously captured "
                           "frames");
        if (instance_.onPlannedModeFailure) {
            instance_.onPlannedModeFailure("no encoded output under continuous capture");
        }
    }
}

void H264Encoder::markCall(EncoderOperation operation, std::uint64_t startMicros) {
    if (watchdog_) {
        watchdog_->markCall(operation, startMicros);
    }
}

// A false from the watchdog's clearCall is taken to mean that the generation was given up while
// the call ran, and the late return is only logged. An end earlier than the start counts as 0 ms
// instead of wrapping.
void H264Encoder::clearCall(EncoderOperation operation, std::uint64_t startMicros) {
    if (!watchdog_ || watchdog_->clearCall()) {
        return;
    }
    const std::uint64_t now = runtime_.mediaMicros();
    encoderLog().notice("encoder %{public}llu %{public}s returned after %{public}llu ms, after it "
                        "was abandoned",
                        instance_.generation, encoderOperationName(operation),
                        (std::max(now, startMicros) - startMicros) / 1000);
}

// Queues a change to the running session behind the work already waiting. Session and mode are
// looked up when the job runs, so a job queued during the start finds the session once it is
// installed, and one that runs after retire does nothing. The job runs outside the lock.
void H264Encoder::enqueueSessionJob(SessionJob job) {
    pacerQueue_->async([weak = weak_from_this(), job = std::move(job)] {
        auto generation = weak.lock();
        if (!generation || generation->abandoned()) {
            return;
        }
        std::shared_ptr<platform::CompressionSession> session;
        EncoderSessionMode mode = EncoderSessionMode::software;
        {
            std::lock_guard lock(generation->mutex_);
            if (!generation->session_ || !generation->setup_) {
                return;
            }
            session = generation->session_;
            mode = generation->setup_->mode;
        }
        const std::uint64_t start = generation->runtime_.mediaMicros();
        generation->markCall(EncoderOperation::setProperty, start);
        job(*session, mode);
        generation->clearCall(EncoderOperation::setProperty, start);
    });
}

// ---- Keyframe requests --------------------------------------------------------------------

void H264Encoder::requestKeyframe() {
    raiseKeyframeRequest();
}

// The keyframe is asked for even while adaptation is off; the stored rate then stays as it was.
// The rate is stored first, so a step that picks up the request cannot read the old one.
void H264Encoder::startNewLink(std::int64_t bitrate, std::int64_t frameRate) {
    {
        std::lock_guard lock(mutex_);
        if (adaptiveEnabled_) {
            // Set on the session with the keyframe itself (encode()), so that no picture queued
            // before it can take the keyframe at the last link's rate.
            effectiveRateLocked(bitrate, frameRate);
        }
    }
    raiseKeyframeRequest(true);
}

// Requests made before the next encode merge into one keyframe. The link flag sticks: startNewLink
// followed by requestKeyframe still yields a keyframe for a new link.
void H264Encoder::raiseKeyframeRequest(bool newLink) {
    std::lock_guard lock(keyframeMutex_);
    keyframePending_ = true;
    newLinkPending_ = newLinkPending_ || newLink;
}

std::pair<bool, bool> H264Encoder::takeKeyframeRequest() {
    std::lock_guard lock(keyframeMutex_);
    return {std::exchange(keyframePending_, false), std::exchange(newLinkPending_, false)};
}

// ---- Output -----------------------------------------------------------------------------

void H264Encoder::handleOutput(platform::CompressionStatus status,
                               std::shared_ptr<const platform::SampleBuffer> sample,
                               const OutputContext& context) {
    // Comes before every early return: the pacer may be blocked on this gate and must be let go
    // even when the output is an error or the generation has been abandoned.
    if (context.gate) {
        context.gate->signal(sample != nullptr);
    }
    const auto self = context.generation.lock();
    if (!self || self->abandoned()) {
        return;
    }
    const std::uint64_t now = self->runtime_.mediaMicros();
    std::optional<EncodedPacket> packet;
    if (status == compressionSuccess && sample && sample->dataReady) {
        packet = makeEncodedPacket(*sample, {context.codec, context.size, context.captureMicros,
                                             now, self->instance_.generation});
    }
    if (status != compressionSuccess) {
        encoderLog().debug("encode output callback failed with status %{public}d", status);
    }
    // A picture the encoder made but that cannot be handed on is one the tablet never gets, and
    // the encoder's next pictures refer to it: they would decode wrong, each after the other,
    // until a keyframe. So they wait for one, and one is asked for.
    const bool lost = sample && !packet && !disposable(*sample);
    if (lost) {
        if (!self->awaitsKeyframeAfterLoss_.exchange(true, std::memory_order_acq_rel)) {
            encoderLog().debug("an encoded picture could not be handed on; the pictures after it "
                               "wait for a keyframe");
        }
        self->raiseKeyframeRequest();
    }
    // A forced keyframe that the encoder dropped or did not honour is asked for again.
    if (context.forced && (!packet || !packet->isKeyframe)) {
        // The link flag is not raised again: the new link's rate went onto the session before this
        // picture was submitted.
        self->raiseKeyframeRequest();
    }
    if (!packet || !self->acceptsParameterSets(*packet)) {
        return;
    }
    if (packet->isKeyframe) {
        self->awaitsKeyframeAfterLoss_.store(false, std::memory_order_release);
    } else if (self->awaitsKeyframeAfterLoss_.load(std::memory_order_acquire)) {
        return;
    }
    // Only a packet that goes to the sink counts as output. Pictures held back above leave the
    // time unchanged, so the silence watch in encode sees them as missing.
    self->lastOutputMicros_.store(now, std::memory_order_release);
    self->sink_->send(std::move(*packet));
}

bool H264Encoder::acceptsParameterSets(const EncodedPacket& packet) {
    // After one departure the whole generation is suspect: nothing more of it goes out.
    if (parameterSetsRejected_.load(std::memory_order_acquire)) {
        return false;
    }
    if (!packet.isKeyframe) {
        return true;
    }
    std::optional<VideoMode> mode;
    {
        std::lock_guard lock(mutex_);
        mode = activeMode_;
    }
    if (!mode) {
        return true;
    }
    const auto departure = parameterSetPlanCheck(packet.parameterSets, packet.codec, *mode);
    if (!departure) {
        return true;
    }
    // The exchange lets only the first departure be logged and reported, even if two outputs fail
    // the check together.
    if (!parameterSetsRejected_.exchange(true, std::memory_order_acq_rel)) {
        encoderLog().error("keyframe parameter sets depart from the planned mode: %{public}s",
                           *departure);
        if (instance_.onPlannedModeFailure) {
            instance_.onPlannedModeFailure(*departure);
        }
    }
    return false;
}

// ---- Changes while running ------------------------------------------------------------------

H264Encoder::EffectiveRate H264Encoder::rateUnder(const std::optional<VideoMode>& mode,
                                                  std::int64_t bitrate, std::int64_t frameRate) {
    if (!mode) {
        const std::int64_t rate = std::max<std::int64_t>(bitrate, 1);
        return {rate, frameRateWithinRange(frameRate), dataRateLimitBytes(rate, std::nullopt)};
    }
    // Under a ceiling of 6,000,000 and 60 frames, a request for 9,000,000 at 90 becomes 6,000,000
    // at 60, and one for 2,000,000 at 30 stays as it is.
    const std::int64_t rate =
        std::max<std::int64_t>(std::min(bitrate, mode->averageBitrateCeiling), 1);
    return {rate, frameRateWithinRange(std::min<std::int64_t>(frameRate, mode->frameRate)),
            dataRateLimitBytes(rate, mode->peakBitrateCeiling)};
}

// The caller holds mutex_. The request is stored unclamped and only the result is clamped, so a
// later mode with a higher ceiling can bring the full request back. currentFrameRate_ changes at
// once for the pacer, before the session gets its rate.
H264Encoder::EffectiveRate H264Encoder::effectiveRateLocked(std::int64_t bitrate,
                                                            std::int64_t frameRate) {
    requestedBitrate_ = bitrate;
    requestedFrameRate_ = frameRate;
    const EffectiveRate rate = rateUnder(activeMode_, bitrate, frameRate);
    currentFrameRate_ = rate.frameRate;
    return rate;
}

void H264Encoder::applyRateLater(EffectiveRate rate) {
    enqueueSessionJob([rate](platform::CompressionSession& session, EncoderSessionMode) {
        applyRate(session, rate.bitrate, rate.limitBytes);
    });
}

// Works the rate out again from the stored request. With 10,000,000 requested, a mode with a
// ceiling of 6,000,000 gives 6,000,000, and a following one with 12,000,000 gives 10,000,000.
void H264Encoder::setActiveMode(std::optional<VideoMode> mode) {
    EffectiveRate rate;
    {
        std::lock_guard lock(mutex_);
        activeMode_ = std::move(mode);
        rate = effectiveRateLocked(requestedBitrate_, requestedFrameRate_);
    }
    applyRateLater(rate);
}

void H264Encoder::setFixedRate(std::int64_t bitrate, std::int64_t frameRate) {
    EffectiveRate rate;
    {
        std::lock_guard lock(mutex_);
        rate = effectiveRateLocked(bitrate, frameRate);
    }
    applyRateLater(rate);
}

// The flag is checked under the same lock that stores the rate, so after setAdaptiveEnabled(false)
// has returned, no adaptation changes the stored request. A rate job queued earlier may still run.
void H264Encoder::adaptRate(std::int64_t bitrate, std::int64_t frameRate) {
    EffectiveRate rate;
    {
        std::lock_guard lock(mutex_);
        if (!adaptiveEnabled_) {
            return;
        }
        rate = effectiveRateLocked(bitrate, frameRate);
    }
    applyRateLater(rate);
}

void H264Encoder::setKeyframeCadence(KeyframeCadence cadence) {
    // The planned frame rate, never the adapted one: the interval is a property of the stream.
    const std::int32_t frameRate = instance_.plannedMode
                                       ? frameRateWithinRange(instance_.plannedMode->frameRate)
                                       : defaultFrameRate;
    // The job is handed the session's mode when it runs, as the setup that succeeds is not known
    // until the session has been created.
    enqueueSessionJob(
        [cadence, frameRate](platform::CompressionSession& session, EncoderSessionMode mode) {
            applyKeyframeCadence(session, cadence, mode, frameRate);
        });
}

void H264Encoder::setAdaptiveEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    adaptiveEnabled_ = enabled;
}

bool H264Encoder::adaptiveEnabled() const {
    std::lock_guard lock(mutex_);
    return adaptiveEnabled_;
}

void H264Encoder::setWatched(bool watched) {
    // Locals are destroyed in reverse order, so this must stay above the lock guard for the
    // picture to be released after the unlock.
    std::optional<platform::PixelBuffer> released; // back to capture outside the lock
    std::lock_guard lock(mutex_);
    watched_ = watched;
    if (!watched) {
        // Encoding it later would show a screen that may have changed long since.
        released = std::exchange(latestPixelBuffer_, std::nullopt);
    }
}

bool H264Encoder::watched() const {
    std::lock_guard lock(mutex_);
    return watched_;
}

std::optional<EncoderSessionAttempt> H264Encoder::setup() const {
    std::lock_guard lock(mutex_);
    return setup_;
}

std::int32_t H264Encoder::currentFrameRate() const {
    std::lock_guard lock(mutex_);
    return currentFrameRate_;
}

// ---- Hang and teardown ----------------------------------------------------------------------

void H264Encoder::abandonAfterHang(EncoderOperation operation, std::uint64_t elapsedMicros) {
    // The exchange lets only the first report through. The flag is set before the lock is taken,
    // while retire stores teardown_ under the lock before it reads the flag, so whichever comes
    // second sees the other and the teardown gets resolved.
    if (abandoned_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    if (instance_.hangBudget) {
        instance_.hangBudget->recordAbandoned();
    }
    std::shared_ptr<platform::TimerSource> timer;
    std::optional<OnceSignal<EncoderTeardownOutcome>> teardown;
    {
        std::lock_guard lock(mutex_);
        timer = std::move(pacerTimer_);
        pacerTimer_.reset();
        teardown = teardown_;
    }
    if (timer) {
        timer->cancel();
    }
    encoderLog().error("encoder %{public}llu hung in %{public}s for %{public}llu ms; abandoning it",
                       instance_.generation, encoderOperationName(operation), elapsedMicros / 1000);
    // A hang during the start fails the start; a later one goes to the owner.
    const bool failedStart = startSignal_ && startSignal_->resolve(EncodeError::encoderHung());
    // resolve gives true only while the start is still undecided, so a hang is told either through
    // start's error or through onHang, not through both.
    if (!failedStart && instance_.onHang) {
        instance_.onHang(EncoderHangReport{operation, elapsedMicros});
    }
    // A retire already waiting for a hung invalidation gets its answer here; the completed it
    // would resolve later comes too late to count.
    if (teardown) {
        teardown->resolve(EncoderTeardownOutcome::abandoned);
    }
    // The hung call is left to return by itself; its session is not invalidated here.
}

// Ends the generation and may be called repeatedly: later calls return the first call's signal.
// Moving session_ out under the lock makes queued steps and jobs return early, and a set teardown_
// makes a setup still in progress refuse its new session.
OnceSignal<EncoderTeardownOutcome> H264Encoder::retire() {
    const OnceSignal<EncoderTeardownOutcome> signal(runtime_);
    std::shared_ptr<platform::CompressionSession> session;
    std::shared_ptr<platform::TimerSource> timer;
    std::optional<platform::PixelBuffer> latest;
    {
        std::lock_guard lock(mutex_);
        if (teardown_) {
            return *teardown_;
        }
        session = std::move(session_);
        session_.reset();
        timer = std::move(pacerTimer_);
        pacerTimer_.reset();
        latest = std::move(latestPixelBuffer_);
        latestPixelBuffer_.reset();
        if (!session) {
            signal.resolve(EncoderTeardownOutcome::completed);
        }
        teardown_ = signal;
    }
    if (timer) {
        timer->cancel();
    }
    if (!session) {
        if (watchdog_) {
            watchdog_->cancel();
        }
        return signal;
    }
    if (abandoned()) {
        // The watchdog has fired; the queue may still be stuck in the hung call, and this
        // invalidation runs only once it returns.
        signal.resolve(EncoderTeardownOutcome::abandoned);
        pacerQueue_->async([session] { session->invalidate(); });
        return signal;
    }
    // Behind the work already queued, whose steps and jobs now find no session.
    pacerQueue_->async([self = shared_from_this(), session, signal] {
        // The strong reference keeps the generation until the invalidation is over, so its start
        // and end can be marked. If it hangs, abandonAfterHang resolves the same signal with
        // abandoned instead.
        const std::uint64_t start = self->runtime_.mediaMicros();
        self->markCall(EncoderOperation::invalidate, start);
        session->invalidate();
        self->clearCall(EncoderOperation::invalidate, start);
        if (self->watchdog_) {
            self->watchdog_->cancel();
        }
        signal.resolve(EncoderTeardownOutcome::completed);
    });
    return signal;
}

} // namespace orvane
