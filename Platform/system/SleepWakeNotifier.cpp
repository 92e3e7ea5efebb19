/*
 * Turns logind's PrepareForSleep signal into the willSleep and didWake handlers. The start call
 * connects to the bus, subscribes and only then takes a delay inhibitor, a file descriptor whose
 * closing lets the system sleep. When sleep begins, that descriptor moves into the SleepHold
 * passed to willSleep; on wake a new one is taken for the next sleep. The bus, receiver, handlers
 * and descriptor sit in one shared State, which the signal callback reaches through a weak
 * pointer.
 */
#include "Platform/system/SleepWakeNotifier.hpp"

#include "Platform/system/Log.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <atomic>

namespace orvane::platform {

namespace {

const Logger log{"SleepWake"};

const QString login1 = QStringLiteral("org.freedesktop.login1");
const QString managerPath = QStringLiteral("/org/freedesktop/login1");
const QString managerInterface = QStringLiteral("org.freedesktop.login1.Manager");

// Qt returns the existing connection when a name is reused, so each notifier with its own address
// needs a new one: orvane-sleepwake-1, then orvane-sleepwake-2.
std::atomic<int> connectionCounter{0};

} // namespace

class LogindSleepWakeNotifier::Receiver : public QObject {
    Q_OBJECT
public:
    std::function<void(bool)> onPrepareForSleep;

public Q_SLOTS:
    void prepareForSleep(bool starting) {
        // Empty until start sets it and again after stop, when a signal does nothing.
        if (onPrepareForSleep) {
            onPrepareForSleep(starting);
        }
    }
};

struct LogindSleepWakeNotifier::State {
    std::optional<std::string> busAddress;
    QString privateName;
    std::optional<QDBusConnection> bus;
    Receiver receiver;
    bool subscribed = false;
    SleepWakeHandlers handlers;
    // The delay inhibitor: while it is open, logind waits before the system sleeps.
    std::optional<QDBusUnixFileDescriptor> inhibitor;

    void takeInhibitor() {
        // At most one inhibitor is held here, so a repeated wake signal takes no second one.
        if (inhibitor || !bus) {
            return;
        }
        auto call = QDBusMessage::createMethodCall(login1, managerPath, managerInterface,
                                                   QStringLiteral("Inhibit"));
        call << QStringLiteral("sleep") << QStringLiteral("Orvane")
             << QStringLiteral("Ending the stream before sleep") << QStringLiteral("delay");
        QDBusReply<QDBusUnixFileDescriptor> reply = bus->call(call);
        // On failure sleep is still announced but not delayed; the next wake tries again.
        if (!reply.isValid()) {
            log.error("could not delay sleep: %{public}s", reply.error().message().toStdString());
            return;
        }
        inhibitor = reply.value();
    }
};

LogindSleepWakeNotifier::LogindSleepWakeNotifier(std::optional<std::string> busAddress)
    : state_(std::make_shared<State>()) {
    state_->busAddress = std::move(busAddress);
}

LogindSleepWakeNotifier::~LogindSleepWakeNotifier() {
    stop();
    // The name is set only for a connection of its own; the shared system bus connection is left
    // alone.
    if (!state_->privateName.isEmpty()) {
        QDBusConnection::disconnectFromBus(state_->privateName);
    }
}

void LogindSleepWakeNotifier::start(SleepWakeHandlers handlers) {
    // A second start without a stop keeps the first handlers and drops the new ones.
    if (state_->subscribed) {
        return;
    }
    if (!state_->bus) {
        if (state_->busAddress) {
            state_->privateName = QStringLiteral("orvane-sleepwake-%1").arg(++connectionCounter);
            state_->bus = QDBusConnection::connectToBus(QString::fromStdString(*state_->busAddress),
                                                        state_->privateName);
        } else {
            state_->bus = QDBusConnection::systemBus();
        }
    }
    auto& bus = *state_->bus;
    // The order matters: interface() is null on an unconnected bus.
    if (!bus.isConnected() || !bus.interface() ||
        !bus.interface()->isServiceRegistered(login1).value()) {
        log.notice("sleep and wake are not observed: systemd-logind is not available");
        return;
    }
    state_->handlers = std::move(handlers);
    // The State owns the receiver and so this callback; a shared pointer here would be a cycle
    // that keeps both alive forever.
    std::weak_ptr<State> weak = state_;
    state_->receiver.onPrepareForSleep = [weak](bool starting) {
        auto state = weak.lock();
        if (!state) {
            return;
        }
        if (starting) {
            // The hold owns the inhibitor from now on: the system sleeps once it is released.
            auto held = std::make_shared<std::optional<QDBusUnixFileDescriptor>>(
                std::exchange(state->inhibitor, std::nullopt));
            // Releasing or dropping the hold closes the descriptor; with no willSleep handler that
            // happens at the end of this branch.
            auto hold = std::make_shared<SleepHold>([held] { held->reset(); });
            if (state->handlers.willSleep) {
                state->handlers.willSleep(hold);
            }
        } else {
            // Taken before didWake runs, because the previous descriptor left with the hold.
            state->takeInhibitor();
            if (state->handlers.didWake) {
                state->handlers.didWake();
            }
        }
    };
    state_->subscribed =
        bus.connect(login1, managerPath, managerInterface, QStringLiteral("PrepareForSleep"),
                    &state_->receiver, SLOT(prepareForSleep(bool)));
    if (!state_->subscribed) {
        log.error("could not observe sleep and wake: %{public}s",
                  bus.lastError().message().toStdString());
        return;
    }
    // Only after subscribing: an inhibitor without the signal would hold up sleep with nothing to
    // release it.
    state_->takeInhibitor();
}

void LogindSleepWakeNotifier::stop() {
    if (state_->subscribed && state_->bus) {
        state_->bus->disconnect(login1, managerPath, managerInterface,
                                QStringLiteral("PrepareForSleep"), &state_->receiver,
                                SLOT(prepareForSleep(bool)));
    }
    state_->subscribed = false;
    state_->receiver.onPrepareForSleep = nullptr;
    state_->handlers = {};
    // Closes only a descriptor still kept here; one already handed out stays open until its hold
    // lets go.
    state_->inhibitor.reset();
}

bool LogindSleepWakeNotifier::holdsInhibitor() const {
    return state_->inhibitor.has_value();
}

} // namespace orvane::platform

#include "SleepWakeNotifier.moc"
