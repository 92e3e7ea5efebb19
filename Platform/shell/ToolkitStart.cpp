#include "Platform/shell/ToolkitStart.hpp"

#include "Platform/system/Log.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QString>
#include <QThread>
#include <algorithm>
#include <arpa/inet.h>
#include <cassert>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <xcb/xcb.h>
// Last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>

namespace orvane::platform {

namespace {

ToolkitStart* installed = nullptr;
XIOErrorHandler earlierXlib = nullptr;

// What Qt's fatal message begins with when no platform plugin could start.
constexpr QStringView noPlatform = u"This application failed to start because no Qt platform "
                                   u"plugin could be initialized";
// What Qt warns just before it ends the process on a broken connection, from its X event source
// ("… (error N). Did the X11 server die?") or from Xlib's I/O error handler ("…: I/O error").
constexpr QStringView brokenWarning = u"The X11 connection broke";

// Where the X server of the display name listens, when it is on this machine: its abstract and
// its path socket, or the loopback's TCP port for "localhost:N". Worked out before any crash:
// the crash handler only tries them.
struct ServerAddresses {
    sockaddr_storage addresses[2]{};
    socklen_t lengths[2]{};
    int count = 0;
    // What the crash handler writes, made beforehand.
    char line[256]{};
    std::size_t lineLength = 0;
};
ServerAddresses server;
struct sigaction earlierCrash[2];
constexpr int crashSignals[2] = {SIGSEGV, SIGBUS};
bool crashHandled = false;

void findServer(const std::string& displayName) {
    server = {};
    const auto colon = displayName.rfind(':');
    if (colon == std::string::npos) {
        return;
    }
    const std::string host = displayName.substr(0, colon);
    const std::string rest = displayName.substr(colon + 1);
    const std::string number = rest.substr(0, rest.find('.'));
    if (number.empty() || number.size() > 5 ||
        number.find_first_not_of("0123456789") != std::string::npos) {
        return;
    }
    if (host.empty() || host == "unix") {
        const std::string path = "/tmp/.X11-unix/X" + number;
        for (const bool abstract : {true, false}) {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path + (abstract ? 1 : 0), path.data(), path.size());
            std::memcpy(&server.addresses[server.count], &address, sizeof address);
            server.lengths[server.count] = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                                                  (abstract ? 1 : 0) + path.size());
            ++server.count;
        }
    } else if (host == "localhost" || host == "127.0.0.1") {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(6000 + std::stoi(number)));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::memcpy(&server.addresses[0], &address, sizeof address);
        server.lengths[0] = sizeof address;
        server.count = 1;
    }
    const std::string text = "the windows cannot connect to the X server " + displayName +
                             ", which went away as the program started (the toolkit failed on "
                             "the broken connection)\n";
    server.lineLength = std::min(text.size(), sizeof server.line);
    std::memcpy(server.line, text.data(), server.lineLength);
}

// Async-signal-safe: socket, connect and close only.
bool serverAnswers() {
    for (int i = 0; i < server.count; ++i) {
        const int fd = ::socket(server.addresses[i].ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return true;
        }
        const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&server.addresses[i]),
                                        server.lengths[i]);
        ::close(fd);
        if (connected == 0) {
            return true;
        }
    }
    return false;
}

void restoreCrashHandlers() {
    if (!crashHandled) {
        return;
    }
    for (int i = 0; i < 2; ++i) {
        ::sigaction(crashSignals[i], &earlierCrash[i], nullptr);
    }
    crashHandled = false;
}

bool onMainThread() {
    const QCoreApplication* application = QCoreApplication::instance();
    return application == nullptr || QThread::currentThread() == application->thread();
}

} // namespace

bool toolkitServerLost() {
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>()
                                   : nullptr;
    return x11 != nullptr && x11->connection() != nullptr &&
           xcb_connection_has_error(x11->connection()) != 0;
}

ToolkitStart::ToolkitStart(std::string displayName)
    : displayName_(std::move(displayName)) {
    assert(installed == nullptr);
    installed = this;
    earlier_ = qInstallMessageHandler(onMessage);
    // Until Qt has opened its display and put its own handler in place (which warns first).
    earlierXlib = XSetIOErrorHandler(onXlibError);
    findServer(displayName_);
    if (server.count > 0) {
        struct sigaction action {};
        action.sa_handler = onCrash;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_NODEFER | SA_RESETHAND;
        for (int i = 0; i < 2; ++i) {
            ::sigaction(crashSignals[i], &action, &earlierCrash[i]);
        }
        crashHandled = true;
    }
}

void ToolkitStart::started() {
    restoreCrashHandlers();
}

// A crash in the toolkit's start: a lost server's, or not ours to judge.
void ToolkitStart::onCrash(int) {
    // A server that is ending drops its clients' connections (the one the toolkit crashed on)
    // a moment before it stops listening: it is given two seconds to be seen gone.
    bool lost = !serverAnswers();
    for (int tries = 0; !lost && tries < 40; ++tries) {
        const timespec pause{0, 50'000'000};
        ::nanosleep(&pause, nullptr);
        lost = !serverAnswers();
    }
    if (lost) {
        [[maybe_unused]] const auto written =
            ::write(STDERR_FILENO, server.line, server.lineLength);
        ::_exit(1);
    }
    // The crash goes on as it would have: returning runs the faulting instruction again.
    restoreCrashHandlers();
}

ToolkitStart::~ToolkitStart() {
    restoreCrashHandlers();
    // Qt's handler, once there, stays.
    if (const XIOErrorHandler current = XSetIOErrorHandler(earlierXlib); current != onXlibError) {
        XSetIOErrorHandler(current);
    }
    qInstallMessageHandler(earlier_);
    installed = nullptr;
}

// Xlib's own handler would print its account and exit() from inside the toolkit's start.
int ToolkitStart::onXlibError(_XDisplay*) {
    ToolkitStart* const self = installed;
    if (self == nullptr || !onMainThread()) {
        // Not ours to end: Xlib ends the process when this returns.
        return 0;
    }
    const Logger log("Shell");
    log.error("the X server %{public}s closed the windows' connection as the program started",
              self->displayName_);
    self->end();
}

void ToolkitStart::onMessage(QtMsgType type, const QMessageLogContext& context,
                             const QString& message) {
    ToolkitStart* const self = installed;
    const bool fatal = type == QtFatalMsg;
    if (!fatal || self == nullptr) {
        if (self != nullptr && self->earlier_ != nullptr) {
            self->earlier_(type, context, message);
        } else {
            std::fprintf(stderr, "%s\n", qPrintable(message));
        }
    }
    if (self == nullptr) {
        return;
    }
    const Logger log("Shell");
    if (fatal) {
        if (message.startsWith(noPlatform) && !self->displayName_.empty()) {
            log.error("the windows cannot connect to the X server %{public}s, which went away or "
                      "stopped answering as the program started",
                      self->displayName_);
        } else {
            log.error("the windows cannot start: %{public}s",
                      message.section(u'\n', 0, 0).toStdString());
        }
        // Returning would have Qt abort.
        self->end();
    }
    // Only the main thread meets the windows' connection while the program starts.
    if (type == QtWarningMsg && message.startsWith(brokenWarning) && onMainThread()) {
        log.error("the X server %{public}s closed the windows' connection as the program started",
                  self->displayName_);
        self->end();
    }
}

void ToolkitStart::end() {
    if (ending) {
        ending();
    }
    std::fflush(nullptr);
    ::_exit(1);
}

} // namespace orvane::platform
