/*
 * Passes encoded packets to the attached connection and turns how fast they leave into a rate for
 * the encoder. send() lets the outbox decide whether a packet goes out now, transmit() writes it
 * without the lock, and handleCompletion() takes the next one, so completions drive the queue.
 * Each attach() raises the epoch, which tells a late completion or timer check that its figures
 * belong to an earlier stream. Completions and the flight watch both feed observeLink(), whose new
 * target goes out through tell(). Callbacks are copied under the mutex and called after it is
 * released.
 */
#include "Orvane/pipeline/NetworkPacketSink.hpp"

#include "OrvaneTransport/FrameCodec.hpp"
#include "OrvaneTransport/WireFormat.hpp"
#include "Platform/system/NumberText.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string_view>
#include <utility>
#include <variant>

namespace orvane {

namespace {

constexpr std::int64_t pressureLevelTwoBitrate = 3'000'000;
constexpr std::int32_t microsTimescale = 1'000'000;

std::string_view recoveryReasonName(transport::RecoveryReason reason) {
    switch (reason) {
    case transport::RecoveryReason::sequenceGap:
        return "sequenceGap";
    case transport::RecoveryReason::decoderError:
        return "decoderError";
    }
    // Reached only by a value outside the enumeration; the switch has no default.
    return "sequenceGap";
}

// The tablet refuses payloads above the wire's limit, and the header has 16 bits per side.
bool fitsTheWire(const EncodedPacket& packet) {
    constexpr std::int32_t maxSide = std::numeric_limits<std::uint16_t>::max();
    return packet.data.size() <= transport::WireFormat::maxPayloadLength && packet.width >= 0 &&
           packet.width <= maxSide && packet.height >= 0 && packet.height <= maxSide;
}

std::uint64_t presentationMicros(const MediaTime& time) {
    // The header field is unsigned, so a negative time would wrap to a huge one. Non-numeric,
    // zero, negative and unconvertible times all become 0; 1.5 s becomes 1,500,000.
    if (!time.isNumeric() || time.value <= 0) {
        return 0;
    }
    const auto micros = time.valueInTimescale(microsTimescale);
    return micros && *micros > 0 ? static_cast<std::uint64_t>(*micros) : 0;
}

transport::VideoFrameHeader frameHeader(const FrameSendQueue::Outgoing& outgoing) {
    const EncodedPacket& packet = outgoing.packet;
    transport::VideoFrameHeader header;
    header.codec = wireCodecId(packet.codec);
    // The narrowing casts here and for the payload length lose nothing because send() lets only
    // packets that pass fitsTheWire() into the outbox. A new way into the outbox needs the same
    // check.
    header.width = static_cast<std::uint16_t>(packet.width);
    header.height = static_cast<std::uint16_t>(packet.height);
    header.presentationTimestampMicros = presentationMicros(packet.presentationTime);
    header.sequenceNumber = outgoing.sequence;
    header.keyframe = packet.isKeyframe;
    header.payloadLength = static_cast<std::uint32_t>(packet.data.size());
    header.captureWallClockMicros = packet.captureWallClockMicros;
    header.encodeDoneWallClockMicros = packet.encodeDoneWallClockMicros;
    header.wireOutWallClockMicros = 0; // stamped in place just before the hand-over
    return header;
}

} // namespace

std::shared_ptr<NetworkPacketSink> NetworkPacketSink::make(platform::Runtime& runtime) {
    // The sink has to be owned by a shared_ptr: transmit() and watchFlights() take
    // weak_from_this(), which would lock to nothing otherwise, and completions would then be
    // ignored.
    return std::make_shared<NetworkPacketSink>(Passkey{}, runtime);
}

NetworkPacketSink::NetworkPacketSink(Passkey, platform::Runtime& runtime)
    : runtime_(runtime) {}

// ---- Send (encoder output thread) -----------------------------------------------------------

void NetworkPacketSink::send(EncodedPacket packet) {
    enum class Notice { none, undeliverable };
    Notice notice = Notice::none;
    std::optional<Transmission> transmission;
    std::function<void()> forceKeyframe;
    const std::uint64_t byteCount = packet.data.size();
    const std::int32_t width = packet.width;
    const std::int32_t height = packet.height;
    {
        std::lock_guard lock(mutex_);
        // With no accepted generation or no connection the packet is dropped without a keyframe
        // request. The comparison keeps a late packet of an earlier encoder out of the stream of
        // the one that runs now.
        if (!state_.acceptedEncoderGeneration ||
            *state_.acceptedEncoderGeneration != packet.encoderGeneration || !state_.connection) {
            return;
        }
        if (!fitsTheWire(packet)) {
            // The pictures after it refer to it, so the stream starts over at a keyframe.
            state_.outbox.awaitingKeyframe = true;
            forceKeyframe = state_.forceKeyframe;
            notice = Notice::undeliverable;
        } else {
            // SendNow hands back the frame to write at once and Overflowed asks for a keyframe
            // later. Any other result needs nothing here, since frames that wait are taken by
            // handleCompletion().
            auto result = state_.outbox.enqueue(std::move(packet));
            if (auto* sendNow = std::get_if<FrameSendQueue::SendNow>(&result)) {
                transmission = inFlightOn(state_.connection, std::move(sendNow->outgoing));
            } else if (std::holds_alternative<FrameSendQueue::Overflowed>(result)) {
                // A frame is in flight (else nothing would wait): the keyframe follows it.
                ++state_.dropOverflowCount;
                state_.keyframeAfterFlight = true;
            }
        }
    }

    switch (notice) {
    case Notice::undeliverable:
        log_.info("packet too large to send (%llu bytes, %{public}s) \u2192 dropping it, "
                  "forcing keyframe",
                  byteCount, platform::sizeText(width, height));
        break;
    case Notice::none:
        break;
    }
    if (forceKeyframe) {
        forceKeyframe();
    }
    // transmit() locks the mutex itself, so it can only run after the scope above has ended.
    if (transmission) {
        transmit(std::move(*transmission));
    }
}

// ---- Transmit (either thread, without the lock) --------------------------------------------

void NetworkPacketSink::transmit(Transmission transmission) {
    const EncodedPacket& packet = transmission.outgoing.packet;
    // The header goes out in front of the picture, which the connection writes as the encoder
    // made it: a frame is never copied on its way to the socket.
    platform::Bytes header = transport::FrameCodec::encode(frameHeader(transmission.outgoing));
    // Read after the header is encoded, as close to the hand-over as possible. The same value is
    // stamped into the header and later serves as the start of the send latency.
    const std::uint64_t sendMicros = runtime_.mediaMicros();
    transport::FrameCodec::writeSendStamp(header, sendMicros);
    const auto byteCount = static_cast<std::int64_t>(header.size() + packet.data.size());
    {
        // The flight is noted before send(), because the completion may run on another thread at
        // once. Noted afterwards, it could outlive its own completion, and watchFlight() would
        // count a delivered frame as waiting. If attach() came in between, the frame still goes to
        // its old connection but leaves no flight in the new stream.
        std::lock_guard lock(mutex_);
        if (transmission.epoch == state_.attachEpoch &&
            transmission.connection == state_.connection) {
            state_.flight = Flight{transmission.epoch, sendMicros, byteCount};
        }
    }

    // The completion holds the connection weakly: the in-flight entry keeps it alive until the
    // completion has been handled, and the connection holding its own completion is no cycle.
    std::weak_ptr<platform::Connection> weakConnection = transmission.connection;
    transmission.connection->send(
        std::move(header), packet.data.storage(),
        [weakSelf = weak_from_this(), weakConnection, epoch = transmission.epoch, byteCount,
         sendMicros](std::optional<platform::NetworkError> error) {
            auto self = weakSelf.lock();
            auto connection = weakConnection.lock();
            if (self && connection) {
                self->handleCompletion(connection, epoch, byteCount, sendMicros, error);
            }
        });
}

// ---- Completions (main thread) --------------------------------------------------------------

void NetworkPacketSink::handleCompletion(const std::shared_ptr<platform::Connection>& connection,
                                         std::uint64_t epoch, std::int64_t byteCount,
                                         std::uint64_t sendMicros,
                                         const std::optional<platform::NetworkError>& error) {
    if (error) {
        handleSendError(connection, epoch, *error);
        return;
    }

    Adapted adapted;
    std::optional<Transmission> next;
    std::function<void()> forceKeyframe;
    std::shared_ptr<platform::Connection> released; // dropped after unlocking
    {
        std::lock_guard lock(mutex_);
        // Taken before any of the checks below, so that the entry of a replaced connection leaves
        // the list as well and the sink stops keeping that connection alive.
        released = takeInFlight(connection, epoch);
        const bool wasInFlight = released != nullptr;
        if (connection != state_.connection) {
            return; // detached or replaced meanwhile
        }
        if (epoch != state_.attachEpoch) {
            // Sent before this connection was attached again: the connection is free for the
            // current stream's first frame, but the figures belong to the earlier one.
            if (wasInFlight && state_.outbox.sending && !hasInFlight(connection)) {
                if (auto outgoing = state_.outbox.takeNext()) {
                    next = inFlightOn(connection, std::move(*outgoing));
                }
            }
        } else {
            const platform::ClockTime now = runtime_.now(platform::Clock::media);
            const double nowSeconds = std::chrono::duration<double>(now).count();
            const auto nowMicros = static_cast<std::int64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(now).count());
            state_.meter.record(byteCount, nowSeconds);
            // A frame stamped at 5,000,000 and completed at 5,042,000 took 42,000 microseconds.
            // The clamp keeps a negative difference out of the latency figures.
            const std::int64_t latency =
                std::max<std::int64_t>(0, nowMicros - static_cast<std::int64_t>(sendMicros));
            state_.sendLatency.record(latency, nowSeconds);
            state_.flight.reset();
            // Observed before takeNext(), so the backlog still counts the frame that goes out
            // next. A completed frame has no upper bound on what the link carried, hence none is
            // given.
            adapted = observeLink(latency, nowSeconds, std::nullopt);

            if (auto outgoing = state_.outbox.takeNext()) {
                next = inFlightOn(connection, std::move(*outgoing));
            }
            // The link is free for the keyframe an overflow asked for, unless one has come
            // meanwhile.
            if (std::exchange(state_.keyframeAfterFlight, false) &&
                state_.outbox.awaitingKeyframe) {
                forceKeyframe = state_.forceKeyframe;
            }
        }
    }

    // The new target is told before the keyframe is asked for, the same order attach() keeps, and
    // both come before the next frame is written.
    tell(std::move(adapted));
    if (forceKeyframe) {
        log_.info("send backlog overflowed \u2192 forcing keyframe");
        forceKeyframe();
    }
    if (next) {
        transmit(std::move(*next));
    }
}

void NetworkPacketSink::tell(Adapted adapted) {
    // The log line and the report are independent: a changed target is reported at once, while its
    // line may come with a later observation because targetToLog() spaces the lines out. This runs
    // without the lock, so the callback may use the sink.
    if (const auto& notice = adapted.notice) {
        log_.info("adapting to the link \u2192 %{public}lld bit/s at %{public}d fps (send "
                  "latency %{public}lld ms, %{public}zu waiting)",
                  static_cast<long long>(notice->target.bitrate), notice->target.framesPerSecond,
                  static_cast<long long>(notice->latencyMicros / 1000), notice->waiting);
    }
    if (adapted.report && adapted.onAdaptation) {
        adapted.onAdaptation(*adapted.report);
    }
}

// ---- The frame in flight (main thread) ------------------------------------------------------

void NetworkPacketSink::watchFlights() {
    // Called by attach() with the lock held and after the epoch was raised. The task keeps that
    // epoch, and its checks end it once another attach has followed.
    const std::uint64_t epoch = state_.attachEpoch;
    state_.flightWatch = runtime_.startTask(
        [weakSelf = weak_from_this(), runtime = &runtime_,
         epoch](platform::CancellationToken token) -> QCoro::Task<void> {
            const auto interval = std::chrono::duration_cast<platform::Duration>(
                std::chrono::duration<double>(flightCheckSeconds));
            for (;;) {
                co_await runtime->sleep(interval, platform::Clock::media, token);
                // The strong reference lives for one pass of the loop only, so a sleeping watch
                // does not keep the sink alive. The runtime is held by plain pointer and has to
                // outlive the task.
                const auto self = weakSelf.lock();
                if (!self) {
                    co_return;
                }
                const bool attached = self->watchFlight(epoch);
                if (!attached) {
                    co_return;
                }
            }
        });
}

bool NetworkPacketSink::watchFlight(std::uint64_t epoch) {
    Adapted adapted;
    {
        std::lock_guard lock(mutex_);
        // False ends the watch for good. The cases below that have nothing to judge return true
        // instead, because a later frame of the same attach may still get stuck.
        if (epoch != state_.attachEpoch || !state_.connection) {
            return false;
        }
        if (!state_.flight || state_.flight->epoch != epoch) {
            return true;
        }
        const platform::ClockTime now = runtime_.now(platform::Clock::media);
        const double nowSeconds = std::chrono::duration<double>(now).count();
        const auto nowMicros = static_cast<std::int64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(now).count());
        // A stalled link yields no completions and so no latency. The time the frame has waited so
        // far stands in for it, and it grows with each check, so pressure shows while the frame is
        // still stuck.
        const std::int64_t waited =
            nowMicros - static_cast<std::int64_t>(state_.flight->sentMicros);
        if (waited < pressureLatencyMicros) {
            return true;
        }
        // In that time the link carried less than the frame and what was ahead of it.
        std::optional<std::int64_t> carriedAtMost;
        if (waited >= wholeMicros(carriedJudgedAfterSeconds)) {
            // If the frame and the bytes ahead of it come to 150,000, a wait of 2 s gives 150,000
            // × 8 × 1,000,000 / 2,000,000 = 600,000 bit/s, and a wait of 4 s gives 300,000. The
            // longer the frame waits, the lower the bound. The divisor is kept at 1 or more.
            carriedAtMost = (state_.flight->byteCount + aheadOnTheLinkBytes) * 8 * 1'000'000 /
                            std::max<std::int64_t>(waited, 1);
        }
        adapted = observeLink(waited, nowSeconds, carriedAtMost);
    }
    tell(std::move(adapted));
    return true;
}

void NetworkPacketSink::handleSendError(const std::shared_ptr<platform::Connection>& connection,
                                        std::uint64_t epoch, const platform::NetworkError& error) {
    bool firstFailure = false;
    std::function<void()> forceKeyframe;
    std::shared_ptr<platform::Connection> released; // dropped after unlocking
    {
        std::lock_guard lock(mutex_);
        released = takeInFlight(connection, epoch);
        // A failure on a connection that is no longer attached only removes its entry; the backlog
        // and flags now belong to another stream.
        if (connection != state_.connection) {
            return;
        }
        // Whatever epoch the frame belonged to, the attached connection failed it. The frames
        // after it refer to pictures the tablet will never see, so a surviving connection has
        // to start over at a keyframe.
        state_.outbox.backlog.clear();
        // Another frame may still be under way on this connection, from before or after a repeated
        // attach. The outbox then has to keep waiting for that completion.
        state_.outbox.sending = hasInFlight(connection);
        state_.outbox.awaitingKeyframe = true;
        // The keyframe is asked for right below, so the one an overflow wanted after the flight is
        // covered.
        state_.keyframeAfterFlight = false;
        // With an older epoch the noted flight describes a frame of the current stream, which this
        // failure does not end.
        if (epoch == state_.attachEpoch) {
            state_.flight.reset();
        }
        // One log line per attach, since attach() clears the flag; the keyframe is requested on
        // each failure all the same.
        firstFailure = !state_.sendFailureLogged;
        state_.sendFailureLogged = true;
        forceKeyframe = state_.forceKeyframe;
    }
    if (firstFailure) {
        log_.info("send failed: %{public}s \u2192 dropping backlog", error.description());
    }
    if (forceKeyframe) {
        forceKeyframe();
    }
}

// ---- Main-thread operations -----------------------------------------------------------------

void NetworkPacketSink::attach(std::shared_ptr<platform::Connection> connection) {
    std::function<void()> forceKeyframe;
    std::function<void(bool)> onViewerChange;
    std::function<void(AdaptationTarget)> onNewLink;
    AdaptationTarget newLinkTarget;
    // Null detaches. This is read before the connection is moved into the state below, after which
    // the parameter is empty.
    const bool hasViewer = connection != nullptr;
    std::shared_ptr<platform::Connection> previous; // dropped after unlocking
    // Like the previous connection, the old outbox and the old watch are swapped into locals
    // declared outside the lock's scope, so dropping the packets and cancelling the task happen
    // with the mutex free.
    FrameSendQueue dropped;
    platform::TaskHandle watch;
    {
        std::lock_guard lock(mutex_);
        ++state_.attachEpoch;
        // Only a change between having a connection and having none is told. Replacing one
        // connection with another leaves the viewer state as it was.
        if ((state_.connection != nullptr) != hasViewer) {
            onViewerChange = state_.onViewerChange;
        }
        previous = std::exchange(state_.connection, std::move(connection));
        dropped = std::exchange(state_.outbox, FrameSendQueue{});
        // A frame of the previous attach may still be on this connection: the new stream's
        // first frame waits for its completion.
        state_.outbox.sending = state_.connection && hasInFlight(state_.connection);
        // Video reopened on the same connection (a new mode, a new encoder) goes on at what the
        // link was found to carry; a new link starts at the ceilings. Either way the target is
        // told again, to whichever encoder runs now.
        if (!state_.connection || state_.connection != previous) {
            state_.adaptation = AdaptationController::fresh(state_.adaptation.ceiling);
            state_.linkFps =
                LinkAdaptiveFrameRateController::fresh(state_.linkFps.frameRateCeiling);
            if (state_.connection) {
                onNewLink = state_.onNewLink;
                newLinkTarget = targetInEffect();
            }
        }
        // With no last target, the next observeLink() reports its target even if the figures are
        // the same as before the attach.
        state_.lastAppliedTarget.reset();
        state_.recoveryTriggerCount = 0;
        // Minus infinity counts as elapsed for any interval, so the first recovery request of a
        // new attach is never held back by the last stream's.
        state_.lastRecoveryAtSeconds = minusInfinitySeconds;
        state_.sendFailureLogged = false;
        state_.flight.reset();
        state_.keyframeAfterFlight = false;
        // Moved out before watchFlights() stores the new handle in the same place; the other way
        // round, the new watch would be the one cancelled.
        watch = std::exchange(state_.flightWatch, {});
        if (state_.connection) {
            forceKeyframe = state_.forceKeyframe;
            watchFlights();
        }
    }
    watch.cancel();
    // The new link's keyframe is made at its own rate, not at what the last link carried.
    if (onNewLink) {
        onNewLink(newLinkTarget);
    }
    if (forceKeyframe) {
        forceKeyframe();
    }
    // Told last, so that the rate and the keyframe request are already in place when a listener
    // begins to encode for the new viewer.
    if (onViewerChange) {
        onViewerChange(hasViewer);
    }
}

void NetworkPacketSink::requestRecovery(transport::RecoveryReason reason) {
    std::function<void()> forceKeyframe;
    {
        std::lock_guard lock(mutex_);
        // Without a callback the request returns before the time is stamped, so it does not use up
        // the debounce interval of a later one that could be served.
        if (!state_.forceKeyframe) {
            return;
        }
        const double now = runtime_.mediaSeconds();
        // A request that comes too early is dropped without moving the stamp. A steady run of
        // requests therefore still gets one through per interval instead of pushing the next
        // keyframe off forever.
        if (!hasElapsed(state_.lastRecoveryAtSeconds, now, recoveryDebounceSeconds)) {
            return;
        }
        state_.lastRecoveryAtSeconds = now;
        ++state_.recoveryTriggerCount;
        forceKeyframe = state_.forceKeyframe;
    }
    log_.info("recovery requested (%{public}s) \u2192 forcing keyframe",
              recoveryReasonName(reason));
    forceKeyframe();
}

SendStatsSnapshot NetworkPacketSink::statsSnapshot() const {
    std::lock_guard lock(mutex_);
    const auto latency = state_.sendLatency.summary();
    const AdaptationTarget target = targetInEffect();
    const AdaptationTarget& ceiling = state_.adaptation.ceiling;
    std::uint8_t pressureLevel = 0;
    // Level 0 means the target stands at both ceilings, however low they are: 2,500,000 bit/s
    // under a ceiling of 2,500,000 is 0. Under a ceiling of 12,000,000, a target of 8,000,000 is
    // level 1 and one of 3,000,000 is level 2.
    if (target.bitrate < ceiling.bitrate || target.framesPerSecond < ceiling.framesPerSecond) {
        pressureLevel = target.bitrate <= pressureLevelTwoBitrate ? 2 : 1;
    }
    return SendStatsSnapshot{
        .connected = state_.connection != nullptr,
        .sendFramesPerSecond = state_.meter.framesPerSecond(),
        .bytesSent = state_.meter.bytesSent,
        .latencyCurrentMicros = latency.current,
        .latencyMeanMicros = latency.mean,
        .latencyMaxMicros = latency.max,
        .dropOverflowCount = state_.dropOverflowCount,
        .currentBitrate = target.bitrate,
        .currentFps = target.framesPerSecond,
        .recoveryTriggerCount = state_.recoveryTriggerCount,
        .pressureLevel = pressureLevel,
    };
}

// As with the other setters, replacing the callback affects later operations only. One that copied
// the old callback before this lock was taken may still call it after the setter has returned.
void NetworkPacketSink::setForceKeyframe(std::function<void()> forceKeyframe) {
    std::lock_guard lock(mutex_);
    state_.forceKeyframe = std::move(forceKeyframe);
}

void NetworkPacketSink::setOnAdaptation(std::function<void(AdaptationTarget)> onAdaptation) {
    std::lock_guard lock(mutex_);
    state_.onAdaptation = std::move(onAdaptation);
}

// None makes send() drop each packet until a generation is accepted again.
void NetworkPacketSink::acceptGeneration(std::optional<std::uint64_t> generation) {
    std::lock_guard lock(mutex_);
    state_.acceptedEncoderGeneration = generation;
}

bool NetworkPacketSink::hasViewer() const {
    std::lock_guard lock(mutex_);
    return state_.connection != nullptr;
}

void NetworkPacketSink::setOnViewerChange(std::function<void(bool)> onViewerChange) {
    std::lock_guard lock(mutex_);
    state_.onViewerChange = std::move(onViewerChange);
}

void NetworkPacketSink::setOnNewLink(std::function<void(AdaptationTarget)> onNewLink) {
    std::lock_guard lock(mutex_);
    state_.onNewLink = std::move(onNewLink);
}

void NetworkPacketSink::resetAdaptation(std::int64_t bitrate, int framesPerSecond) {
    std::lock_guard lock(mutex_);
    if (state_.connection) {
        // The link is the same: what it was found to carry still holds under the new ceilings.
        state_.adaptation = state_.adaptation.withCeiling({bitrate, framesPerSecond});
        // A rate lowered to 36 under a ceiling of 60 stays 36 under 50 and becomes 30 under 30.
        state_.linkFps = state_.linkFps.withCeiling(framesPerSecond);
    } else {
        state_.adaptation = AdaptationController::fresh({bitrate, framesPerSecond});
        state_.linkFps = LinkAdaptiveFrameRateController::fresh(framesPerSecond);
    }
    // Nothing is reported from here; the cleared target makes the next completion or flight check
    // report the one in effect.
    state_.lastAppliedTarget.reset();
}

AdaptationTarget NetworkPacketSink::currentTarget() const {
    std::lock_guard lock(mutex_);
    return targetInEffect();
}

void NetworkPacketSink::setEncodeMode(EncodeMode mode, std::int64_t pinnedBitrate) {
    std::lock_guard lock(mutex_);
    // A change of mode restarts the frame rate controller at its ceiling but leaves the adaptive
    // one as it stands, so a return to adaptive goes on from its earlier target. A new pinned bit
    // rate alone keeps the lowered frame rate. The same mode and bit rate again change nothing.
    if (mode != state_.encodeMode) {
        state_.encodeMode = mode;
        state_.pinnedBitrate = pinnedBitrate;
        state_.linkFps = LinkAdaptiveFrameRateController::fresh(state_.linkFps.frameRateCeiling);
        state_.lastAppliedTarget.reset();
    } else if (pinnedBitrate != state_.pinnedBitrate) {
        state_.pinnedBitrate = pinnedBitrate;
        state_.lastAppliedTarget.reset();
    }
}

// ---- With the lock held ---------------------------------------------------------------------

AdaptationTarget NetworkPacketSink::targetInEffect() const {
    if (state_.encodeMode == EncodeMode::adaptive) {
        return state_.adaptation.target();
    }
    return {state_.pinnedBitrate, state_.linkFps.currentFps};
}

NetworkPacketSink::Adapted
NetworkPacketSink::observeLink(std::int64_t latencyMicros, double nowSeconds,
                               std::optional<std::int64_t> carriedAtMost) {
    const std::size_t backlogLength = state_.outbox.backlog.size();
    // Only the controller of the mode in effect is fed; the other keeps its state. The overflow
    // count passed on is the running total, not the number since the last observation.
    if (state_.encodeMode == EncodeMode::adaptive) {
        state_.adaptation.observe(backlogLength, state_.dropOverflowCount, latencyMicros,
                                  nowSeconds, carriedAtMost);
    } else {
        std::optional<double> share;
        // 3,000,000 bit/s carried against 12,000,000 pinned is a share of 0.25. Without a positive
        // pinned rate there is no share, which also rules out a division by zero.
        if (carriedAtMost && state_.pinnedBitrate > 0) {
            share = static_cast<double>(*carriedAtMost) / static_cast<double>(state_.pinnedBitrate);
        }
        state_.linkFps.observe(backlogLength, state_.dropOverflowCount, latencyMicros, nowSeconds,
                               share);
    }
    Adapted adapted;
    const AdaptationTarget target = targetInEffect();
    // The target is remembered as it is reported, so repeated observations at an unchanged rate do
    // not call the encoder again. An empty last target differs from any target.
    if (state_.lastAppliedTarget != target) {
        state_.lastAppliedTarget = target;
        adapted.report = target;
        adapted.onAdaptation = state_.onAdaptation;
    }
    adapted.notice = targetToLog(latencyMicros, backlogLength, nowSeconds);
    return adapted;
}

// A user's log shows how the stream follows the link: each change of the target, but no more
// than one line a second however fast the steps come; a change within the second is logged with
// the first completion after it, so the last target reached is always in the log.
std::optional<NetworkPacketSink::TargetNotice>
NetworkPacketSink::targetToLog(std::int64_t latencyMicros, std::size_t waiting,
                               double nowSeconds) {
    const AdaptationTarget target = targetInEffect();
    // Compared with the last logged target, not the last step: if the rate falls from 60 to 36 and
    // is back at 60 before a line is due, nothing is logged.
    if (state_.loggedTarget == target ||
        !hasElapsed(state_.targetLoggedAtSeconds, nowSeconds, targetLogSeconds)) {
        return std::nullopt;
    }
    state_.loggedTarget = target;
    state_.targetLoggedAtSeconds = nowSeconds;
    return TargetNotice{target, latencyMicros, waiting};
}

NetworkPacketSink::Transmission
NetworkPacketSink::inFlightOn(std::shared_ptr<platform::Connection> connection,
                              FrameSendQueue::Outgoing outgoing) {
    // Entered under the same lock that released the frame from the outbox, so the completion
    // always finds its entry. The entry takes a copy of the connection, and only the next line
    // moves the parameter away.
    state_.inFlight.push_back({connection, state_.attachEpoch});
    return Transmission{std::move(outgoing), std::move(connection), state_.attachEpoch};
}

std::shared_ptr<platform::Connection>
NetworkPacketSink::takeInFlight(const std::shared_ptr<platform::Connection>& connection,
                                std::uint64_t epoch) {
    // Connection and epoch have to match together, because the same connection can hold a frame
    // from before a repeated attach. Null tells the caller that no such frame was under way.
    auto found =
        std::find_if(state_.inFlight.begin(), state_.inFlight.end(), [&](const InFlight& entry) {
            return entry.connection == connection && entry.epoch == epoch;
        });
    if (found == state_.inFlight.end()) {
        return nullptr;
    }
    // The reference is moved out before the entry is erased and then returned, so the caller can
    // let go of the connection after unlocking.
    auto held = std::move(found->connection);
    state_.inFlight.erase(found);
    return held;
}

bool NetworkPacketSink::hasInFlight(const std::shared_ptr<platform::Connection>& connection) const {
    // The epoch is left out on purpose here: a frame of an earlier attach occupies the connection
    // just as much as one of the current stream.
    return std::any_of(state_.inFlight.begin(), state_.inFlight.end(),
                       [&](const InFlight& entry) { return entry.connection == connection; });
}

} // namespace orvane
