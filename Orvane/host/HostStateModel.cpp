/*
 * Mirrors the state of the stream host, the server and the permissions into fields that the
 * windows observe, and carries the user's commands the other way. refresh() copies the sources
 * into the fields; tick() adds the follow-up work and runs from the poll loop and after commands.
 * Starting and stopping run as tasks that hold busy_ until they end. Callbacks and tasks reach the
 * model through weak pointers, so a model that is gone ends its own polling. Commands are for the
 * main thread.
 */
#include "Orvane/host/HostStateModel.hpp"

#include "Platform/runtime/Cancellation.hpp"
#include "Platform/system/Log.hpp"

#include <exception>
#include <utility>

namespace orvane {
namespace {

const platform::Logger log{"HostStateModel"};

std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace

std::shared_ptr<HostStateModel> HostStateModel::make(Collaborators collaborators) {
    // The weak pointer below needs an owner that already exists, which is why this wiring is done
    // here and not in the constructor.
    auto model = std::make_shared<HostStateModel>(Passkey{}, std::move(collaborators));
    // The relaunch decisions end in the model's tick, which must not keep it alive.
    if (model->c_.relaunch) {
        auto relaunch = *model->c_.relaunch;
        relaunch.tick = [weak = std::weak_ptr(model)] {
            if (auto self = weak.lock()) {
                self->tick();
            }
        };
        model->relaunch_.emplace(std::move(relaunch));
        // relaunch_ now holds the set with the model's tick in it; the collaborators' copy, whose
        // tick was not replaced, is dropped.
        model->c_.relaunch.reset();
    }
    // Fills the fields before anyone sees the model, so its first reader does not meet mere
    // defaults.
    model->refresh();
    return model;
}

HostStateModel::HostStateModel(Passkey, Collaborators collaborators)
    : c_(std::move(collaborators)) {}

void HostStateModel::startPolling() {
    c_.runtime.assertMainThread("HostStateModel::startPolling");
    // A second call must not start a second loop, which would double the ticks. The flag is not
    // reset here, so polling lasts as long as the model.
    if (polling_) {
        return;
    }
    polling_ = true;
    c_.runtime.startTask([weak = weak_from_this(), &runtime = c_.runtime](
                             platform::CancellationToken token) -> QCoro::Task<void> {
        // Each step is due a whole interval after the previous one was due, as a repeating
        // timer fires, however long a tick took.
        auto due = runtime.now(platform::Clock::media);
        while (!token.isCancelled()) {
            // Adding to the due time instead of to the present keeps delays from piling up. If the
            // interval were 1 s and a tick took 0.3 s, the next sleep would be 0.7 s.
            due += pollInterval;
            co_await runtime.sleep(due - runtime.now(platform::Clock::media),
                                   platform::Clock::media, token);
            // Locked only after the sleep and released at the end of each round, so the loop does
            // not keep the model alive while it waits. The runtime is captured by reference
            // because it is needed when the model may be gone.
            auto self = weak.lock();
            if (!self) {
                co_return;
            }
            self->tick();
        }
    });
}

void HostStateModel::tick() {
    c_.runtime.assertMainThread("HostStateModel::tick");
    refresh();
    // Runs after refresh(), which has just updated clientConnected_. Reading the flag first keeps
    // the defaults from being written on each tick of a connection.
    if (clientConnected_ && !c_.firstRunDefaults.boolean(tabletEverConnectedKey)) {
        c_.firstRunDefaults.setValue(tabletEverConnectedKey, true);
    }
    if (c_.releaseDeferredUpdate) {
        c_.releaseDeferredUpdate();
    }
}

void HostStateModel::refresh() {
    using P = HostStateProperty;
    set(permission_, c_.authorization.status(), P::permission);
    set(inputPermission_, c_.inputAuthorization.status(), P::inputPermission);
    set(servingState_, c_.streamHost.servingState(), P::servingState);
    set(encoding_, c_.streamHost.hasEncoder(), P::encoding);

    // The server may be absent; the client then counts as not connected and has no name.
    // clientConnected_ must be set before the calls below, since readTransport(),
    // readDecoderFacts() and the frame rate depend on it.
    const auto* server = c_.server.get();
    set(clientConnected_, server && server->isClientConnected(), P::clientConnected);
    set(connectedDeviceName_, server ? server->connectedDeviceName() : std::nullopt,
        P::connectedDeviceName);
    set(connectedTransport_, readTransport(), P::connectedTransport);
    set(tabletDecoderFacts_, readDecoderFacts(), P::tabletDecoderFacts);

    std::optional<int> fps;
    if (clientConnected_ && c_.sendStats) {
        fps = c_.sendStats().currentFps;
    }
    set(deliveryFramesPerSecond_, fps, P::deliveryFramesPerSecond);

    set(cableForwarding_, c_.forwardState && c_.forwardState() == ForwardState::forwarding,
        P::cableForwarding);
    set(canCheckForUpdates_, ask(c_.canCheckForUpdates), P::canCheckForUpdates);

    // Without a new error the old message stays, so it remains visible over later ticks until
    // start() clears it or another message replaces it.
    if (auto ended = c_.streamHost.takeStreamEndError()) {
        log.error("%{public}s", *ended);
        set(errorMessage_, std::move(ended), P::errorMessage);
    }
    // Evaluated after the stream's end error, so the hang message wins when both are present. It
    // is set again on each refresh while the count is at the threshold, so clearing it in start()
    // lasts only until the next tick.
    const bool hung = c_.streamHost.abandonedEncoders() >= hangsBeforeRestart;
    if (hung) {
        set(errorMessage_,
            std::optional(
                hangMessage(c_.preferredLanguage ? c_.preferredLanguage() : std::string())),
            P::errorMessage);
    }
    set(offersAppRestart_, hung && !ask(c_.updateOwnsRestart), P::offersAppRestart);
}

std::optional<Transport> HostStateModel::readTransport() const {
    const auto* server = c_.server.get();
    if (!server || !server->isClientConnected() || !clientConnected_) {
        return std::nullopt;
    }
    const auto connection = server->connection();
    if (!connection) {
        return std::nullopt;
    }
    const auto remote = connection->remoteEndpoint();
    // A loopback peer counts as the cable; a peer with another address, or with no known endpoint,
    // counts as Wi-Fi.
    return remote && remote->isLoopback() ? Transport::usb : Transport::wifi;
}

std::optional<TabletDecoderFacts> HostStateModel::readDecoderFacts() const {
    const auto* server = c_.server.get();
    if (!server || !clientConnected_) {
        return std::nullopt;
    }
    const auto& features = server->clientFeatures();
    // Three answers are kept apart: nothing without a client, NotConfirmed for a client whose
    // features are not negotiated, and the negotiated mode and presentation after that.
    if (!features.isNegotiated()) {
        return TabletDecoderFacts{TabletDecoderFacts::NotConfirmed{}};
    }
    return TabletDecoderFacts{
        TabletDecoderFacts::Negotiated{features.issuedMode, features.presentation}};
}

platform::TaskHandle HostStateModel::start() {
    c_.runtime.assertMainThread("HostStateModel::start");
    set(errorMessage_, std::optional<std::string>(), HostStateProperty::errorMessage);
    set(busy_, true, HostStateProperty::busy);
    // The message is cleared and busy_ set before the task begins, so the windows react to the
    // click at once. Once running, the task holds the model until the start has ended.
    return c_.runtime.startTask(
        [weak = weak_from_this()](platform::CancellationToken) -> QCoro::Task<void> {
            auto self = weak.lock();
            if (!self) {
                co_return;
            }
            std::exception_ptr failure;
            bool stopped = false;
            // Cancellation, failure and success all continue below the handlers, so busy_ is
            // released on each of these paths.
            try {
                co_await self->c_.streamHost.start(VideoCodec::hevc);
            } catch (const platform::CancellationError&) {
                stopped = true;
            } catch (...) {
                failure = std::current_exception();
            }
            if (stopped) {
                // A stop or the quit overtook the start: nothing failed, nothing to show.
                log.notice("the start of the stream was stopped");
            } else if (failure) {
                const auto description = describe(failure);
                log.error("Start failed: %{public}s", description);
                self->set(self->errorMessage_, std::optional(description),
                          HostStateProperty::errorMessage);
            }
            self->set(self->busy_, false, HostStateProperty::busy);
            // Picks up the new serving state now instead of at the next poll. busy_ is already
            // false, so observers told during this tick find the controls released.
            self->tick();
        });
}

void HostStateModel::showProblem(std::string message) {
    c_.runtime.assertMainThread("HostStateModel::showProblem");
    set(errorMessage_, std::optional(std::move(message)), HostStateProperty::errorMessage);
}

platform::TaskHandle HostStateModel::stop() {
    // Unlike start(), this leaves errorMessage_ alone, so a problem stays readable after the
    // stream is stopped.
    c_.runtime.assertMainThread("HostStateModel::stop");
    set(busy_, true, HostStateProperty::busy);
    return c_.runtime.startTask(
        [weak = weak_from_this()](platform::CancellationToken) -> QCoro::Task<void> {
            auto self = weak.lock();
            if (!self) {
                co_return;
            }
            co_await self->c_.streamHost.stop(StreamStopReason::user);
            self->set(self->busy_, false, HostStateProperty::busy);
            self->tick();
        });
}

void HostStateModel::retryRecovery() {
    c_.runtime.assertMainThread("HostStateModel::retryRecovery");
    // Asks the host directly because servingState_ may be as old as the last refresh. In a state
    // other than failed the request only refreshes the fields.
    if (c_.streamHost.servingState() == HostServingState::failed && c_.restartRecovery) {
        c_.restartRecovery();
    }
    tick();
}

QCoro::Task<void> HostStateModel::resumeAfterRelaunch() {
    log.notice("resuming the stream after Orvane restarted itself");
    // The handle is held until the task has finished. A failed start does not surface here as an
    // exception; it is caught in the task and shown through errorMessage_.
    const auto task = start();
    co_await task.finished();
}

HostStatusSummary HostStateModel::statusSummary() const {
    using S = HostStatusSummary;
    // An error outranks everything else, even a running stream. After that the encoder decides:
    // with it the answer is Streaming or Listening, depending on the client, and without it Idle,
    // even with a client connected.
    if (errorMessage_) {
        return {S::Error{}};
    }
    if (clientConnected_) {
        return encoding_ ? S{S::Streaming{connectedDeviceName_}} : S{S::Idle{}};
    }
    return encoding_ ? S{S::Listening{}} : S{S::Idle{}};
}

bool HostStateModel::startStopEnabled() const {
    // Permission matters only where the button would start a stream. A stream that runs, or one
    // that failed, can be acted on without it, while recovery blocks the button altogether.
    switch (servingState_) {
    case HostServingState::recovering:
        return false;
    case HostServingState::streaming:
    case HostServingState::failed:
        return !busy_;
    case HostServingState::idle:
    case HostServingState::pausedAsleep:
        return !busy_ && permission_ == ScreenRecordingStatus::granted;
    }
    return false;
}

void HostStateModel::relaunchAfterEncoderHang() {
    c_.runtime.assertMainThread("HostStateModel::relaunchAfterEncoderHang");
    // Without relaunch collaborators nothing can be restarted, so the call only brings the fields
    // up to date.
    if (relaunch_) {
        relaunch_->relaunchAfterEncoderHang();
    } else {
        tick();
    }
}

bool HostStateModel::startRelaunchHelper() {
    return relaunch_ && relaunch_->startRelaunchHelper();
}

void HostStateModel::restartApp() {
    c_.runtime.assertMainThread("HostStateModel::restartApp");
    if (relaunch_) {
        relaunch_->restartApp();
    } else {
        tick();
    }
}

bool HostStateModel::relaunchRequested() const {
    return relaunch_ && relaunch_->relaunchRequested();
}

std::string HostStateModel::hangMessage(std::string_view languageIdentifier) {
    return translatedText(Translations::encoderHang(), hangMessageEnglish,
                          preferredLanguageCode(languageIdentifier));
}

HostStateModel::ObserverID HostStateModel::addObserver(Observer observer) {
    // Numbers are not handed out again after a removal, so a stale ID cannot remove a later
    // observer.
    const auto id = nextObserver_++;
    observers_.emplace(id, std::move(observer));
    return id;
}

void HostStateModel::removeObserver(ObserverID id) {
    observers_.erase(id);
}

void HostStateModel::notify(HostStateProperty property) {
    // A copy: an observer may add or remove observers.
    const auto observers = observers_;
    // The round follows the copy: an observer removed during it is still called once more, and one
    // added during it waits for the next change. What an observer captures must therefore survive
    // its own removal until the round ends.
    for (const auto& [id, observer] : observers) {
        if (observer) {
            observer(property);
        }
    }
}

} // namespace orvane
