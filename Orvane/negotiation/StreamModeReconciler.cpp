/*
 * Keeps the Mac's encoder, the admitted tablet's display and the open video in agreement on one
 * mode, through admission, failure and recovery. A tablet with negotiated decoder capabilities
 * gets a planned mode; any other gets a legacy encoder for a codec. A plan is computed afresh from
 * source_, displayRequest_ and the coordinator's exclusions, so those are brought up to date
 * before video opens, and a recorded failure steers the next plan elsewhere. Much of the work
 * suspends, so sessionGeneration_ and the admission ticket are compared again after waits.
 * Operations queued on chain_ call the plain methods directly, because awaiting the chain from
 * inside itself would never end.
 */
#include "Orvane/negotiation/StreamModeReconciler.hpp"

#include "Orvane/link/VideoStreamServer.hpp"
#include "Orvane/negotiation/VideoModePlanner.hpp"
#include "Orvane/pipeline/EncodeError.hpp"
#include "OrvaneTransport/VideoLadder.hpp"
#include "Platform/runtime/Cancellation.hpp"
#include "Platform/system/Log.hpp"

#include <chrono>
#include <cmath>
#include <exception>
#include <string>
#include <utility>

namespace orvane {

namespace {

const platform::Logger& reconcilerLog() {
    static const platform::Logger logger{"StreamModeReconciler"};
    return logger;
}

// Rethrowing is how the type behind an exception_ptr is found. The pointer must not be null, since
// std::rethrow_exception has undefined behaviour on null; the caller here passes the exception it
// is handling.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const EncodeError& encodeError) {
        return encodeError.description();
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        return "unknown error";
    }
}

// The video ladder's size at an index, width the long side; turned for the tall shape.
PixelSize ladderSize(int ladderIndex, VideoShape shape) {
    // The cast turns a negative index into a huge unsigned one, so encoderProduces checks the
    // range before it asks for a size.
    const auto& size = transport::VideoLadder::sizes.at(static_cast<std::size_t>(ladderIndex));
    return shape == VideoShape::tall ? PixelSize{size.height, size.width}
                                     : PixelSize{size.width, size.height};
}

// "hevc 2560×1600 at 30" for the log.
std::string modeText(const VideoMode& mode) {
    return std::string(videoCodecText(mode.codec)) + " " +
           ladderSize(mode.ladderIndex, mode.shape).description() + " at " +
           std::to_string(mode.frameRate);
}

} // namespace

StreamModeReconciler::DropClient
StreamModeReconciler::droppingClientOf(std::weak_ptr<VideoStreamServer> server) {
    // The callback holds the server weakly, so it neither keeps the server alive nor depends on
    // it: once the server is gone, a drop does nothing.
    return [server = std::move(server)](std::string_view cause) {
        if (const auto live = server.lock()) {
            live->closeConnection(cause);
        }
    };
}

StreamModeReconciler::DisplaySize
StreamModeReconciler::defaultDisplaySize(const platform::DisplayServices& services) {
    // The services are captured by reference and must outlive the returned function. An empty
    // answer makes planMode report Unplannable, which drops the client when video is about to
    // open.
    return [&services](std::uint32_t displayID) -> std::optional<PixelSize> {
        const std::optional<platform::DisplayMode> mode = services.currentMode(displayID);
        if (!mode) {
            return std::nullopt;
        }
        return PixelSize{mode->pixelWidth, mode->pixelHeight};
    };
}

// The object has to be owned by a shared_ptr: queued operations hold it through shared_from_this,
// and the deadline timer watches it through weak_from_this.
std::shared_ptr<StreamModeReconciler> StreamModeReconciler::make(platform::Runtime& runtime,
                                                                 Collaborators collaborators) {
    return std::make_shared<StreamModeReconciler>(Passkey{}, runtime, std::move(collaborators));
}

// Members initialise in the order of their declaration, and coordinator_ is built from
// issueToken_, so issueToken_ must be declared before it. The references taken here, runtime,
// encoder and video among them, must outlive the reconciler.
StreamModeReconciler::StreamModeReconciler(Passkey, platform::Runtime& runtime,
                                           Collaborators collaborators)
    : runtime_(runtime)
    , encoder_(collaborators.encoder)
    , video_(collaborators.video)
    , dropClient_(std::move(collaborators.dropClient))
    , sink_(std::move(collaborators.sink))
    , displaySize_(std::move(collaborators.displaySize))
    , tuning_(std::move(collaborators.tuning))
    , issueToken_(std::move(collaborators.issueToken))
    , now_(std::move(collaborators.now))
    , sleep_(std::move(collaborators.sleep))
    , displaySettings_(collaborators.displaySettings)
    , timing_(collaborators.timing)
    , screenArrangement_(collaborators.screenArrangement)
    , encoderCapabilities_(std::move(collaborators.encoderCapabilities))
    , coordinator_(CompatibilityCoordinator::initial(issueToken_))
    , chain_(runtime) {
    // The default clock and the default sleep below both run on the media clock, so a delay worked
    // out from one is waited out on the same timeline. Someone who supplies one of them should
    // supply a matching other. Parts of a millisecond are cut off: 1.9 ms reads as 1.
    if (!now_) {
        now_ = [&runtime] {
            const auto uptime = runtime.now(platform::Clock::media);
            return static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(uptime).count());
        };
    }
    if (!sleep_) {
        sleep_ = [&runtime](platform::Duration duration, platform::CancellationToken token) {
            return runtime.sleep(duration, platform::Clock::media, std::move(token));
        };
    }
    if (!tuning_) {
        tuning_ = [](TuningProfile) { return StreamTuning{}; };
    }
}

StreamModeReconciler::~StreamModeReconciler() {
    // The timer's task holds no strong reference while it sleeps, so it does not delay
    // destruction, but without the cancel it would stay asleep until its deadline for nothing.
    deadlineTimer_.cancel();
}

// ---- Serialized entries ------------------------------------------------------------------------

QCoro::Task<void>
StreamModeReconciler::serializedVoid(std::function<QCoro::Task<void>()> operation) {
    // The queued operation keeps the reconciler alive until it has run.
    auto entry = chain_.append<void>(
        [self = shared_from_this(), operation = std::move(operation)] { return operation(); });
    // Not to be awaited from an operation already running on chain_: the new entry would wait for
    // that operation, and the operation for the entry. An error thrown by the operation comes out
    // here, while the entries behind it still run.
    co_await entry;
}

QCoro::Task<bool>
StreamModeReconciler::serializedBool(std::function<QCoro::Task<bool>()> operation) {
    auto entry = chain_.append<bool>(
        [self = shared_from_this(), operation = std::move(operation)] { return operation(); });
    co_return co_await entry;
}

QCoro::Task<void>
StreamModeReconciler::serializedFallible(std::function<QCoro::Task<void>()> operation) {
    auto entry = chain_.append<void>(
        [self = shared_from_this(), operation = std::move(operation)] { return operation(); });
    co_await entry;
}

QCoro::Task<std::optional<TabletPosition>> StreamModeReconciler::serializedPosition(
    std::function<QCoro::Task<std::optional<TabletPosition>>()> operation) {
    auto entry = chain_.append<std::optional<TabletPosition>>(
        [self = shared_from_this(), operation = std::move(operation)] { return operation(); });
    co_return co_await entry;
}

QCoro::Task<ArrangementResult> StreamModeReconciler::serializedArrangement(
    std::function<QCoro::Task<ArrangementResult>()> operation) {
    auto entry = chain_.append<ArrangementResult>(
        [self = shared_from_this(), operation = std::move(operation)] { return operation(); });
    co_return co_await entry;
}

// ---- Small helpers -----------------------------------------------------------------------------

int StreamModeReconciler::frameRateCeiling(double fps) {
    // Only a finite value inside the range converts to an integer without undefined behaviour.
    if (!std::isfinite(fps) || fps < 1.0 || fps > 1000.0) {
        reconcilerLog().notice("the tuning's frame rate %{public}s is not usable; using 60",
                               std::to_string(fps));
        return 60;
    }
    // The conversion cuts the fraction, so 59.94 becomes 59 and the result never exceeds what the
    // tuning allows.
    return static_cast<int>(fps);
}

// Decides whether the encoder may keep running for a mode. For a planned encoder the mode's
// componentIndex is left out of the comparison, since it names a decoder on the tablet: a plan
// that merely moves to another component needs no rebuild. openVideo then hands the new mode to
// the encoder through applyPlannedMode.
bool StreamModeReconciler::encoderProduces(const RunningEncoder& running, const VideoMode& mode) {
    if (const VideoMode* planned = running.configuration.plannedMode()) {
        return planned->codec == mode.codec && planned->profile == mode.profile &&
               planned->level == mode.level && planned->ladderIndex == mode.ladderIndex &&
               planned->shape == mode.shape && planned->frameRate == mode.frameRate;
    }
    if (mode.ladderIndex < 0 ||
        mode.ladderIndex >= static_cast<int>(transport::VideoLadder::sizes.size())) {
        return false;
    }
    // A legacy encoder carries no plan to compare with, so it counts as a match only at 60 frames
    // a second and at one profile per codec, 16 for hevc and 3 for h264. An hevc mode at 30
    // therefore asks for a rebuild even when codec and size agree.
    const std::uint8_t defaultProfile = mode.codec == VideoCodec::hevc ? 16 : 3;
    return running.setup.codec == mode.codec &&
           running.encodeSize == ladderSize(mode.ladderIndex, mode.shape) && mode.frameRate == 60 &&
           mode.profile == defaultProfile;
}

StreamTuning StreamModeReconciler::tuningFor(const ClientProfile& client) const {
    return tuning_(client.isLoopback ? TuningProfile::cable : TuningProfile::wireless);
}

// Computes a plan without changing any state, so it can be asked again whenever its inputs move.
// The two failures mean different things to callers: Unplannable says an input is missing, so
// openVideo drops the client, while NoMode says the inputs were complete and nothing fits, which
// leads to the wide shape or to a terminal record.
StreamModeReconciler::PlanOutcome StreamModeReconciler::planMode() const {
    const auto* negotiated = std::get_if<NegotiatedSource>(&source_);
    if (!negotiated || !displayID_ || !displaySize_) {
        return Unplannable{};
    }
    const std::optional<PixelSize> size = displaySize_(*displayID_);
    if (!size) {
        return Unplannable{};
    }
    // Without a display request the plan covers the display's own pixels in the wide shape. A
    // request replaces both picture and shape, yet the display must still have been readable
    // above, or there is no plan at all.
    PixelSize picture = *size;
    VideoShape shape = VideoShape::wide;
    std::vector<std::uint16_t> masks;
    if (displayRequest_) {
        picture = displayRequest_->picture;
        shape = displayRequest_->shape;
        masks = displayRequest_->tallPointMasks;
    }
    const TabletDecoders decoders{negotiated->capabilities, std::move(masks)};
    // The first pass accepts just those modes an encoder here can sustain at their frame rate; the
    // looser pass below runs only when this one finds nothing.
    VideoModePlanner::Plan plan = VideoModePlanner::plan(
        decoders, picture, negotiated->frameRateCeiling, shape, planningExclusions(true),
        coordinator_.episodes.activeOriginMs, nowMs());
    if (!plan.mode) {
        // Nothing the tablet plays is sustained here: a mode that the software encoder at least
        // opens, encoded at the rate it manages, rather than no video.
        plan = VideoModePlanner::plan(decoders, picture, negotiated->frameRateCeiling, shape,
                                      planningExclusions(false),
                                      coordinator_.episodes.activeOriginMs, nowMs());
    }
    if (!plan.mode) {
        return NoMode{};
    }
    return Planned{*plan.mode, plan.reason};
}

// Adds what the Mac's encoders can't serve to the failures seen so far. The additions go into a
// copy: coordinator_.exclusions must keep real failures only, because its being empty is how
// noCommonMode is told from exhausted.
ModeExclusions StreamModeReconciler::planningExclusions(bool sustained) const {
    ModeExclusions exclusions = coordinator_.exclusions;
    const auto capabilities = encoderCapabilities_ ? encoderCapabilities_() : nullptr;
    // With no measurement at hand nothing more is ruled out, so a plan may pick a mode that the
    // encoder then refuses; startEncoder handles that by excluding it and planning again.
    if (!capabilities) {
        return exclusions;
    }
    struct CodecProfiles {
        VideoCodec codec;
        std::vector<std::uint8_t> profiles;
    };
    // An exclusion matches one exact profile and one exact rate. A profile or rate that the
    // planner could pick but that is missing from these loops would slip past the encoders'
    // limits.
    const std::vector<CodecProfiles> planned{{VideoCodec::hevc, {16}},
                                             {VideoCodec::h264, {3, 2, 1}}};
    const int ladderSizes = static_cast<int>(transport::VideoLadder::sizes.size());
    for (const auto& [codec, profiles] : planned) {
        const CodecEncoders& encoders = capabilities->of(codec);
        for (int ladderIndex = 0; ladderIndex < ladderSizes; ++ladderIndex) {
            for (const int frameRate : {60, 30}) {
                // An encoder that opens in hardware serves every size and rate of its codec.
                // Otherwise software is asked for the real rate in the sustained pass and for a
                // rate of 1 in the other. A size that software serves at 1, but at neither 30 nor
                // 60, is thus excluded at both rates in the first pass and at neither in the
                // second.
                const bool served =
                    encoders.hardwareOpens ||
                    (sustained ? capabilities->softwareServes(codec, ladderIndex, frameRate)
                               : capabilities->softwareServes(codec, ladderIndex, 1));
                if (served) {
                    continue;
                }
                for (const std::uint8_t profile : profiles) {
                    // The measurement does not depend on the shape, so both get the same answer.
                    // One unserved h264 size and rate adds 3 profiles times 2 shapes, 6 entries;
                    // hevc adds 2. Inserting an exclusion that is already there changes nothing.
                    for (const VideoShape shape : {VideoShape::wide, VideoShape::tall}) {
                        exclusions.encoder.insert(
                            EncoderExclusion{codec, profile, ladderIndex, shape, frameRate});
                    }
                }
            }
        }
    }
    return exclusions;
}

// Gives a configuration even when no mode can be planned: Unplannable and NoMode both fall back to
// the tuning's codec, so an encoder can still be started. The difference between the two is lost
// here, and openVideo asks planMode itself to act on it.
EncoderConfiguration StreamModeReconciler::sourceConfiguration() const {
    if (const auto* legacy = std::get_if<LegacySource>(&source_)) {
        return EncoderConfiguration::legacy(legacy->codec);
    }
    const PlanOutcome outcome = planMode();
    if (const auto* planned = std::get_if<Planned>(&outcome)) {
        return EncoderConfiguration::planned(planned->mode);
    }
    return EncoderConfiguration::legacy(std::get<NegotiatedSource>(source_).fallbackCodec);
}

void StreamModeReconciler::dropAnyClient(std::string_view cause) {
    if (dropClient_) {
        dropClient_(cause);
    }
}

// dropAnyClient closes whichever client is connected, as it takes no ticket. This check keeps an
// admission that finishes late from disconnecting a tablet that has replaced its own.
void StreamModeReconciler::dropIfCurrent(AdmissionTicket ticket, std::string_view cause) {
    if (video_.isCurrent(ticket)) {
        dropAnyClient(cause);
    }
}

void StreamModeReconciler::recordTiming(TimingEvent event) {
    if (timing_) {
        timing_->record(event, std::nullopt);
    }
}

// ---- Sessions ----------------------------------------------------------------------------------

QCoro::Task<void> StreamModeReconciler::startSession(std::uint32_t displayID, VideoCodec codec) {
    runtime_.assertMainThread("StreamModeReconciler::startSession");
    // Raising the generation makes work still suspended for an earlier session stop at its next
    // comparison. This call keeps the new value to notice the same about itself.
    const std::uint64_t generation = ++sessionGeneration_;
    displayID_ = displayID;
    // A negotiated source stays: the last tablet's decoders govern the encoder after a restart.
    if (std::holds_alternative<LegacySource>(source_)) {
        source_ = LegacySource{codec};
    }
    // The old session's exclusions, pending terminal reason and recovery episode go before
    // sourceConfiguration runs, since they would otherwise narrow the first plan of the new
    // session. displayID_ is already set above for the same plan.
    coordinator_ = CompatibilityCoordinator::initial(issueToken_);
    negotiatedTicket_.reset();
    cancelDeadline();
    co_await startEncoder(sourceConfiguration(), displayID, generation);
}

// Tries until an encoder runs or nothing is left to try. A hang repeats the same configuration, a
// refused planned mode is excluded and planned around, and other errors go to the caller. The loop
// ends at the latest when a legacy configuration is refused, or when start throws another case
// such as restartRequired.
QCoro::Task<void> StreamModeReconciler::startEncoder(EncoderConfiguration configuration,
                                                     std::uint32_t displayID,
                                                     std::uint64_t generation) {
    for (;;) {
        std::optional<EncodeError> failure;
        try {
            co_await encoder_.start(displayID, configuration, sink_);
        } catch (const EncodeError& error) {
            failure = error;
        }
        if (!failure) {
            // The session may have ended or been replaced while the encoder was starting. A caller
            // must not take that for success, so the encoder is stopped again and the call ends in
            // a CancellationError.
            if (sessionGeneration_ == generation) {
                resumeCodec_ = configuration.codec();
                co_return;
            }
            // The session this start was for is over: the fresh encoder must not run on.
            co_await encoder_.stop();
            throw platform::CancellationError{};
        }
        const EncodeError::Case failed = failure->errorCase();
        if (failed != EncodeError::Case::configurationFailed &&
            failed != EncodeError::Case::encoderHung) {
            throw *failure;
        }
        // Checked before the failure is noted: coordinator_ may by now belong to a newer session,
        // which must not inherit an exclusion from this one.
        if (sessionGeneration_ != generation) {
            throw platform::CancellationError{};
        }
        if (failed == EncodeError::Case::encoderHung) {
            reconcilerLog().error(
                "the encoder hung while starting; retrying the same setup with a fresh one");
            continue;
        }
        reconcilerLog().error("no Mac encoder accepts the setup: %{public}s", failure->reason());
        const VideoMode* mode = configuration.plannedMode();
        // A legacy configuration has no mode to exclude, so a new plan could not differ because of
        // this failure and the error ends the loop.
        if (!mode) {
            throw *failure;
        }
        // The failure is noted first so that the next plan avoids it. If an hevc mode is refused,
        // sourceConfiguration returns the next mode that fits, or the legacy fallback codec when
        // none does; if that is refused as well, the check above throws.
        coordinator_.noteEncoderFailure(*mode, nowMs());
        configuration = sourceConfiguration();
    }
}

// Turns every way a start can fail into false, so callers need no handlers. A refused
// configuration is not logged here because startEncoder has logged it, and a cancellation is
// silent because the session it belonged to is over.
QCoro::Task<bool> StreamModeReconciler::tryStartEncoder(EncoderConfiguration configuration,
                                                        std::uint32_t displayID,
                                                        std::uint64_t generation) {
    try {
        co_await startEncoder(std::move(configuration), displayID, generation);
        co_return true;
    } catch (const EncodeError& error) {
        if (error.errorCase() == EncodeError::Case::restartRequired) {
            reconcilerLog().error(
                "too many encoders stopped responding this run; Orvane must be restarted");
            if (onRestartRequired) {
                onRestartRequired();
            }
        } else if (error.errorCase() != EncodeError::Case::configurationFailed) {
            reconcilerLog().error("encoder start failed: %{public}s", error.description());
        }
    } catch (const platform::CancellationError&) {
    } catch (...) {
        reconcilerLog().error("encoder start failed: %{public}s",
                              describe(std::current_exception()));
    }
    co_return false;
}

// Replaces the encoder while the client stays connected, as opposed to reconnect, which drops it.
// False covers a missing display, a session that changed and a failed start alike.
QCoro::Task<bool> StreamModeReconciler::rebuildEncoder(EncoderConfiguration configuration) {
    if (!displayID_) {
        co_return false;
    }
    // Both values are copied before the stop suspends: reset may clear displayID_ in the meantime,
    // and a changed generation shows that the encoder now belongs to another session.
    const std::uint64_t generation = sessionGeneration_;
    const std::uint32_t displayID = *displayID_;
    co_await encoder_.stop();
    if (sessionGeneration_ != generation) {
        co_return false;
    }
    co_return co_await tryStartEncoder(std::move(configuration), displayID, generation);
}

// Replaces the encoder and makes the tablet come back through admission, where it learns the mode.
// The generation is compared before the drop, since a client connected by then may belong to a
// newer session. The start follows even if no client was there to drop.
QCoro::Task<bool> StreamModeReconciler::reconnect(EncoderConfiguration configuration) {
    if (!displayID_) {
        co_return false;
    }
    const std::uint64_t generation = sessionGeneration_;
    const std::uint32_t displayID = *displayID_;
    co_await encoder_.stop();
    if (sessionGeneration_ != generation) {
        co_return false;
    }
    // The tablet connects again and is admitted afresh.
    dropAnyClient("the encoder restarts; the tablet reconnects to be admitted afresh");
    co_return co_await tryStartEncoder(std::move(configuration), displayID, generation);
}

// ---- Opening video -----------------------------------------------------------------------------

QCoro::Task<void> StreamModeReconciler::openVideo(AdmissionTicket ticket, int budget,
                                                  std::optional<RestorableDisplay> restorable) {
    if (!video_.isCurrent(ticket)) {
        co_return;
    }
    // Set before the terminal branch, because goTerminal sends its record to negotiatedTicket_. A
    // reason is pending here when an earlier goTerminal found no current tablet to tell.
    negotiatedTicket_ = ticket;
    if (coordinator_.pendingTerminal) {
        co_await goTerminal(*coordinator_.pendingTerminal);
        co_return;
    }
    const PlanOutcome outcome = planMode();
    if (std::holds_alternative<Unplannable>(outcome)) {
        reconcilerLog().notice(
            "the display's size can't be read, so no mode can be planned; dropping the client");
        dropAnyClient("no mode can be planned");
        co_return;
    }
    if (std::holds_alternative<NoMode>(outcome)) {
        // The stored display is used only if it came from this same admission; another one would
        // lay out a different tablet's display. The new admission starts with a full rebuild
        // budget.
        if (displayRequest_ && displayRequest_->shape == VideoShape::tall && admittedDisplay_ &&
            admittedDisplay_->client.admission == ticket) {
            // Laid out again without the tall shape; video opening starts over from there.
            co_await admitDisplay(*admittedDisplay_, false);
            co_return;
        }
        // With no recorded failure, the two sides had no mode in common from the start. With at
        // least one, the modes that might have served have been used up.
        co_await goTerminal(coordinator_.exclusions.empty() ? TerminalReason::noCommonMode
                                                            : TerminalReason::exhausted);
        co_return;
    }
    const Planned planned = std::get<Planned>(outcome);
    const std::optional<RunningEncoder> running = encoder_.running();
    // A restorable display forces a rebuild even if the running encoder already fits the mode. It
    // is present only when the display admission reported a previous state, and it is also what
    // rebuildBeforeVideo returns to if the rebuild fails.
    const bool rebuild =
        restorable.has_value() || !running || !encoderProduces(*running, planned.mode);
    // openVideo and rebuildBeforeVideo call each other, and the budget is what ends that. With 1
    // left, a mismatch rebuilds and comes back with 0; a second mismatch then goes on to the
    // reconnect below.
    if (rebuild && budget > 0) {
        co_await rebuildBeforeVideo(planned.mode, ticket, budget - 1, std::move(restorable));
        co_return;
    }
    if (rebuild) {
        reconcilerLog().error(
            "the plan kept moving while the encoder was rebuilt; restarting with a reconnect");
        const EncoderConfiguration configuration = EncoderConfiguration::planned(planned.mode);
        co_await reconnect(configuration);
        co_return;
    }
    // The encoder is told the mode even though it already matches, as a field that encoderProduces
    // ignores, such as componentIndex, may have changed. The rotation is added after issue because
    // the coordinator is not given it.
    encoder_.applyPlannedMode(planned.mode);
    transport::EffectiveMode effective = coordinator_.issue(planned.mode, planned.reason, nowMs());
    effective.rotation = rotationByte_;
    if (video_.openVideo(ticket, effective)) {
        recordTiming(TimingEvent::effectiveMode);
    }
}

QCoro::Task<void>
StreamModeReconciler::rebuildBeforeVideo(VideoMode mode, AdmissionTicket ticket, int budget,
                                         std::optional<RestorableDisplay> restorable) {
    reconcilerLog().notice(
        "the running encoder does not produce the negotiated mode; rebuilding it before video "
        "opens");
    const EncoderConfiguration configuration = EncoderConfiguration::planned(mode);
    // On success the restorable display is let go: passing it on would force yet another rebuild.
    // On failure the earlier display state is tried, and only when that can't be done either is
    // the client dropped.
    const bool rebuilt = co_await rebuildEncoder(configuration);
    if (rebuilt) {
        // Planned again there: the start may have added exclusions.
        co_await openVideo(ticket, budget, std::nullopt);
        co_return;
    }
    bool restored = false;
    if (restorable) {
        restored = co_await restoreDisplay(*restorable, ticket, budget);
    }
    if (restored) {
        co_return;
    }
    dropIfCurrent(ticket, "the encoder could not be rebuilt for the negotiated mode");
}

// Puts the display back to its state before this admission and opens video there. True means that
// openVideo has taken over the ticket, whatever came of it, so the caller must not drop the
// client; false means nothing was opened.
QCoro::Task<bool> StreamModeReconciler::restoreDisplay(RestorableDisplay restorable,
                                                       AdmissionTicket ticket, int budget) {
    if (!displaySettings_ || !video_.isCurrent(ticket)) {
        co_return false;
    }
    // What the previous state would mean for the tablet is worked out before the display is
    // touched, so a state that can't be used leaves the display as it is.
    const DisplayPreparation preparation = displaySettings_->preparationFromReadMode(
        restorable.previous.state, restorable.applied, restorable.request);
    const auto* ready = std::get_if<DisplayReady>(&preparation);
    if (!ready) {
        co_return false;
    }
    const AppliedChoices applied = ready->applied;
    const bool restored = co_await displaySettings_->restorePrevious(restorable.previous,
                                                                     restorable.request.displayID);
    if (!restored) {
        co_return false;
    }
    // Recorded before video opens, since planMode takes picture, shape and masks from the display
    // request that this call sets.
    recordConnectedDisplay(applied, restorable.admitted);
    co_await openVideo(ticket, budget, std::nullopt);
    co_return true;
}

// ---- Immediate actions and the pipeline --------------------------------------------------------

void StreamModeReconciler::reset() {
    runtime_.assertMainThread("StreamModeReconciler::reset");
    // Work that is suspended sees the new generation at its next comparison and gives up. The
    // encoder is left running here, because stopping it suspends; stopIfCurrent does that. source_
    // also stays, so a later startSession can plan for the last tablet.
    ++sessionGeneration_;
    displayID_.reset();
    setConnectedDisplay(std::nullopt);
    cancelDeadline();
}

QCoro::Task<void> StreamModeReconciler::stopIfCurrent(std::uint64_t generation) {
    // The caller passes the generation it means to stop. If a session has begun since, the encoder
    // is that session's and is left alone.
    if (sessionGeneration_ != generation) {
        co_return;
    }
    co_await encoder_.stop();
    dropAnyClient("the encoder stopped");
}

void StreamModeReconciler::clientDropped(ClientDropCause) {
    runtime_.assertMainThread("StreamModeReconciler::clientDropped");
    // Nothing else is cleared: connectedDisplay_ stays, and connectedTicketIsCurrent hides it once
    // its ticket is no longer current.
    coordinator_.noteTabletLost(nowMs());
}

std::optional<std::string> StreamModeReconciler::currentTabletDeviceId() const {
    const ClientProfile* client = nullptr;
    // A tablet being admitted goes before the recorded one, which during a second layout without
    // the tall shape may still be set from the first. The ticket check applies to both, so a
    // tablet that has gone is not named.
    if (admittingClient_) {
        client = &*admittingClient_;
    } else if (connectedDisplay_) {
        client = &connectedDisplay_->client;
    }
    if (!client || !video_.isCurrent(client->admission)) {
        return std::nullopt;
    }
    return client->deviceId;
}

QCoro::Task<bool> StreamModeReconciler::restartPipeline() {
    // No failure is noted first, so with unchanged inputs the same mode comes back on a fresh
    // encoder.
    const EncoderConfiguration configuration = sourceConfiguration();
    co_return co_await reconnect(configuration);
}

// ---- Failures and recovery ---------------------------------------------------------------------

QCoro::Task<void> StreamModeReconciler::encoderFailedPlannedMode(std::uint64_t generation,
                                                                 std::string message) {
    std::function<QCoro::Task<void>()> reconnectAfterFailure = [this, generation,
                                                                message]() -> QCoro::Task<void> {
        // Compared when the operation gets its turn, not when it is queued. This generation
        // numbers encoders, not sessions: if another encoder runs by now, the report is about one
        // already replaced, and acting on it would exclude the new encoder's mode.
        const std::optional<RunningEncoder> running = encoder_.running();
        if (!running || running->generation != generation) {
            co_return;
        }
        reconcilerLog().error("encoder failed its planned mode: %{public}s", message);
        if (const VideoMode* mode = running->configuration.plannedMode()) {
            coordinator_.noteEncoderFailure(*mode, nowMs());
        }
        // Planned after the exclusion above, so the failed mode is not chosen again. A legacy
        // encoder has no mode to exclude and is restarted as sourceConfiguration says.
        const EncoderConfiguration configuration = sourceConfiguration();
        co_await reconnect(configuration);
        armDeadline();
    };
    co_await serializedVoid(reconnectAfterFailure);
}

QCoro::Task<void> StreamModeReconciler::encoderHung(std::uint64_t generation) {
    std::function<QCoro::Task<void>()> rebuild = [this, generation]() -> QCoro::Task<void> {
        // A late report about an encoder that has been replaced is ignored here too. Unlike a
        // failed mode, a hang excludes nothing: the configuration is taken from the encoder itself
        // and started again without a new plan.
        const std::optional<RunningEncoder> running = encoder_.running();
        if (!running || running->generation != generation) {
            co_return;
        }
        reconcilerLog().error(
            "the encoder hung; rebuilding the same configuration with a fresh one");
        co_await reconnect(running->configuration);
    };
    co_await serializedVoid(rebuild);
}

QCoro::Task<void> StreamModeReconciler::encoderCapabilitiesChanged() {
    std::function<QCoro::Task<void>()> replan = [this]() -> QCoro::Task<void> {
        // New measurements matter only to a negotiated tablet that is still connected and has not
        // been given a terminal reason. Checked inside the operation, because the tablet can leave
        // while this waits its turn.
        if (!negotiatedTicket_ || !video_.isCurrent(*negotiatedTicket_) ||
            coordinator_.pendingTerminal) {
            co_return;
        }
        const std::optional<RunningEncoder> running = encoder_.running();
        const VideoMode* current = running ? running->configuration.plannedMode() : nullptr;
        if (!current) {
            co_return;
        }
        const PlanOutcome outcome = planMode();
        const auto* planned = std::get_if<Planned>(&outcome);
        // If no plan comes out now, the stream that is running is kept rather than ended. An equal
        // mode is left alone too, so a measurement that changes nothing does not disconnect the
        // tablet.
        if (!planned || planned->mode == *current) {
            co_return;
        }
        reconcilerLog().notice(
            "the encoders' measurement changes the tablet's mode from %{public}s to %{public}s; "
            "the tablet connects again",
            modeText(*current), modeText(planned->mode));
        const EncoderConfiguration configuration = EncoderConfiguration::planned(planned->mode);
        co_await reconnect(configuration);
    };
    co_await serializedVoid(replan);
}

QCoro::Task<void> StreamModeReconciler::handleDecoderReport(transport::DecoderReport report) {
    // The verdict says whether a new plan is needed. The deadline is armed after either answer,
    // and armDeadline does nothing when no recovery episode is open.
    const Verdict verdict = coordinator_.recordOutcome(report, nowMs());
    if (verdict == Verdict::replan) {
        co_await recoveryReplan();
    }
    armDeadline();
}

// Finds a way on after a decoder report. No branch opens video on the present connection: a new
// mode reaches the tablet through a fresh admission, and when nothing is left a terminal record
// goes out.
QCoro::Task<void> StreamModeReconciler::recoveryReplan() {
    const PlanOutcome outcome = planMode();
    if (std::holds_alternative<Unplannable>(outcome)) {
        reconcilerLog().notice("no plan can be read to recover with; dropping the client");
        dropAnyClient("no plan to recover with");
        co_return;
    }
    if (std::holds_alternative<NoMode>(outcome)) {
        if (displayRequest_ && displayRequest_->shape == VideoShape::tall) {
            // Admitted again, its display can fall back to the wide shape.
            dropAnyClient("no tall mode is left; the tablet is admitted again in the wide shape");
            co_return;
        }
        co_await goTerminal(coordinator_.exclusions.empty() ? TerminalReason::noCommonMode
                                                            : TerminalReason::exhausted);
        co_return;
    }
    const VideoMode mode = std::get<Planned>(outcome).mode;
    const std::optional<RunningEncoder> running = encoder_.running();
    // An encoder that already fits keeps running, for example when the plan just moves to another
    // decoder component, and then only the tablet has to come back.
    if (running && encoderProduces(*running, mode)) {
        // The reconnecting tablet is told the mode in its new admission.
        dropAnyClient("recovery chose a new mode; the tablet is admitted again");
        co_return;
    }
    const EncoderConfiguration configuration = EncoderConfiguration::planned(mode);
    co_await reconnect(configuration);
}

void StreamModeReconciler::armDeadline() {
    const std::optional<std::uint64_t> origin = coordinator_.episodes.activeOriginMs;
    if (!origin) {
        return;
    }
    // Counted from the start of the episode, not from this call, so further failures do not move
    // it. Armed at 7000 for an episode that began at 5000, the timer waits recoveryBudgetMs less
    // 2000.
    const std::uint64_t deadline = *origin + recoveryBudgetMs;
    const EpisodeKey key = coordinator_.episodeKey();
    // One timer serves one episode: a repeated call for the same key leaves it running, and a new
    // key replaces it.
    if (armedEpisode_ == key) {
        return;
    }
    armedEpisode_ = key;
    deadlineTimer_.cancel();
    const std::uint64_t now = nowMs();
    // The numbers are unsigned, so a deadline already past would wrap to an enormous delay if
    // subtracted; it becomes 0 and the check is queued without further waiting.
    const std::uint64_t delay = deadline > now ? deadline - now : 0;
    const std::uint64_t generation = sessionGeneration_;
    // The task takes a weak pointer and its own copy of sleep_, so it doesn't keep the reconciler
    // alive or touch it during the wait. Generation and key go along because session and episode
    // can both have changed by the time it wakes.
    deadlineTimer_ =
        runtime_.startTask([weak = weak_from_this(), sleep = sleep_, delay, generation,
                            key](platform::CancellationToken token) -> QCoro::Task<void> {
            try {
                co_await sleep(std::chrono::milliseconds(delay), token);
            } catch (const platform::CancellationError&) {
                co_return;
            }
            const auto self = weak.lock();
            if (!self) {
                co_return;
            }
            // The check goes through the chain so that it doesn't cut into a queued operation that
            // is suspended halfway. Since it may wait there, checkDeadline compares everything
            // again.
            std::function<QCoro::Task<void>()> check = [self, generation, key] {
                return self->checkDeadline(generation, key.session, key.episode);
            };
            co_await self->serializedVoid(check);
        });
}

void StreamModeReconciler::cancelDeadline() {
    deadlineTimer_.cancel();
    deadlineTimer_ = {};
    // Forgetting the key matters as much as the cancel: armDeadline would otherwise take the
    // episode for armed and return without a timer.
    armedEpisode_.reset();
}

QCoro::Task<void> StreamModeReconciler::checkDeadline(std::uint64_t generation,
                                                      std::uint64_t session,
                                                      std::uint16_t episode) {
    // The episode number alone is not enough, because an episode may have closed while its number
    // stays; activeOriginMs shows that it is still open. A stale timer changes nothing, but
    // onDeadlineHandled is called in both cases.
    if (sessionGeneration_ == generation && coordinator_.sessionNumber == session &&
        coordinator_.episodes.number == episode && coordinator_.episodes.activeOriginMs) {
        reconcilerLog().notice("the recovery episode reached its deadline without output");
        co_await goTerminal(TerminalReason::timedOut);
    }
    if (onDeadlineHandled) {
        onDeadlineHandled();
    }
}

// Ends video for the session with a reason. The coordinator records the reason before the ticket
// is checked, so it is kept even when no tablet can be told now.
QCoro::Task<void> StreamModeReconciler::goTerminal(TerminalReason reason) {
    // A terminal record carries no mode and so no rotation.
    const transport::EffectiveMode effective = coordinator_.terminal(reason, nowMs());
    if (!negotiatedTicket_ || !video_.isCurrent(*negotiatedTicket_)) {
        // The pending reason makes the next video opening of the session go terminal.
        co_return;
    }
    // Sent before the stop suspends, so the record goes to the ticket just checked. The client is
    // not dropped here. If the session changes during the stop, onTerminal is left out, as it
    // would speak for a session that is over.
    video_.sendEffectiveMode(*negotiatedTicket_, effective);
    const std::uint64_t generation = sessionGeneration_;
    co_await encoder_.stop();
    if (sessionGeneration_ != generation) {
        co_return;
    }
    reconcilerLog().notice("terminal mode %{public}s", std::string(terminalReasonName(reason)));
    if (onTerminal) {
        onTerminal();
    }
}

// ---- Admitting a tablet ------------------------------------------------------------------------

QCoro::Task<void> StreamModeReconciler::admitClient(ClientProfile client) {
    const StreamTuning tuning = tuningFor(client);
    // With display settings and a session display, the display is admitted first and video follows
    // from its result. Without either, the rest of this method plans for the display as it stands.
    if (displaySettings_ && displayID_) {
        co_await admitWithSettings(std::move(client), tuning);
        co_return;
    }
    const auto* negotiated =
        std::get_if<ClientFeatureNegotiation::Negotiated>(&client.decoderNegotiation);
    if (!negotiated) {
        // The cleared ticket keeps goTerminal and encoderCapabilitiesChanged from acting on a
        // negotiated tablet that this one has replaced.
        source_ = LegacySource{tuning.codec};
        negotiatedTicket_.reset();
        co_await prepareLegacyEncoder(tuning.codec);
        co_return;
    }
    const transport::DecoderCapabilities& capabilities = negotiated->capabilities;
    // source_ and the coordinator's session are both in place before openVideo, because its plan
    // reads the capabilities from one and the exclusions from the other.
    source_ = NegotiatedSource{capabilities, frameRateCeiling(tuning.fps), tuning.codec};
    coordinator_.begin(client.deviceId, capabilities.tabletVersionCode, capabilities.sessionToken,
                       nowMs());
    // Nothing of an earlier tablet's display may shape this tablet's plan.
    displayRequest_.reset();
    admittedDisplay_.reset();
    rotationByte_.reset();
    co_await openVideo(client.admission, rebuildBudget, std::nullopt);
    armDeadline();
}

QCoro::Task<void> StreamModeReconciler::admitWithSettings(ClientProfile client,
                                                          StreamTuning tuning) {
    // Cleared first, so that the previous tablet's choices are not reported as connected while
    // this one's display is still being admitted.
    setConnectedDisplay(std::nullopt);
    const auto* negotiated =
        std::get_if<ClientFeatureNegotiation::Negotiated>(&client.decoderNegotiation);
    if (!negotiated) {
        co_await admitLegacyDisplay(std::move(client), tuning);
        co_return;
    }
    const transport::DecoderCapabilities capabilities = negotiated->capabilities;
    const int ceiling = frameRateCeiling(tuning.fps);
    source_ = NegotiatedSource{capabilities, ceiling, tuning.codec};
    coordinator_.begin(client.deviceId, capabilities.tabletVersionCode, capabilities.sessionToken,
                       nowMs());
    std::vector<std::uint16_t> masks;
    if (client.displaySection) {
        masks = client.displaySection->tallPointMasks;
    }
    // Kept as a member so that openVideo can lay out the same display again without the tall
    // shape. The masks are empty when the client sent no display section. displayID_ must be set,
    // which admitClient checks before it comes here.
    admittedDisplay_ = AdmittedDisplay{client, TabletDecoders{capabilities, std::move(masks)},
                                       ceiling, *displayID_};
    co_await admitDisplay(*admittedDisplay_, true);
    armDeadline();
}

QCoro::Task<DisplayPreparation>
StreamModeReconciler::admitThroughSettings(const ClientProfile& client,
                                           DisplayAdmissionRequest request) {
    // Names the tablet to currentTabletDeviceId while its display is being admitted.
    admittingClient_ = client;
    DisplayPreparation preparation = DisplayUnavailable{};
    // The error is held until admittingClient_ has been cleared. Thrown straight on, it would
    // leave currentTabletDeviceId naming a tablet whose admission has failed.
    std::exception_ptr error;
    try {
        preparation = co_await displaySettings_->admit(std::move(request));
    } catch (...) {
        error = std::current_exception();
    }
    admittingClient_.reset();
    if (error) {
        std::rethrow_exception(error);
    }
    co_return preparation;
}

// Lays out the tablet's display and opens video to match. The call from openVideo passes tallProbe
// as false after a tall layout found no mode; the request then says that no tall plan exists, so
// the same layout is not offered on the strength of a probe again.
QCoro::Task<void> StreamModeReconciler::admitDisplay(AdmittedDisplay admitted, bool tallProbe) {
    if (!displaySettings_) {
        co_return;
    }
    bool tallPlanExists = false;
    if (tallProbe) {
        // Asks beforehand whether the tall shape could be streamed at all, at the ladder's first
        // size with its sides swapped. It uses the looser exclusions, in line with the second pass
        // of planMode, so a mode that software only opens still counts.
        const auto& first = transport::VideoLadder::sizes.front();
        tallPlanExists = VideoModePlanner::plan(
                             admitted.decoders, PixelSize{first.height, first.width},
                             admitted.frameRateCeiling, VideoShape::tall, planningExclusions(false),
                             coordinator_.episodes.activeOriginMs, nowMs())
                             .mode.has_value();
    }
    DisplayAdmissionRequest request{
        admitted.client, NegotiatedVideoPath{admitted.decoders, admitted.frameRateCeiling},
        admitted.displayID, tallPlanExists};
    const DisplayPreparation preparation = co_await admitThroughSettings(admitted.client, request);
    const AdmissionTicket ticket = admitted.client.admission;
    if (const auto* ready = std::get_if<DisplayReady>(&preparation)) {
        // Comes before openVideo, which plans from the display request recorded here. A restorable
        // display is built only if there is a previous state, and holds all that restoreDisplay
        // needs to return to it.
        recordConnectedDisplay(ready->applied, admitted);
        std::optional<RestorableDisplay> restorable;
        if (ready->previous) {
            restorable = RestorableDisplay{*ready->previous, ready->applied, admitted, request};
        }
        co_await openVideo(ticket, rebuildBudget, std::move(restorable));
    } else if (std::holds_alternative<DisplayUnavailable>(preparation)) {
        // Unavailable settings don't end the admission: the display request is cleared, so the
        // plan uses the display's own size in the wide shape. Only a refusal drops the client.
        recordConnectedDisplay(std::nullopt, admitted);
        co_await openVideo(ticket, rebuildBudget, std::nullopt);
    } else if (std::holds_alternative<DisplayRefused>(preparation)) {
        dropIfCurrent(ticket, "its display settings were refused");
    }
}

void StreamModeReconciler::setConnectedDisplay(std::optional<ConnectedDisplay> display) {
    // Stored before the callback, which may read the new value through connectedApplied. The
    // callback also runs when empty replaces empty.
    connectedDisplay_ = std::move(display);
    if (onConnectedDisplayChanged) {
        onConnectedDisplayChanged();
    }
}

void StreamModeReconciler::recordConnectedDisplay(const std::optional<AppliedChoices>& applied,
                                                  const AdmittedDisplay& admitted) {
    if (applied) {
        setConnectedDisplay(ConnectedDisplay{admitted.client, *applied});
        // The shape follows the display's points: 1000 by 1600 is tall, 1600 by 1000 is wide, and
        // equal sides count as wide because the comparison is strict.
        const PixelSize points = applied->mode.points;
        displayRequest_ = DisplayRequest{
            applied->picture, points.width < points.height ? VideoShape::tall : VideoShape::wide,
            admitted.decoders.tallPointMasks};
    } else {
        setConnectedDisplay(std::nullopt);
        displayRequest_.reset();
    }
    // A closed rotation channel leaves the byte empty, so the effective mode carries no rotation.
    // An open one gets a definite value even when no choices were applied, namely standard.
    if (admitted.client.rotationChannel.isOpen()) {
        rotationByte_ = applied ? applied->rotation : transport::WireRotation::standard;
    } else {
        rotationByte_.reset();
    }
}

QCoro::Task<void> StreamModeReconciler::prepareLegacyEncoder(VideoCodec codec) {
    // An encoder already set up for this codec is kept. Otherwise reconnect drops the tablet,
    // which on its return comes through here again and finds the match.
    const std::optional<RunningEncoder> running = encoder_.running();
    if (running && running->configuration == EncoderConfiguration::legacy(codec)) {
        co_return;
    }
    const EncoderConfiguration configuration = EncoderConfiguration::legacy(codec);
    co_await reconnect(configuration);
}

QCoro::Task<void> StreamModeReconciler::admitLegacyDisplay(ClientProfile client,
                                                           StreamTuning tuning) {
    // All that a negotiated tablet left behind is cleared before the first suspension, so that no
    // plan, rotation or terminal record meant for it reaches this one.
    source_ = LegacySource{tuning.codec};
    negotiatedTicket_.reset();
    displayRequest_.reset();
    rotationByte_.reset();
    admittedDisplay_.reset();
    const std::optional<RunningEncoder> running = encoder_.running();
    // The request carries the running encoder's session mode; lowLatency stands in when no encoder
    // runs. The last argument says that no tall plan exists, since a legacy encoder can't serve a
    // portrait display.
    const EncoderSessionMode mode = running ? running->setup.mode : EncoderSessionMode::lowLatency;
    DisplayAdmissionRequest request{client, LegacyVideoPath{mode}, *displayID_, false};
    const DisplayPreparation preparation = co_await admitThroughSettings(client, request);
    const AdmissionTicket ticket = client.admission;
    if (const auto* ready = std::get_if<DisplayReady>(&preparation)) {
        setConnectedDisplay(ConnectedDisplay{client, ready->applied});
        co_await openLegacyVideo(ticket, tuning.codec, ready->previous);
    } else if (std::holds_alternative<DisplayUnavailable>(preparation)) {
        co_await openLegacyVideo(ticket, tuning.codec, std::nullopt);
    } else if (std::holds_alternative<DisplayRefused>(preparation)) {
        dropIfCurrent(ticket, "its display settings were refused");
    }
}

QCoro::Task<void> StreamModeReconciler::openLegacyVideo(AdmissionTicket ticket, VideoCodec codec,
                                                        std::optional<PreviousDisplay> previous) {
    if (!video_.isCurrent(ticket)) {
        co_return;
    }
    const std::optional<RunningEncoder> running = encoder_.running();
    // A fitting encoder opens video at once, unless the admission reported a previous display
    // state. The test comes before a portrait state is discarded below, so such a state still
    // causes the rebuild and merely can't be returned to.
    if (running && running->configuration == EncoderConfiguration::legacy(codec) && !previous) {
        if (video_.isCurrent(ticket) && video_.openVideoWithoutMode(ticket)) {
            recordTiming(TimingEvent::firstFrame);
        }
        co_return;
    }
    // A portrait state is not put back: a legacy encoder cannot serve it.
    if (previous && previous->state.mode.points.width < previous->state.mode.points.height) {
        previous.reset();
    }
    const EncoderConfiguration configuration = EncoderConfiguration::legacy(codec);
    const bool rebuilt = co_await rebuildLegacyEncoder(configuration, std::move(previous));
    if (!rebuilt) {
        dropIfCurrent(ticket, "the encoder could not be rebuilt for the tablet");
        co_return;
    }
    // The ticket is checked again because the rebuild suspended, and the tablet may have left or
    // been replaced meanwhile.
    if (video_.isCurrent(ticket) && video_.openVideoWithoutMode(ticket)) {
        recordTiming(TimingEvent::firstFrame);
    }
}

QCoro::Task<bool>
StreamModeReconciler::rebuildLegacyEncoder(EncoderConfiguration configuration,
                                           std::optional<PreviousDisplay> previous) {
    const bool rebuilt = co_await rebuildEncoder(configuration);
    if (rebuilt) {
        co_return true;
    }
    // Looked at after the failed rebuild, as reset may have cleared displayID_ during it.
    if (!previous || !displaySettings_ || !displayID_) {
        co_return false;
    }
    const bool restored = co_await displaySettings_->restorePrevious(*previous, *displayID_);
    if (!restored) {
        co_return false;
    }
    // The same configuration gets one more try on the restored display, and its result is final.
    // At most two rebuilds happen for one opening.
    co_return co_await rebuildEncoder(configuration);
}

// ---- Display-settings hosting ------------------------------------------------------------------

bool StreamModeReconciler::connectedTicketIsCurrent() const {
    // connectedDisplay_ can outlast its connection, so the ticket decides whether the tablet is
    // still there. connectedApplied below skips this check and returns the recorded choices
    // regardless.
    return connectedDisplay_ && video_.isCurrent(connectedDisplay_->client.admission);
}

std::optional<AppliedChoices> StreamModeReconciler::connectedApplied() const {
    if (!connectedDisplay_) {
        return std::nullopt;
    }
    return connectedDisplay_->applied;
}

std::optional<ConnectedTabletDisplay> StreamModeReconciler::connectedTablet() const {
    if (!connectedTicketIsCurrent()) {
        return std::nullopt;
    }
    const ClientProfile& client = connectedDisplay_->client;
    return ConnectedTabletDisplay{client.deviceId, client.tabletName, client.admission,
                                  client.rotationChannel, connectedDisplay_->applied};
}

QCoro::Task<std::optional<TabletPosition>>
StreamModeReconciler::moveTabletDisplay(TabletPosition position) {
    std::function<QCoro::Task<std::optional<TabletPosition>>()> moveDisplay =
        [this, position]() -> QCoro::Task<std::optional<TabletPosition>> {
        // Checked when the operation starts, since the tablet or the session may have gone while
        // it was queued.
        if (!displaySettings_ || !displayID_ || !connectedTicketIsCurrent()) {
            co_return std::nullopt;
        }
        // This refers into connectedDisplay_, which can be replaced during a suspension, so the
        // request is filled from it before the await and the reference must not be used
        // afterwards.
        const ClientProfile& client = connectedDisplay_->client;
        DisplayMoveRequest request{position, connectedDisplay_->applied, client.deviceId,
                                   client.admission, *displayID_};
        co_return co_await displaySettings_->move(std::move(request));
    };
    co_return co_await serializedPosition(moveDisplay);
}

QCoro::Task<bool> StreamModeReconciler::disconnectTablet() {
    std::function<QCoro::Task<bool>()> disconnect = [this]() -> QCoro::Task<bool> {
        if (!displaySettings_ || !connectedTicketIsCurrent()) {
            co_return false;
        }
        // The settings themselves are not applied here: dropping the tablet makes it reconnect,
        // and that admission lays the display out anew. True means the drop was requested.
        dropAnyClient("its display settings changed; the tablet reconnects");
        co_return true;
    };
    co_return co_await serializedBool(disconnect);
}

std::optional<StreamModeReconciler::ArrangementContext>
StreamModeReconciler::arrangementContext(const std::optional<AdmissionTicket>& ticket) const {
    // Allows an arrangement request only while the tablet it was made for is unchanged. A
    // connected tablet needs its own ticket, and no tablet needs an empty one; the other
    // combinations return nothing. With ticket A asked for and B connected, the request is out of
    // date.
    if (connectedTicketIsCurrent()) {
        const ClientProfile& client = connectedDisplay_->client;
        // An empty ticket also compares unequal to the admission, so past this test ticket holds a
        // value and can be dereferenced.
        if (ticket != client.admission) {
            return std::nullopt;
        }
        return ArrangementContext{displayID_, ArrangementTablet{client.deviceId, *ticket}};
    }
    // The tablet the request was made for is gone.
    if (ticket) {
        return std::nullopt;
    }
    return ArrangementContext{displayID_, std::nullopt};
}

QCoro::Task<ArrangementResult>
StreamModeReconciler::moveScreen(ScreenDrop drop, std::optional<AdmissionTicket> ticket) {
    std::function<QCoro::Task<ArrangementResult>()> moveOperation =
        [this, drop, ticket]() -> QCoro::Task<ArrangementResult> {
        // The two early answers differ: refused means arranging is not available at all, busy
        // means the connected tablet changed between the request and its turn.
        if (!screenArrangement_) {
            co_return ArrangementResult::of(ArrangementResult::Case::refused);
        }
        const std::optional<ArrangementContext> context = arrangementContext(ticket);
        if (!context) {
            co_return ArrangementResult::of(ArrangementResult::Case::busy);
        }
        co_return co_await screenArrangement_->move(drop, context->displayID, context->tablet);
    };
    co_return co_await serializedArrangement(moveOperation);
}

QCoro::Task<bool> StreamModeReconciler::undoArrangement(ArrangementUndo undo,
                                                        std::optional<AdmissionTicket> ticket) {
    std::function<QCoro::Task<bool>()> undoOperation = [this, undo, ticket]() -> QCoro::Task<bool> {
        // Worked out at the operation's turn, as in moveScreen, but a changed tablet and missing
        // arrangement support both come back as a plain false.
        const std::optional<ArrangementContext> context = arrangementContext(ticket);
        if (!screenArrangement_ || !context) {
            co_return false;
        }
        co_return co_await screenArrangement_->undo(undo, context->displayID, context->tablet);
    };
    co_return co_await serializedBool(undoOperation);
}

} // namespace orvane
