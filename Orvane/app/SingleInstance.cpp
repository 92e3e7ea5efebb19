#include "Orvane/app/SingleInstance.hpp"

#include "Platform/system/FileError.hpp"
#include "Platform/system/Log.hpp"
#include "Platform/system/PrivateFolder.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QThread>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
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
    // The lock's file, held with flock while this process is the host; -1 when not held.
    int lockFd = -1;
    std::unique_ptr<QLocalServer> server;
    std::unique_ptr<ReopenAdaptor> adaptor;
    bool onBus = false;

    std::filesystem::path lockPath() const { return folder / "host.lock"; }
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
    if (state_->lockFd >= 0) {
        // Removed while still held, so that no later launch takes a lock on a file that is gone.
        ::unlink(state_->lockPath().c_str());
        ::close(state_->lockFd);
        state_->lockFd = -1;
    }
}

std::filesystem::path SingleInstance::defaultFolder() {
    return lockFolder(std::getenv("XDG_RUNTIME_DIR"), ::getuid());
}

std::filesystem::path SingleInstance::lockFolder(const char* runtime, uid_t uid) {
    // Short enough for the socket's path whatever the user's name or folders.
    const std::filesystem::path fallback =
        std::filesystem::path("/tmp") / ("orvane-" + std::to_string(uid));
    if (runtime == nullptr || runtime[0] != '/') {
        return fallback;
    }
    const std::filesystem::path folder = std::filesystem::path(runtime) / "orvane";
    struct stat info {};
    std::string unusable;
    if ((folder / "host.socket").string().size() > maxSocketPath) {
        unusable = "its path is too long for a local socket";
    } else if (::stat(runtime, &info) != 0 || !S_ISDIR(info.st_mode)) {
        unusable = "it is not a folder";
    } else if (const auto problem = platform::privateFolderProblem(runtime, uid)) {
        unusable = *problem;
    } else if ((info.st_mode & 077) != 0) {
        unusable = "it is open to others";
    }
    if (!unusable.empty()) {
        log().notice("the session's runtime folder %{public}s is not used for the host's lock "
                     "(%{public}s); it goes in %{public}s",
                     std::string(runtime), unusable, fallback.string());
        return fallback;
    }
    return folder;
}

namespace {

enum class Lock { taken, held, unusable };

// What a lock's file says of the process that wrote it ("<pid> <host name>"), printable.
std::string lockHolder(int fd) {
    char bytes[128] = {};
    const ssize_t count = ::pread(fd, bytes, sizeof bytes - 1, 0);
    std::string text(bytes, count > 0 ? static_cast<std::size_t>(count) : 0);
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = ' ';
        }
    }
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

// Takes the lock at `path` with flock, which the system lets go when the holder ends however it
// ends: a file left behind holds nobody back. `holder` gets what the file said of its holder.
Lock takeLock(const std::filesystem::path& path, int& fd, std::string& holder) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int opened = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (opened < 0) {
            log().error("cannot open the host's lock %{public}s: %{public}s", path.string(),
                        std::string(std::strerror(errno)));
            return Lock::unusable;
        }
        struct stat info {};
        if (::fstat(opened, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid()) {
            ::close(opened);
            log().error("cannot use the host's lock %{public}s: it is not a file of this user",
                        path.string());
            return Lock::unusable;
        }
        if (::flock(opened, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            holder = lockHolder(opened);
            ::close(opened);
            if (error == EWOULDBLOCK) {
                return Lock::held;
            }
            log().error("cannot take the host's lock %{public}s: %{public}s", path.string(),
                        std::string(std::strerror(error)));
            return Lock::unusable;
        }
        // The host that held it may have removed the file as it let go: a lock on that file would
        // keep nobody out.
        struct stat onDisk {};
        if (::lstat(path.c_str(), &onDisk) == 0 && onDisk.st_ino == info.st_ino &&
            onDisk.st_dev == info.st_dev) {
            holder = lockHolder(opened);
            fd = opened;
            return Lock::taken;
        }
        ::close(opened);
    }
    log().error("cannot take the host's lock %{public}s: it keeps being replaced", path.string());
    return Lock::unusable;
}

void writeHolder(int fd) {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const std::string text = std::to_string(::getpid()) + " " + host + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) < 0) {
        log().error("cannot write the host's lock: %{public}s", std::string(std::strerror(errno)));
    }
}

// The folder exists, is this user's own and is closed to others, so that nobody else can plant
// the lock or the socket.
bool prepareFolder(const std::filesystem::path& folder) {
    try {
        platform::makePrivateFolder(folder, ::getuid());
    } catch (const platform::FileError& error) {
        log().error("cannot use the folder for the host's lock: %{public}s", error.description());
        return false;
    }
    return true;
}

bool busNameTaken(QDBusConnection& bus) {
    return bus.isConnected() && bus.interface()->isServiceRegistered(SingleInstance::busName);
}

bool handOverOnBus() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!busNameTaken(bus)) {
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

void noticeHandedOver() {
    log().notice("Orvane is already running; it was asked to open its window");
}

} // namespace

SingleInstance::Claim SingleInstance::claim() {
    State& s = *state_;
    // A host on this session bus is the session's host, whatever folders it was started with.
    if (handOverOnBus()) {
        noticeHandedOver();
        return Claim::handedOver;
    }
    Lock lock = Lock::unusable;
    std::string holder;
    if (prepareFolder(s.folder)) {
        lock = takeLock(s.lockPath(), s.lockFd, holder);
    }
    if (lock == Lock::held) {
        // A host runs on this machine: it may still be starting, or be ending just now.
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < handOverPatienceMs) {
            if (handOverOnBus() || handOverOnSocket(s.socketPath())) {
                noticeHandedOver();
                return Claim::handedOver;
            }
            lock = takeLock(s.lockPath(), s.lockFd, holder);
            if (lock != Lock::held) {
                break;
            }
            QThread::msleep(100);
        }
        if (lock == Lock::held) {
            log().error("another Orvane host is running but does not answer");
            log().error("its lock %{public}s is held by %{public}s; end that process to start "
                        "Orvane",
                        s.lockPath().string(), holder.empty() ? std::string("a process") : holder);
            return Claim::unanswered;
        }
    }

    if (lock == Lock::taken) {
        if (!holder.empty()) {
            // Left by a host that ended without letting go: a crash, or another host name.
            log().notice("took over the host's lock %{public}s that %{public}s left",
                         s.lockPath().string(), holder);
        }
        writeHolder(s.lockFd);
        listen();
    }

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        s.adaptor = std::make_unique<ReopenAdaptor>([this] { reopen(); });
        const bool exported =
            bus.registerObject(objectPath, s.adaptor.get(), QDBusConnection::ExportScriptableSlots);
        if (exported && bus.registerService(busName)) {
            s.onBus = true;
        } else {
            if (exported) {
                bus.unregisterObject(objectPath);
            }
            if (busNameTaken(bus)) {
                // A host came up on the bus since this launch looked: it is the session's host.
                QElapsedTimer waited;
                waited.start();
                while (waited.elapsed() < handOverPatienceMs) {
                    if (handOverOnBus()) {
                        letGo();
                        noticeHandedOver();
                        return Claim::handedOver;
                    }
                    QThread::msleep(100);
                }
                letGo();
                log().error("another Orvane host is running but does not answer");
                return Claim::unanswered;
            }
            log().notice("the session bus name %{public}s cannot be taken; the hand-over uses the "
                         "socket",
                         std::string(busName));
        }
    }
    return lock == Lock::taken ? Claim::first : Claim::failed;
}

void SingleInstance::reopen() {
    if (onReopen) {
        onReopen();
    }
}

void SingleInstance::listen() {
    State& s = *state_;
    QLocalServer::removeServer(s.socketPath());
    s.server = std::make_unique<QLocalServer>();
    s.server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!s.server->listen(s.socketPath())) {
        log().error("no hand-over socket: %{public}s", s.server->errorString().toStdString());
    }
    QLocalServer* server = s.server.get();
    QObject::connect(server, &QLocalServer::newConnection, server, [this, server] {
        while (QLocalSocket* socket = server->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket,
                             &QLocalSocket::deleteLater);
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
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
}

} // namespace orvane

#include "SingleInstance.moc"
