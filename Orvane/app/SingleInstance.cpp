#include "Orvane/app/SingleInstance.hpp"

#include "Platform/system/ApplicationSupportFolder.hpp"
#include "Platform/system/FileError.hpp"
#include "Platform/system/Log.hpp"
#include "Platform/system/PrivateFolder.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QThread>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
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
// Follows the answer when the host has no screen; a launch that does not know it reads the
// answer alone.
constexpr const char* noScreenLine = "no-screen\n";
// How long a later launch keeps trying while the first is still starting up.
constexpr int handOverPatienceMs = 5000;

} // namespace

// The object the running host exports on the session bus. Reopen answers whether the host has
// a screen to open its window on.
class ReopenAdaptor : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.orvane.Host")

public:
    explicit ReopenAdaptor(std::function<bool()> reopen)
        : reopen_(std::move(reopen)) {}

public Q_SLOTS:
    Q_SCRIPTABLE bool Reopen() { return reopen_(); }

private:
    std::function<bool()> reopen_;
};

struct SingleInstance::State {
    std::filesystem::path folder;
    std::string machine;
    // The folder, open while this process may use it; -1 when not.
    int folderFd = -1;
    // The lock's file, held with flock while this process is the host; -1 when not held.
    int lockFd = -1;
    std::unique_ptr<QLocalServer> server;
    std::unique_ptr<ReopenAdaptor> adaptor;
    bool onBus = false;
    std::string problem;

    std::string lockName() const { return "host-" + machine + ".lock"; }
    std::string socketName() const { return "host-" + machine + ".socket"; }
    // Through the folder's descriptor when the plain path is too long for a socket's address;
    // the system resolves it to the same socket, in this process and in the one that connects.
    // Qt takes one byte less than the system does.
    QString socketAddress() const {
        const std::filesystem::path plain = folder / socketName();
        if (plain.string().size() < maxSocketPath || folderFd < 0) {
            return QString::fromStdString(plain.string());
        }
        return QString::fromStdString("/proc/self/fd/" + std::to_string(folderFd) + "/" +
                                      socketName());
    }
};

SingleInstance::SingleInstance(std::filesystem::path folder, std::string machine)
    : state_(std::make_unique<State>()) {
    state_->folder = std::move(folder);
    state_->machine = std::move(machine);
}

SingleInstance::~SingleInstance() {
    letGo();
}

const std::string& SingleInstance::problem() const {
    return state_->problem;
}

std::filesystem::path SingleInstance::lockPath() const {
    return state_->folder / state_->lockName();
}

std::filesystem::path SingleInstance::socketPath() const {
    return state_->folder / state_->socketName();
}

std::filesystem::path SingleInstance::defaultFolder() {
    try {
        return lockFolder(platform::homeFolder());
    } catch (const platform::FileError&) {
        return {};
    }
}

std::filesystem::path SingleInstance::lockFolder(const std::filesystem::path& home) {
    return home / ".local" / "state" / "Orvane";
}

std::string SingleInstance::machineName() {
    const auto kept = [](const std::string& text) {
        std::string name;
        for (const char c : text) {
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') {
                name += c;
            }
        }
        return name.substr(0, 64);
    };
    // The machine id stays when the host name changes.
    for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream id(file);
        std::string line;
        if (std::getline(id, line)) {
            if (std::string name = kept(line); !name.empty()) {
                return name;
            }
        }
    }
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) {
        if (std::string name = kept(host); !name.empty()) {
            return name;
        }
    }
    return "this-machine";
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

// The holder as a person reads it: "process 777 on elsewhere" for the "777 elsewhere" that a
// host writes; anything else as it stands.
std::string holderText(const std::string& holder) {
    const auto space = holder.find(' ');
    const std::string pid = holder.substr(0, space);
    if (pid.empty() || pid.size() > 10 ||
        !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return holder;
    }
    if (space == std::string::npos) {
        return "process " + pid;
    }
    return "process " + pid + " on " + holder.substr(space + 1);
}

// The folder's own flock, held while a launch looks at the lock file and makes it again, and
// while a host removes it, so that no launch replaces a file that another has just made and
// locked. Nobody else can open the closed folder. Where the folder cannot be locked (a network
// file system that locks only files open for writing, or another launch that holds it past the
// wait) a sound lock file is still taken as it is, but none is made again: two launches could
// each make one and both hold a lock.
class FolderGuard {
public:
    explicit FolderGuard(int folderFd)
        : fd_(folderFd) {
        for (int tries = 0; tries < 200; ++tries) {
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
                held_ = true;
                return;
            }
            error_ = errno;
            if (error_ != EWOULDBLOCK) {
                return;
            }
            // Another launch of the user, for a moment.
            ::usleep(10'000);
        }
    }
    ~FolderGuard() {
        if (held_) {
            ::flock(fd_, LOCK_UN);
        }
    }
    FolderGuard(const FolderGuard&) = delete;
    FolderGuard& operator=(const FolderGuard&) = delete;

    bool held() const { return held_; }
    // Why the folder is not locked.
    std::string problem() const {
        return error_ == EWOULDBLOCK ? std::string("another launch holds it")
                                     : std::string(std::strerror(error_));
    }

private:
    int fd_;
    bool held_ = false;
    int error_ = 0;
};

// Why the open lock file may not be locked as it is: one that is not a plain file of this user
// with mode 0600 and a single name may be open in someone else's process, which could hold its
// flock for good.
std::string lockFileProblem(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return std::strerror(errno);
    }
    if (!S_ISREG(info.st_mode)) {
        return "it is not a plain file";
    }
    if (info.st_uid != ::getuid()) {
        return "it belongs to another user";
    }
    if ((info.st_mode & 07777) != 0600) {
        char mode[8] = {};
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return std::string("its mode is ") + mode + ", not 0600";
    }
    if (info.st_nlink != 1) {
        return "it has other names";
    }
    return {};
}

// Removes what is at the lock's name and makes a new file there, closed to others; -1 with
// `problem` set when that fails.
int remakeLock(int folderFd, const std::filesystem::path& path, std::string& problem) {
    const std::string name = path.filename().string();
    if (::unlinkat(folderFd, name.c_str(), 0) != 0 && errno != ENOENT) {
        const int error = errno;
        std::error_code removing;
        // A folder: nothing of the host's lives in it.
        if (error != EISDIR || std::filesystem::remove_all(path, removing) == 0 || removing) {
            problem = "cannot remove " + path.string() + ": " +
                      (removing ? removing.message() : std::string(std::strerror(error)));
            return -1;
        }
    }
    const int fd =
        ::openat(folderFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        problem = "cannot make " + path.string() + ": " + std::strerror(errno);
        return -1;
    }
    // Whatever the umask took away.
    ::fchmod(fd, 0600);
    return fd;
}

// Takes the lock with flock, which the system lets go when the holder ends however it ends: a
// file left behind holds nobody back. `holder` gets what the file said of its holder.
Lock takeLock(int folderFd, const std::filesystem::path& path, int& lockFd, std::string& holder,
              std::string& problem) {
    const FolderGuard guard(folderFd);
    const std::string name = path.filename().string();
    int fd = ::openat(folderFd, name.c_str(),
                      O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    const std::string unsound = fd < 0 ? std::string(std::strerror(errno)) : lockFileProblem(fd);
    if (!unsound.empty()) {
        if (fd >= 0) {
            ::close(fd);
        }
        if (!guard.held()) {
            problem = "cannot make " + path.string() + " again (" + unsound +
                      "): its folder cannot be locked: " + guard.problem();
            return Lock::unusable;
        }
        log().notice("the host's lock %{public}s is made again: %{public}s", path.string(),
                     unsound);
        fd = remakeLock(folderFd, path, problem);
        if (fd < 0) {
            return Lock::unusable;
        }
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        holder = lockHolder(fd);
        ::close(fd);
        if (error == EWOULDBLOCK) {
            return Lock::held;
        }
        problem = "cannot take " + path.string() + ": " + std::strerror(error);
        return Lock::unusable;
    }
    holder = lockHolder(fd);
    lockFd = fd;
    return Lock::taken;
}

void writeHolder(int fd) {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const std::string text = std::to_string(::getpid()) + " " + host + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) < 0) {
        log().error("cannot write the host's lock: %{public}s", std::string(std::strerror(errno)));
    }
}

// Makes the folder, which must be the user's alone so that nobody else can plant the lock or
// the socket, and opens it; -1 with `problem` set when it cannot be used.
int openFolder(const std::filesystem::path& folder, std::string& problem) {
    if (folder.empty()) {
        problem = "there is no home folder to keep it in";
        return -1;
    }
    try {
        platform::makePrivateFolder(folder, ::getuid());
    } catch (const platform::FileError& error) {
        problem = error.description();
        return -1;
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        problem = "cannot open " + folder.string() + ": " + std::strerror(errno);
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
        ::close(fd);
        problem = folder.string() + " is not closed to other users";
        return -1;
    }
    return fd;
}

bool busNameTaken(QDBusConnection& bus) {
    return bus.isConnected() && bus.interface()->isServiceRegistered(SingleInstance::busName);
}

// What the running host answered to a hand-over.
struct HandOver {
    bool hostHasScreen = true;
    // The host's process, as far as it is known: "process 1234"; empty when not.
    std::string host;
};

std::string processText(qint64 pid) {
    return pid > 0 ? "process " + std::to_string(pid) : std::string();
}

// The process that a lock's holder text ("<pid> <host name>") names.
std::string processOfHolder(const std::string& holder) {
    const std::string first = holder.substr(0, holder.find(' '));
    if (first.empty() || first.find_first_not_of("0123456789") != std::string::npos ||
        first.size() > 9) {
        return {};
    }
    return processText(std::stoll(first));
}

std::optional<HandOver> handOverOnBus() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!busNameTaken(bus)) {
        return std::nullopt;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(SingleInstance::busName, SingleInstance::objectPath,
                                       SingleInstance::interfaceName, QStringLiteral("Reopen"));
    const QDBusMessage reply = bus.call(call, QDBus::Block, 2000);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        return std::nullopt;
    }
    HandOver answer;
    // A host that answers nothing more has a screen, as every host had before it could say.
    const QList<QVariant> arguments = reply.arguments();
    answer.hostHasScreen = arguments.isEmpty() || arguments.front().toBool();
    const QDBusReply<uint> pid = bus.interface()->servicePid(SingleInstance::busName);
    answer.host = pid.isValid() ? processText(pid.value()) : std::string();
    return answer;
}

std::optional<HandOver> handOverOnSocket(const QString& path, const std::string& holder) {
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(1000)) {
        return std::nullopt;
    }
    socket.write(reopenLine);
    if (!socket.waitForBytesWritten(1000)) {
        return std::nullopt;
    }
    // The host closes the connection after its answer.
    QByteArray answered;
    while (socket.waitForReadyRead(2000)) {
        answered += socket.readAll();
        if (answered.size() > 64) {
            break;
        }
    }
    answered += socket.readAll();
    if (!answered.startsWith(answerLine)) {
        return std::nullopt;
    }
    HandOver answer;
    answer.hostHasScreen = answered.mid(qstrlen(answerLine)) != noScreenLine;
    answer.host = processOfHolder(holder);
    return answer;
}

void noticeHandedOver() {
    log().notice("Orvane is already running; it was asked to open its window");
}

} // namespace

void SingleInstance::letGo() {
    State& s = *state_;
    if (s.onBus) {
        QDBusConnection::sessionBus().unregisterObject(objectPath);
        QDBusConnection::sessionBus().unregisterService(busName);
        s.onBus = false;
    }
    if (s.server) {
        // Before the folder's descriptor closes: the socket's address may go through it.
        s.server->close();
        s.server.reset();
    }
    if (s.lockFd >= 0) {
        const FolderGuard guard(s.folderFd);
        // Removed while still held, so that no later launch takes a lock on a file that is gone.
        ::unlinkat(s.folderFd, s.lockName().c_str(), 0);
        ::close(s.lockFd);
        s.lockFd = -1;
    }
    if (s.folderFd >= 0) {
        ::close(s.folderFd);
        s.folderFd = -1;
    }
}

// A launch with a screen does not hand over to a host without one: the window it asks for would
// open where nobody sees it, and every later launch would do the same.
SingleInstance::Claim SingleInstance::handedOverTo(bool hostHasScreen, const std::string& host) {
    if (hasScreen && !hostHasScreen) {
        state_->problem = "Orvane is already running without a screen" +
                          (host.empty() ? std::string() : " (" + host + ")") +
                          ", so its window cannot open here; end " +
                          (host.empty() ? "it" : "that process") +
                          " to start Orvane on this screen";
        log().error("%{public}s", state_->problem);
        letGo();
        return Claim::hostWithoutScreen;
    }
    letGo();
    noticeHandedOver();
    return Claim::handedOver;
}

SingleInstance::Claim SingleInstance::claim() {
    State& s = *state_;
    // A host on this session bus is the session's host, whatever folders it was started with.
    if (const auto answer = handOverOnBus()) {
        return handedOverTo(answer->hostHasScreen, answer->host);
    }
    Lock lock = Lock::unusable;
    std::string holder;
    s.folderFd = openFolder(s.folder, s.problem);
    if (s.folderFd >= 0) {
        lock = takeLock(s.folderFd, lockPath(), s.lockFd, holder, s.problem);
    }
    if (lock == Lock::held) {
        // A host runs on this machine: it may still be starting, or be ending just now.
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < handOverPatienceMs) {
            auto answer = handOverOnBus();
            if (!answer) {
                answer = handOverOnSocket(s.socketAddress(), holder);
            }
            if (answer) {
                return handedOverTo(answer->hostHasScreen, answer->host);
            }
            lock = takeLock(s.folderFd, lockPath(), s.lockFd, holder, s.problem);
            if (lock != Lock::held) {
                break;
            }
            QThread::msleep(100);
        }
        if (lock == Lock::held) {
            s.problem = lockPath().string() + " is held by " +
                        (holder.empty() ? std::string("a process") : holderText(holder)) +
                        ", which does not answer; end that process to start Orvane";
            log().error("another Orvane host is running but does not answer");
            log().error("%{public}s", s.problem);
            letGo();
            return Claim::unanswered;
        }
    }

    if (lock == Lock::taken) {
        s.problem.clear();
        if (!holder.empty()) {
            // Left by a host that ended without letting go: a crash, or another host name.
            log().notice("took over the host's lock %{public}s that %{public}s left",
                         lockPath().string(), holderText(holder));
        }
        writeHolder(s.lockFd);
        listen();
    } else {
        log().error("cannot take the host's lock: %{public}s", s.problem);
    }

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        s.adaptor = std::make_unique<ReopenAdaptor>([this] {
            reopen();
            return hasScreen;
        });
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
                    if (const auto answer = handOverOnBus()) {
                        return handedOverTo(answer->hostHasScreen, answer->host);
                    }
                    QThread::msleep(100);
                }
                letGo();
                s.problem =
                    std::string("the host on the session bus (") + busName + ") does not answer";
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
    const QString address = s.socketAddress();
    QLocalServer::removeServer(address);
    s.server = std::make_unique<QLocalServer>();
    // The folder is closed to others: the socket needs no rights of its own.
    if (!s.server->listen(address)) {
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
                    if (!hasScreen) {
                        socket->write(noScreenLine);
                    }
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
