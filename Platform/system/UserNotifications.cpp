/*
 * Posts desktop notices over D-Bus without blocking, and offers a recording twin that answers at
 * once. A notice passes the active and connection checks in add(), waits for a capability query if
 * the server's markup support is still unknown, and is then sent by notify(). Replies arrive
 * through watchers parented to a QObject inside the shared State, so destroying the State also
 * ends the pending callbacks.
 */
#include "Platform/system/UserNotifications.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QObject>
#include <QStringList>
#include <QUuid>
#include <QVariantMap>
#include <atomic>

namespace orvane::platform {

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");

// Works in one pass over the input, so the ampersands it writes are not escaped again. A body that
// already contains "&lt;" becomes "&amp;lt;" and is shown as typed.
QString escapeMarkup(const QString& text) {
    QString out;
    for (QChar c : text) {
        if (c == u'&') {
            out += QStringLiteral("&amp;");
        } else if (c == u'<') {
            out += QStringLiteral("&lt;");
        } else if (c == u'>') {
            out += QStringLiteral("&gt;");
        } else {
            out += c;
        }
    }
    return out;
}

std::atomic<int> connectionCounter{0};

} // namespace

std::string makeNoticeIdentifier() {
    // QUuid writes its hex digits in lower case, hence the conversion.
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
}

struct FreedesktopNotifications::State {
    std::string applicationName;
    std::function<bool()> isApplicationActive;
    // QDBusConnection has no default constructor, so this unconnected placeholder stands until the
    // constructor assigns the real bus.
    QDBusConnection bus{QString()};
    QString privateName;
    // Receiver of the queued completions and parent of the watchers. Declared after the bus, it is
    // destroyed first, taking the watchers with it.
    QObject context;
    // Whether the server reads markup in bodies; asked once.
    std::optional<bool> readsMarkup;
};

FreedesktopNotifications::FreedesktopNotifications(std::string applicationName,
                                                   std::function<bool()> isApplicationActive,
                                                   std::optional<std::string> busAddress)
    : state_(std::make_shared<State>()) {
    state_->applicationName = std::move(applicationName);
    state_->isApplicationActive = std::move(isApplicationActive);
    if (busAddress) {
        // Qt looks connections up by name, so each instance needs its own. With a shared name, a
        // second instance would get the first one's connection, and destroying either would close
        // it for both.
        state_->privateName = QStringLiteral("orvane-notices-%1").arg(++connectionCounter);
        state_->bus =
            QDBusConnection::connectToBus(QString::fromStdString(*busAddress), state_->privateName);
    } else {
        state_->bus = QDBusConnection::sessionBus();
    }
}

FreedesktopNotifications::~FreedesktopNotifications() {
    // Only a private connection is closed here. The session bus connection is shared across the
    // process and must stay open for other users.
    if (!state_->privateName.isEmpty()) {
        QDBusConnection::disconnectFromBus(state_->privateName);
    }
}

// The completion is queued, so it runs from the event loop after this call has returned, as it
// does for a real reply.
void FreedesktopNotifications::requestAuthorization(Completion completion) {
    // The desktop asks nobody's permission for notices: there is nothing to request.
    QMetaObject::invokeMethod(
        &state_->context, [completion = std::move(completion)] { completion(std::nullopt); },
        Qt::QueuedConnection);
}

void FreedesktopNotifications::add(UserNotice notice, Completion completion) {
    // An empty function counts as not active. A notice held back here still completes without an
    // error, so success does not mean that it was shown.
    if (state_->isApplicationActive && state_->isApplicationActive()) {
        // Not presented while the user is looking at the application.
        QMetaObject::invokeMethod(
            &state_->context, [completion = std::move(completion)] { completion(std::nullopt); },
            Qt::QueuedConnection);
        return;
    }
    if (!state_->bus.isConnected()) {
        std::string text = "no session bus: " + state_->bus.lastError().message().toStdString();
        QMetaObject::invokeMethod(
            &state_->context,
            [completion = std::move(completion), text = std::move(text)] { completion(text); },
            Qt::QueuedConnection);
        return;
    }
    if (state_->readsMarkup) {
        notify(notice, std::move(completion));
        return;
    }
    auto call = state_->bus.asyncCall(QDBusMessage::createMethodCall(
        service, path, interface, QStringLiteral("GetCapabilities")));
    auto* watcher = new QDBusPendingCallWatcher(call, &state_->context);
    // A shared pointer in the callback would keep the State, and with it the watcher, alive until
    // the server answered.
    std::weak_ptr<State> weak = state_;
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &state_->context,
                     [this, weak, notice = std::move(notice),
                      completion = std::move(completion)](QDBusPendingCallWatcher* finished) {
                         finished->deleteLater();
                         // This object is the State's lasting owner, so a successful lock also
                         // means that `this` can still be used for notify().
                         auto state = weak.lock();
                         if (!state) {
                             return;
                         }
                         QDBusPendingReply<QStringList> reply = *finished;
                         if (reply.isError()) {
                             // The notice is not sent in this case. readsMarkup stays unset, so
                             // the next add() asks the server again.
                             completion(reply.error().message().toStdString());
                             return;
                         }
                         state->readsMarkup = reply.value().contains(QStringLiteral("body-markup"));
                         notify(notice, completion);
                     });
}

void FreedesktopNotifications::notify(const UserNotice& notice, Completion completion) {
    QString body = QString::fromStdString(notice.body);
    // An unknown answer is treated as markup and escaped. A server that reads plain text gets the
    // body unchanged, since it would display the escapes literally.
    if (state_->readsMarkup.value_or(true)) {
        body = escapeMarkup(body);
    }
    auto message =
        QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
    // The order and types must match the Notify signature. The replaced id 0 is unsigned and asks
    // for a new notice; the final -1 leaves the expiry time to the server.
    message << QString::fromStdString(state_->applicationName) << 0u << QString()
            << QString::fromStdString(notice.title) << body << QStringList() << QVariantMap() << -1;
    auto* watcher = new QDBusPendingCallWatcher(state_->bus.asyncCall(message), &state_->context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &state_->context,
                     [completion = std::move(completion)](QDBusPendingCallWatcher* finished) {
                         finished->deleteLater();
                         // The reply carries the server's id for the notice, which is not kept;
                         // only success or failure matters here.
                         QDBusPendingReply<uint> reply = *finished;
                         if (reply.isError()) {
                             completion(reply.error().message().toStdString());
                         } else {
                             completion(std::nullopt);
                         }
                     });
}

// Unlike the desktop version, this completes before returning, so a test needs no event loop.
void RecordingUserNotifications::requestAuthorization(Completion completion) {
    ++authorizationRequests;
    completion(failure);
}

void RecordingUserNotifications::add(UserNotice notice, Completion completion) {
    // The notice is recorded even when a failure is scripted, so posted holds attempts, not
    // successes.
    posted.push_back(std::move(notice));
    completion(failure);
}

} // namespace orvane::platform
