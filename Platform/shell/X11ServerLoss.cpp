#include "Platform/shell/X11ServerLoss.hpp"

#include "Platform/system/Log.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <glib.h>
#include <unistd.h>
#include <utility>
#include <xcb/xcb.h>

namespace orvane::platform {

namespace {

// Set and cleared on the main thread; read by the handler on any thread that logs.
std::atomic<X11ServerLoss*> installed{nullptr};
std::atomic<QtMessageHandler> earlier{nullptr};

// What Qt's X event source warns just before it ends the process.
constexpr QStringView brokenWarning = u"The X11 connection broke (error";

// How often the wait for the quit looks at the clock, when nothing else wakes it.
constexpr int tickMillis = 50;

// Ends the process here: Qt must not get control back, since it would end the process with its
// own status. Without exit(): its static destructors would run while the application, its
// windows and any thread that has not stopped still run, tearing the libraries down under them.
// (So the sanitizers' leak check does not run either; run while Qt lives, it takes fontconfig's
// objects, which Qt's teardown frees, for leaks.)
[[noreturn]] void endProcess(int status) {
    std::fflush(nullptr);
    ::_exit(status);
}

xcb_connection_t* qtConnection() {
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>()
                                   : nullptr;
    return x11 != nullptr ? x11->connection() : nullptr;
}

} // namespace

X11ServerLoss::X11ServerLoss(Handlers handlers, std::chrono::milliseconds limit)
    : handlers_(std::move(handlers))
    , limit_(limit) {
    if (qtConnection() == nullptr) {
        return;
    }
    assert(installed.load() == nullptr);
    installed = this;
    earlier = qInstallMessageHandler(onMessage);
    active_ = true;
}

X11ServerLoss::~X11ServerLoss() {
    if (!active_) {
        return;
    }
    qInstallMessageHandler(earlier);
    installed = nullptr;
}

void X11ServerLoss::onMessage(QtMsgType type, const QMessageLogContext& context,
                              const QString& message) {
    if (const QtMessageHandler before = earlier.load(); before != nullptr) {
        before(type, context, message);
    } else {
        std::fprintf(stderr, "%s\n", qPrintable(message));
    }
    if (type == QtWarningMsg && installed != nullptr && message.startsWith(brokenWarning) &&
        QThread::currentThread() == QCoreApplication::instance()->thread()) {
        takeOver();
    }
}

void X11ServerLoss::takeOver() {
    X11ServerLoss* const watching = installed.load();
    if (watching == nullptr) {
        return;
    }
    X11ServerLoss& self = *watching;
    const Logger log("Shell");
    xcb_connection_t* connection = qtConnection();
    if (connection == nullptr || xcb_connection_has_error(connection) == 0) {
        return;
    }
    // Qt's X event source looks at the connection each time it runs and ends the process when it
    // finds it broken; it runs now, and no longer once destroyed.
    GSource* source = g_main_current_source();
    if (source == nullptr) {
        log.error("the X server closed the windows' connection, and the event loop does not run "
                  "on GLib: the program ends without its quit");
        return;
    }
    g_source_destroy(source);
    installed = nullptr;
    log.error("the X server closed the windows' connection: quitting");

    self.handlers_.quit();
    QElapsedTimer waited;
    waited.start();
    QTimer tick;
    tick.start(tickMillis);
    while (!self.handlers_.quitDone() && !waited.hasExpired(self.limit_.count())) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    const bool done = self.handlers_.quitDone();
    if (!done) {
        log.error("the quit did not finish within %{public}lld ms; ending without it",
                  static_cast<long long>(self.limit_.count()));
    }
    if (self.handlers_.ending) {
        self.handlers_.ending();
    }
    endProcess(done ? 0 : 1);
}

} // namespace orvane::platform
