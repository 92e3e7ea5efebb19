#include "Orvane/app/SingleInstance.hpp"

#include "Platform/system/ApplicationSupportFolder.hpp"
#include "Platform/system/FileError.hpp"
#include "Platform/system/Log.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QObject>
#include <QThread>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {

namespace {

const platform::Logger& log() {
    static const platform::Logger logger("OrvaneApp");
    return logger;
}

constexpr const char* reopenLine = "reopen\n";
constexpr const char* answerLine = "ok\n";
// How long a later launch keeps trying while the first is still starting up.
constexpr int handOverPatienceMs = 5000;

} // namespace

// The object the running host exports on the session bus.
class ReopenAdaptor : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.orvane.Host")

public:
    explicit ReopenAdaptor(std::function<void()> reopen)
        : reopen_(std::move(reopen)) {}

public Q_SLOTS:
    Q_SCRIPTABLE void Reopen() { reopen_(); }

private:
    std::function<void()> reopen_;
};

struct SingleInstance::State {
    std::filesystem::path folder;
    std::unique_ptr<QLockFile> lock;
    std::unique_ptr<QLocalServer> server;
    std::unique_ptr<ReopenAdaptor> adaptor;
    bool onBus = false;

    QString socketPath() const { return QString::fromStdString((folder / "host.socket").string()); }
};

SingleInstance::SingleInstance(std::filesystem::path folder)
    : state_(std::make_unique<State>()) {
    state_->folder = std::move(folder);
}

SingleInstance::~SingleInstance() {
    letGo();
}

void SingleInstance::letGo() {
    if (state_->onBus) {
        QDBusConnection::sessionBus().unregisterObject(objectPath);
        QDBusConnection::sessionBus().unregisterService(busName);
        state_->onBus = false;
    }
    if (state_->server) {
        state_->server->close();
    }
    state_->lock.reset();
}

std::filesystem::path SingleInstance::defaultFolder() {
    // Where the stores are, whatever the session's runtime folder: two hosts of one user never
    // share the files, and no other user can make the folder first.
    try {
        return platform::userDataFolder();
    } catch (const platform::FileError& error) {
        log().error("no folder for the host's lock: %{public}s", error.description());
        return {};
    }
}

namespace {

// The folder exists, is ours and is closed to others, so that nobody else can plant the lock or
// the socket.
bool prepareFolder(const std::filesystem::path& folder) {
    if (folder.empty()) {
        return false;
    }
    try {
        platform::makeFolders(folder, 0700);
    } catch (const platform::FileError& error) {
        log().error("cannot make the folder for the host's lock: %{public}s", error.description());
        return false;
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) {
        log().error("cannot use %{public}s for the host's lock: it is not a folder of this user",
                    folder.string());
        return false;
    }
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), info.st_mode & 0700) != 0) {
        log().error("cannot use %{public}s for the host's lock: it stays open to others",
                    folder.string());
        return false;
    }
    return true;
}

bool handOverOnBus() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()->isServiceRegistered(SingleInstance::busName)) {
        return false;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(SingleInstance::busName, SingleInstance::objectPath,
                                       SingleInstance::interfaceName, QStringLiteral("Reopen"));
    const QDBusMessage reply = bus.call(call, QDBus::Block, 2000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

bool handOverOnSocket(const QString& path) {
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(1000)) {
        return false;
    }
    socket.write(reopenLine);
    if (!socket.waitForBytesWritten(1000)) {
        return false;
    }
    while (socket.bytesAvailable() < 3 && socket.waitForReadyRead(2000)) {
    }
    return socket.readAll().startsWith(answerLine);
}

} // namespace

SingleInstance::Claim SingleInstance::claim() {
    State& s = *state_;
    if (!prepareFolder(s.folder)) {
        return Claim::failed;
    }
    s.lock = std::make_unique<QLockFile>(QString::fromStdString((s.folder / "host.lock").string()));
    // A lock of a process that has gone is taken over; a live host's lock never grows stale.
    s.lock->setStaleLockTime(0);
    if (!s.lock->tryLock(0)) {
        if (s.lock->error() != QLockFile::LockFailedError) {
            log().error("cannot take the host's lock in %{public}s", s.folder.string());
            return Claim::failed;
        }
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < handOverPatienceMs) {
            if (handOverOnBus() || handOverOnSocket(s.socketPath())) {
                log().notice("Orvane is already running; it was asked to open its window");
                return Claim::handedOver;
            }
            // The running host may still be starting; or it has just ended.
            if (s.lock->tryLock(0)) {
                break;
            }
            QThread::msleep(100);
        }
        if (!s.lock->isLocked()) {
            log().error("another Orvane host is running but does not answer");
            return Claim::unanswered;
        }
    }

    const auto reopen = [this] {
        if (onReopen) {
            onReopen();
        }
    };
    QLocalServer::removeServer(s.socketPath());
    s.server = std::make_unique<QLocalServer>();
    s.server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!s.server->listen(s.socketPath())) {
        log().error("no hand-over socket: %{public}s", s.server->errorString().toStdString());
    }
    QLocalServer* server = s.server.get();
    QObject::connect(server, &QLocalServer::newConnection, server, [server, reopen] {
        while (QLocalSocket* socket = server->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket,
                             &QLocalSocket::deleteLater);
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, reopen] {
                if (!socket->canReadLine()) {
                    if (socket->bytesAvailable() > 64) {
                        socket->abort();
                    }
                    return;
                }
                const QByteArray line = socket->readLine();
                if (line == reopenLine) {
                    socket->write(answerLine);
                    socket->flush();
                    reopen();
                }
                socket->disconnectFromServer();
            });
        }
    });

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        s.adaptor = std::make_unique<ReopenAdaptor>(reopen);
        if (bus.registerObject(objectPath, s.adaptor.get(),
                               QDBusConnection::ExportScriptableSlots) &&
            bus.registerService(busName)) {
            s.onBus = true;
        } else {
            log().notice("the session bus name %{public}s is taken; the hand-over uses the socket",
                         std::string(busName));
        }
    }
    return Claim::first;
}

} // namespace orvane

#include "SingleInstance.moc"
