/*
 * Runs the streaming session: it joins the video server, the encoder, the virtual display, the
 * input and the supervision around one mode reconciler. Events from these parts arrive through the
 * callbacks set in wire, and most session changes they cause go through the reconciler's
 * serialized calls. A start brings up the display, then the encoder session, then the supervision
 * and the server. A stop or a quit raises stopEpoch_, which a waiting start compares after its
 * waits in order to give up, while startCount_ tells an old start whether a newer one has taken
 * over. The session methods belong to the main thread.
 */
#include "Orvane/host/StreamHost.hpp"

#include "Orvane/host/SleepSide.hpp"
#include "Orvane/pipeline/EncodeError.hpp"

#include <exception>
#include <utility>

namespace orvane {

namespace {

// An exception pointer can be examined only by throwing it again. The pointer must not be null;
// the callers here pass a failure they have caught or made.
bool isRestartRequired(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const EncodeError& e) {
        return e.errorCase() == EncodeError::Case::restartRequired;
    } catch (...) {
        return false;
    }
}

StreamModeReconciler::Tuning tuningOf(StreamHost::LoadTuning load) {
    return [load = std::move(load)](TuningProfile profile) {
        // The settings are loaded at each call and not once here, so the reconciler gets what the
        // store holds when it asks.
        const TuningStore tuning = load ? load(profile) : TuningStore::load(profile);
        return StreamTuning{tuning.codec, tuning.fps};
    };
}

} // namespace

std::shared_ptr<StreamHost> StreamHost::make(Collaborators collaborators) {
    auto host = std::make_shared<StreamHost>(Passkey{}, std::move(collaborators));
    // Wiring needs weak_from_this, which is empty until a shared pointer owns the host, so it
    // cannot happen in the constructor.
    host->wire();
    return host;
}

StreamHost::StreamHost(Passkey, Collaborators collaborators)
    : c_(std::move(collaborators))
    , stageLog_(c_.runtime, nullptr, c_.server) {
    // The encoder and the server are dereferenced here and must not be null. The display settings,
    // the timing, the screen arrangement and the capability probe are passed on as pointers, and a
    // missing probe simply yields no capabilities.
    StreamModeReconciler::Collaborators reconciler{
        .encoder = *c_.encoder,
        .video = *c_.server,
        .dropClient = StreamModeReconciler::droppingClientOf(c_.server),
        .sink = c_.packetSink,
        .displaySize = c_.displaySize,
        .tuning = tuningOf(c_.loadTuning),
        .issueToken = c_.issueToken,
        .now = c_.now,
        .sleep = {},
        .displaySettings = c_.displaySettings.get(),
        .timing = c_.timing.get(),
        .screenArrangement = c_.screenArrangement.get(),
        .encoderCapabilities =
            [probe = c_.encoderCapabilities] { return probe ? probe->capabilities() : nullptr; },
    };
    reconciler_ = StreamModeReconciler::make(c_.runtime, std::move(reconciler));
}

StreamHost::~StreamHost() = default;

StreamHost::SleepSideReader StreamHost::sleepSideOver(platform::DisplayServices& services) {
    // The reader refers to the services, which must outlive it.
    return [&services](std::optional<std::uint32_t> display) {
        return SleepSide::compute(display, services);
    };
}

void StreamHost::wire() {
    // The callbacks hold the host weakly: the host owns the objects that keep them, and strong
    // references would form a cycle that keeps all of them alive.
    const Weak weak = weak_from_this();
    if (c_.encoderCapabilities) {
        // Registered before the probe starts, so that its first change is not missed.
        c_.encoderCapabilities->whenChanged([weak] {
            if (auto self = weak.lock()) {
                auto reconciler = self->reconciler_;
                self->c_.runtime.startTask([reconciler](platform::CancellationToken) {
                    return reconciler->encoderCapabilitiesChanged();
                });
            }
        });
        c_.encoderCapabilities->start();
    }
    VideoStreamServer& server = *c_.server;
    server.onClientProfile = [weak](const ClientProfile& profile) {
        if (auto self = weak.lock()) {
            self->handleClientProfile(profile);
        }
    };
    // Made before the input handler below is set, because that handler uses it without a check.
    // Tablet events take the path from the server through the coalescer to the input.
    inputCoalescer_ = InputCoalescer::make(c_.runtime, [weak](const transport::InputEvent& event) {
        if (auto self = weak.lock()) {
            self->c_.input->inject(event);
        }
    });
    server.onInputEvent = [weak](const transport::InputEvent& event) {
        if (auto self = weak.lock()) {
            self->inputCoalescer_->push(event);
        }
    };
    server.onTraffic = [weak] {
        if (auto self = weak.lock()) {
            self->c_.input->noteTraffic();
        }
    };
    server.onVideoOpened = [weak] {
        if (auto self = weak.lock()) {
            self->c_.input->resume();
        }
    };
    server.onClientDropped = [weak](ClientDropCause cause) {
        if (auto self = weak.lock()) {
            self->handleClientDropped(cause);
        }
    };
    server.onDecoderReport = [weak](const transport::DecoderReport& report) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        // The report is copied into the task, since the callback's reference need not last that
        // long. The work then takes its turn among the reconciler's serialized operations.
        self->c_.runtime.startTask(
            [weak, report](platform::CancellationToken) -> QCoro::Task<void> {
                auto self = weak.lock();
                if (!self) {
                    co_return;
                }
                auto reconciler = self->reconciler_;
                // A named function object stays in the coroutine's frame until the await ends, and
                // so do the values it captured. The other serialized calls here use the same
                // pattern.
                std::function<QCoro::Task<void>()> handle = [reconciler, report] {
                    return reconciler->handleDecoderReport(report);
                };
                co_await reconciler->serializedVoid(handle);
            });
    };

    reconciler_->onTerminal = [weak] {
        if (auto self = weak.lock()) {
            self->parking().park();
        }
    };
    reconciler_->onRestartRequired = [weak] {
        if (auto self = weak.lock()) {
            self->handleRestartRequired();
        }
    };

    // The encoder reports from its own threads: hop to the main queue before touching anything.
    platform::Runtime& runtime = c_.runtime;
    // The host is locked only after the hop to the main queue. A strong reference taken on an
    // encoder thread could turn out to be the last one and destroy the host there. The runtime is
    // captured by reference and must outlive these handlers.
    c_.encoder->setEventHandlers(
        [weak, &runtime](std::uint64_t generation, std::string reason) {
            runtime.post([weak, &runtime, generation, reason = std::move(reason)] {
                if (!weak.lock()) {
                    return;
                }
                runtime.startTask(
                    [weak, generation, reason](platform::CancellationToken) -> QCoro::Task<void> {
                        if (auto self = weak.lock()) {
                            auto reconciler = self->reconciler_;
                            // Only the reconciler has to live through the wait, so the host is let
                            // go and may be destroyed meanwhile.
                            self.reset();
                            co_await reconciler->encoderFailedPlannedMode(generation, reason);
                        }
                    });
            });
        },
        [weak, &runtime](std::uint64_t generation) {
            runtime.post([weak, &runtime, generation] {
                if (!weak.lock()) {
                    return;
                }
                runtime.startTask(
                    [weak, generation](platform::CancellationToken) -> QCoro::Task<void> {
                        if (auto self = weak.lock()) {
                            auto reconciler = self->reconciler_;
                            self.reset();
                            co_await reconciler->encoderHung(generation);
                        }
                    });
            });
        });

    c_.supervision->setPipelineControls(
        [weak]() -> QCoro::Task<bool> {
            auto self = weak.lock();
            if (!self) {
                // Without a host there is no pipeline to restart, which counts as a restart that
                // did not work.
                co_return false;
            }
            co_return co_await self->restartPipeline();
        },
        [weak]() -> QCoro::Task<void> {
            if (auto self = weak.lock()) {
                co_await self->stopPipeline();
            }
        });
    if (c_.choicesStore.get()) {
        // Held weakly like the host, so that the supervision does not prolong the reconciler's
        // life.
        const std::weak_ptr<StreamModeReconciler> reconciler = reconciler_;
        c_.supervision->setOutsideEdits(OutsideEditRecording{
            .store = c_.choicesStore.get(),
            .connectedTablet = [reconciler]() -> std::optional<std::string> {
                if (auto live = reconciler.lock()) {
                    return live->currentTabletDeviceId();
                }
                return std::nullopt;
            },
            .screens = c_.anchorScreens.get(),
            .isCurrent =
                [weak](AdmissionTicket ticket) {
                    auto self = weak.lock();
                    // Compares the ticket with the connection of this moment, so an edit that
                    // began under an earlier connection is not taken for the present tablet's.
                    return self && self->isCurrentConnection(ticket.connectionSerial);
                },
        });
    }
}

bool StreamHost::hasEncoder() const {
    return c_.encoder->hasEncoder();
}

std::uint64_t StreamHost::abandonedEncoders() const {
    return c_.encoder->abandonedEncoders();
}

std::set<std::string> StreamHost::pairedTabletIDs(const VideoStreamServer& server) {
    std::set<std::string> ids;
    for (const auto& [id, device] : server.trustedStore().devicesById()) {
        ids.insert(id);
    }
    return ids;
}

bool StreamHost::isCurrentConnection(std::uint64_t serial) const {
    // The serial tells connections apart: a ticket with serial 4 is refused once the server is at
    // 5, even though a tablet is connected.
    return c_.server && c_.server->isClientConnected() && c_.server->connectionSerial() == serial;
}

TerminalParking& StreamHost::parking() {
    // Made at first use, when the host is already owned by a shared pointer, and then kept for the
    // host's life. Its callbacks report the parked display and start a session on it.
    if (!parking_) {
        const Weak weak = weak_from_this();
        parking_ = std::make_unique<TerminalParking>(
            c_.runtime, c_.virtualDisplay,
            [weak](std::optional<std::uint32_t> displayID) {
                if (auto self = weak.lock()) {
                    self->followParkedDisplay(displayID);
                }
            },
            [weak](std::uint32_t displayID) { return beginParkedSession(weak, displayID); });
    }
    return *parking_;
}

void StreamHost::followParkedDisplay(std::optional<std::uint32_t> displayID) {
    if (!displayID) {
        c_.supervision->stop();
        // Input still held down is released while the display is known to the input; the display
        // is cleared afterwards.
        releaseInput();
        c_.input->setActiveDisplayID(std::nullopt);
        return;
    }
    c_.input->setActiveDisplayID(displayID);
    c_.supervision->start(*displayID);
}

QCoro::Task<void> StreamHost::beginParkedSession(Weak weak, std::uint32_t displayID) {
    auto self = weak.lock();
    if (!self) {
        co_return;
    }
    auto reconciler = self->reconciler_;
    // The codec is chosen before the session start queues up, so a wait there does not change it.
    const VideoCodec codec = reconciler->resumeCodec();
    std::exception_ptr failure;
    try {
        std::function<QCoro::Task<void>()> startSession = [reconciler, displayID, codec] {
            return reconciler->startSession(displayID, codec);
        };
        co_await reconciler->serializedFallible(startSession);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_return;
    }
    // The parking receives the failure in either case. A required restart also ends the whole
    // session, because trying again in this process would not help.
    if (isRestartRequired(failure)) {
        if (auto host = weak.lock()) {
            host->handleRestartRequired();
        }
    }
    std::rethrow_exception(failure);
}

void StreamHost::handleRestartRequired() {
    // The stop runs as its own task and the restart callback below does not wait for it, so the
    // session may still be stopping when the callback runs.
    c_.runtime.startTask(
        [weak = weak_from_this()](platform::CancellationToken) -> QCoro::Task<void> {
            if (auto self = weak.lock()) {
                co_await self->stop(StreamStopReason::restartRequired);
            }
        });
    if (onEncoderRestartRequired) {
        onEncoderRestartRequired();
    }
}

// Takes in a tablet that has introduced itself. The link settings reach the encoder at once, while
// the admission follows in a task, because a parked display may have to be restored first.
void StreamHost::handleClientProfile(const ClientProfile& profile) {
    // A tablet is back, so the windows stay on its display.
    windowsHome_.cancel();
    // The encoders are never measured beside a stream: the stream would suffer the load, and
    // its encoding would lower the figures.
    if (c_.encoderCapabilities) {
        c_.encoderCapabilities->setTabletStreaming(true);
    }
    c_.encoder->setCurrentClient(profile.isLoopback ? TuningProfile::cable
                                                    : TuningProfile::wireless,
                                 profile.requestsKeyframes);
    // An encoder that already runs was started before this tablet's link was known, so that link's
    // tuning is applied to it directly.
    if (c_.encoder->hasEncoder()) {
        const TuningProfile link =
            profile.isLoopback ? TuningProfile::cable : TuningProfile::wireless;
        const TuningStore tuning = c_.loadTuning ? c_.loadTuning(link) : TuningStore::load(link);
        tuning.apply(*c_.encoder, profile.requestsKeyframes);
    }
    c_.runtime.startTask(
        [weak = weak_from_this(), profile](platform::CancellationToken) -> QCoro::Task<void> {
            co_await admitAfterRestore(weak, profile);
        });
}

QCoro::Task<void> StreamHost::admitAfterRestore(Weak weak, ClientProfile profile) {
    auto self = weak.lock();
    if (!self) {
        co_return;
    }
    // Held only across the restore: the parking lives as long as the host.
    const bool restored = co_await self->parking().restore();
    // Without a restored display there is nothing to admit the tablet to, and no connect event is
    // recorded.
    if (!restored) {
        co_return;
    }
    if (TimingRecording* timing = self->c_.timing.get()) {
        timing->record(TimingEvent::connect, std::nullopt);
    }
    auto reconciler = self->reconciler_;
    // The admission can wait behind other serialized operations; from here on the reconciler alone
    // is enough.
    self.reset();
    std::function<QCoro::Task<void>()> admit = [reconciler, profile] {
        return reconciler->admitClient(profile);
    };
    co_await reconciler->serializedVoid(admit);
}

void StreamHost::releaseInput() {
    // The coalescer is cleared before the release, so that a held-back event does not reach the
    // input after it.
    inputCoalescer_->clear();
    c_.input->releaseAll();
}

// Undoes what the tablet's arrival set up: measuring the encoders is allowed again, held input is
// released, and the encoder loses its client and its planned mode before the reconciler hears of
// the drop.
void StreamHost::handleClientDropped(ClientDropCause cause) {
    if (c_.encoderCapabilities) {
        c_.encoderCapabilities->setTabletStreaming(false);
    }
    releaseInput();
    c_.encoder->setCurrentClient(std::nullopt, false);
    c_.encoder->applyPlannedMode(std::nullopt);
    reconciler_->clientDropped(cause);
    windowsHome_.cancel();
    // Only a tablet that went by itself: one the host let go to apply a setting comes back.
    if (cause == ClientDropCause::transportLost) {
        bringWindowsHomeLater();
    }
}

void StreamHost::bringWindowsHomeLater() {
    // The display of this moment is remembered, so that the task can tell later whether it is
    // still the same one.
    const auto display = c_.virtualDisplay.currentDisplayID();
    if (!display) {
        return;
    }
    windowsHome_ =
        c_.runtime.startTask([weak = weak_from_this(), runtime = &c_.runtime,
                              display](platform::CancellationToken token) -> QCoro::Task<void> {
            // Cancelling the task ends this wait, so a tablet that returns in time finds its
            // windows where they were.
            co_await runtime->sleep(windowsHomeAfter, platform::Clock::media, token);
            auto self = weak.lock();
            // The world may have changed during the wait. If display 7 has been replaced by 9, or
            // a connection exists again, the windows stay where they are.
            if (!self || token.isCancelled() ||
                self->c_.virtualDisplay.currentDisplayID() != display ||
                self->c_.server->connection()) {
                co_return;
            }
            self->c_.virtualDisplay.moveWindowsToMainScreen();
        });
}

QCoro::Task<bool> StreamHost::restartPipeline() {
    auto reconciler = reconciler_;
    std::function<QCoro::Task<bool>()> restart = [reconciler] {
        return reconciler->restartPipeline();
    };
    // Queued behind the reconciler's running operations, so a restart does not cut into a session
    // start or an admission.
    co_return co_await reconciler->serializedBool(restart);
}

QCoro::Task<void> StreamHost::stopPipeline() {
    // Kept as the reason the stream ended, until the next start or stop clears it.
    streamEndError_ = std::string(displayGoneMessage);
    auto reconciler = reconciler_;
    reconciler->reset();
    // Read after the reset and before the queue, so the stop names the session it was asked to end
    // and not one that begins while it waits its turn.
    const std::uint64_t generation = reconciler->sessionGeneration();
    std::function<QCoro::Task<void>()> stopIfCurrent = [reconciler, generation] {
        return reconciler->stopIfCurrent(generation);
    };
    co_await reconciler->serializedVoid(stopIfCurrent);
}

QCoro::Task<void> StreamHost::startForRecovery() {
    // Failures pass through to the caller; the sleep and wake coordinator turns them into a failed
    // attempt.
    co_await start(reconciler_->resumeCodec());
}

QCoro::Task<void> StreamHost::stopForSleep() {
    // The sleep reason is what makes stop work out the screens' side for the tablet.
    co_await stop(StreamStopReason::sleep);
}

// Starts a session or joins the start under way. The checks run from the cheapest refusal to the
// costliest: a quitting application, a refused host, a start in flight and too many abandoned
// encoders are dealt with before a display is made.
QCoro::Task<void> StreamHost::start(VideoCodec codec) {
    c_.runtime.assertMainThread("StreamHost::start");
    // Keeps the host alive across the waits below, whatever the caller does with its own
    // reference.
    auto self = shared_from_this();
    if (quitting_) {
        throw platform::CancellationError();
    }
    // Asked at each start until the first refusal, which is then stored. Later starts fail from
    // the stored value, so the refusal callback runs once.
    if (!c_.refusal && c_.refusalNow) {
        if (auto refusal = c_.refusalNow()) {
            c_.refusal = std::move(refusal);
            if (c_.encoderCapabilities) {
                c_.encoderCapabilities->stop();
            }
            if (onRefused) {
                onRefused(*c_.refusal);
            }
        }
    }
    if (c_.refusal) {
        // Nothing is made: a display that came and went would say nothing of why.
        throw HostRefusedError(*c_.refusal);
    }
    // A second start (the windows may still offer Start after wake) joins the one under way
    // instead of releasing the display from under it.
    if (startInFlight_) {
        // Copied, because a stop can empty startInFlight_ while this call waits. The joining call
        // shares the outcome of the running start, including its codec.
        const platform::Completion<void> running = startInFlight_->done;
        co_await running;
        co_return;
    }
    // A further encoder is not tried once this many have hung; only a new process gets rid of
    // them.
    if (c_.encoder->abandonedEncoders() >= abandonedBeforeRestart) {
        c_.virtualDisplay.remove();
        throw EncodeError::restartRequired();
    }
    streamEndError_.reset();
    // The two completions serve different waiters: done carries success or failure to the calls
    // that joined, while ended only says that the start is over, which is what a quit waits for.
    const platform::Completion<void> done(c_.runtime);
    const platform::Completion<void> ended(c_.runtime);
    const std::uint64_t startNumber = ++startCount_;
    startInFlight_ = InFlight{startNumber, done, ended};
    std::exception_ptr failure;
    try {
        // The epoch is passed by value as it is now; a later stop raises the member, and the
        // difference shows the start that it was overtaken.
        co_await runStart(codec, stopEpoch_, startNumber);
    } catch (...) {
        failure = std::current_exception();
    }
    // Clears only its own record. If start 3 was stopped and start 4 is running, 3 finds the
    // number 4 here and leaves it, so others can still join 4.
    if (startInFlight_ && startInFlight_->number == startNumber) {
        startInFlight_.reset();
    }
    // Resolved on failure too and before the rethrow, since a quit would otherwise wait without
    // end.
    ended.resolve();
    if (failure) {
        done.fail(failure);
        std::rethrow_exception(failure);
    }
    done.resolve();
}

QCoro::Task<void> StreamHost::runStart(VideoCodec codec, std::uint64_t epoch,
                                       std::uint64_t startNumber) {
    isStarting_ = true;
    // A display left from before goes first, so that the new session begins with its own.
    c_.virtualDisplay.remove();

    std::uint32_t displayID = 0;
    std::exception_ptr failure;
    try {
        // The token belongs to the present source. A stop cancels that source and puts a new one
        // in place, so it ends the waits of earlier starts but not those of later ones.
        displayID = co_await bringUpVirtualDisplay(epoch, stopping_.token());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A stop that ran meanwhile may have let a newer start in; that one owns the flag now.
        if (startCount_ == startNumber) {
            isStarting_ = false;
        }
        std::rethrow_exception(failure);
    }

    // A stop may have come between the display settling and this line; then neither the input nor
    // the encoder is touched.
    bool stopped = overtaken(epoch);
    if (!stopped) {
        c_.input->setActiveDisplayID(displayID);
        auto reconciler = reconciler_;
        try {
            std::function<QCoro::Task<void>()> startSession = [reconciler, displayID, codec] {
                return reconciler->startSession(displayID, codec);
            };
            co_await reconciler->serializedFallible(startSession);
            stopped = overtaken(epoch);
            if (!stopped) {
                // The server starts last, when the encoder session and the supervision of the
                // display are already in place.
                c_.supervision->start(displayID);
                c_.server->start();
            }
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // A stop raises no error by itself, so one is made here: the caller must not take an overtaken
    // start for a running stream. A real failure keeps its own error.
    if (stopped && !failure) {
        failure = std::make_exception_ptr(platform::CancellationError());
    }
    // The failure was stored because C++ does not allow co_await inside a catch block, and the
    // unwinding has to wait for the encoder.
    if (failure) {
        // After a stop, whatever came up while this start waited goes again, unless a newer
        // start has taken the session over since.
        if (startCount_ == startNumber) {
            co_await unwindFailedStart(isRestartRequired(failure));
        }
        std::rethrow_exception(failure);
    }

    servingState_ = HostServingState::streaming;
    const AccessibilityAuthorization& authorization = c_.input->authorization();
    // Access is requested when the preflight is missing or says no. The answer is not waited for:
    // the stream runs without it.
    if (!(authorization.preflight && authorization.preflight()) && authorization.requestAccess) {
        authorization.requestAccess();
    }
    isStarting_ = false;
}

QCoro::Task<std::uint32_t> StreamHost::bringUpVirtualDisplay(std::uint64_t epoch,
                                                             platform::CancellationToken token) {
    if (const MoveOverSnapshot& snapshot = c_.moveOverSnapshot.get()) {
        co_await snapshot(*c_.server, token);
    }
    // The move-over reading can take a while; a start stopped during it must not create a display
    // that nobody would release.
    if (overtaken(epoch)) {
        throw platform::CancellationError();
    }
    c_.virtualDisplay.create();
    std::exception_ptr failure;
    std::uint32_t displayID = 0;
    try {
        displayID = co_await c_.virtualDisplay.waitUntilSettled(token);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // After a stop the display is the stop's to release, or already a newer start's.
        if (!overtaken(epoch)) {
            c_.virtualDisplay.remove();
        }
        std::rethrow_exception(failure);
    }
    co_return displayID;
}

// Takes down what a failed start may have brought up, whether or not it got that far. The
// encoder's stop is awaited before the display goes, so that the encoder does not lose its source
// while it is still running.
QCoro::Task<void> StreamHost::unwindFailedStart(bool restartRequired) {
    auto self = shared_from_this();
    reconciler_->reset();
    c_.supervision->stop();
    co_await c_.encoder->stop();
    c_.server->stop();
    c_.input->setActiveDisplayID(std::nullopt);
    c_.virtualDisplay.remove();
    if (restartRequired && onEncoderRestartRequired) {
        onEncoderRestartRequired();
    }
    // Cleared last, so the host counts as starting until the unwinding is complete.
    isStarting_ = false;
}

// Prepares the quit without waiting: it bars later starts, overtakes one under way and returns a
// completion that resolves when that start has finished unwinding. The encoder and the display are
// not stopped here.
platform::Completion<void> StreamHost::endForQuit() {
    c_.runtime.assertMainThread("StreamHost::endForQuit");
    quitting_ = true;
    platform::Completion<void> ended(c_.runtime);
    // The completion is copied out before the record is emptied below; without a start in flight
    // there is nothing to wait for and it is resolved at once.
    if (startInFlight_) {
        ended = startInFlight_->ended;
    } else {
        ended.resolve();
    }
    // As a stop overtakes a start: it sees the changed epoch after each wait, and its settle wait
    // and the move-over reading end now.
    ++stopEpoch_;
    startInFlight_.reset();
    windowsHome_.cancel();
    stopping_.cancel();
    stopping_ = platform::CancellationSource{};
    parking().cancel();
    return ended;
}

// Ends the session in a fixed order: overtake a waiting start, silence what could bring the
// session back, tell the tablet, stop the encoder, and release the input and the display at the
// end. It may be called without a session running.
QCoro::Task<void> StreamHost::stop(StreamStopReason reason) {
    c_.runtime.assertMainThread("StreamHost::stop");
    auto self = shared_from_this();
    // A start still waiting sees this and unwinds; a start after this one begins afresh.
    ++stopEpoch_;
    startInFlight_.reset();
    windowsHome_.cancel();
    stopping_.cancel();
    // A cancelled source stays cancelled, so the next start needs a new one for its waits.
    stopping_ = platform::CancellationSource{};

    streamEndError_.reset();
    // Parking and the reconciler are quieted before the first wait, so that neither begins new
    // work on a session that is ending.
    parking().cancel();
    reconciler_->reset();
    // A display operation or screen move still reading the displays back gives up now rather
    // than holding the next session's operations (and the tablet's input) for seconds.
    if (const auto& waits = c_.displayWaits.get()) {
        waits->cancelAll();
    }
    stageLog_.stop();
    c_.supervision->stop();
    // Read while the virtual display still exists, because its bounds are needed. Other reasons,
    // or a host without a reader, send unknown.
    const transport::HostSide side = reason == StreamStopReason::sleep && c_.sleepSide
                                         ? c_.sleepSide(c_.virtualDisplay.currentDisplayID())
                                         : transport::HostSide::unknown;
    // The tablet is told before the encoder's stop is awaited, so a slow encoder does not delay
    // the message.
    endTabletSessionForStop(*c_.server, reason, side);
    co_await c_.encoder->stop();
    releaseInput();
    c_.input->setActiveDisplayID(std::nullopt);
    c_.virtualDisplay.remove();
    // Set after everything is down. A stop for sleep ends in idle here too, and the coordinator
    // changes that to its paused state afterwards.
    servingState_ = HostServingState::idle;
}

} // namespace orvane
