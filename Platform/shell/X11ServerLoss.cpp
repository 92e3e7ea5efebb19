#include "Platform/shell/X11ServerLoss.hpp"

#include "Platform/system/Log.hpp"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <glib.h>
#include <unistd.h>
#include <utility>
// Last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>

namespace orvane::platform {

namespace {

// Set and cleared on the main thread; read by the handlers on any thread.
std::atomic<X11ServerLoss*> installed{nullptr};
std::atomic<QtMessageHandler> earlier{nullptr};
std::atomic<XIOErrorHandler> earlierXlib{nullptr};

// The takeover, on the main thread: whether the quit has started, and since when.
bool started = false;
QElapsedTimer waited;
// Whether another thread has handed the takeover to the main thread.
std::atomic<bool> handedOver{false};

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

QNativeInterface::QX11Application* x11Application() {
    return qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>()
                              : nullptr;
}

bool onMainThread() {
    const QCoreApplication* application = QCoreApplication::instance();
    return application != nullptr && QThread::currentThread() == application->thread();
}

bool loopRunsOnGlib() {
    const QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    return dispatcher != nullptr && dispatcher->inherits("QEventDispatcherGlib");
}

} // namespace

X11ServerLoss::X11ServerLoss(Handlers handlers, std::chrono::milliseconds limit)
    : handlers_(std::move(handlers))
    , limit_(limit) {
    auto* x11 = x11Application();
    if (x11 == nullptr || x11->connection() == nullptr) {
        return;
    }
    assert(installed.load() == nullptr);
    installed = this;
    earlier = qInstallMessageHandler(onMessage);
    display_ = x11->display();
    if (display_ != nullptr) {
        earlierXlib = XSetIOErrorHandler(onXlibError);
        XSetIOErrorExitHandler(display_, onXlibExit, nullptr);
    }
    active_ = true;
}

X11ServerLoss::~X11ServerLoss() {
    if (!active_) {
        return;
    }
    if (display_ != nullptr) {
        XSetIOErrorExitHandler(display_, nullptr, nullptr);
        XSetIOErrorHandler(earlierXlib.exchange(nullptr));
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
        onMainThread()) {
        takeOver(Found::eventSource);
    }
}

// Xlib's I/O error handler is one for every display: another display's error goes to the handler
// it had before (Qt's, which ends the process). On Qt's display it only hands on to the exit
// handler; Qt's would end the process first.
int X11ServerLoss::onXlibError(_XDisplay* display) {
    const X11ServerLoss* const self = installed.load();
    if (self == nullptr || display != self->display_) {
        const XIOErrorHandler before = earlierXlib.load();
        return before != nullptr ? before(display) : 0;
    }
    return 0;
}

void X11ServerLoss::onXlibExit(_XDisplay* display, void*) {
    // Xlib keeps the display locked for the thread that met the error: an Xlib call on another
    // thread, the main thread's during the quit included, would wait for it for good.
    XUnlockDisplay(display);
    if (onMainThread()) {
        takeOver(Found::xlib);
        endProcess(1);
    }
    if (!handedOver.exchange(true)) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [] {
                if (!started) {
                    takeOver(Found::xlib);
                }
            },
            Qt::QueuedConnection);
    }
    // The process ends on the main thread; Xlib must not get control back.
    for (;;) {
        ::pause();
    }
}

// Runs on the main thread and ends the process, but for two cases that return: nothing is
// installed, or Qt's X event source found the broken connection on an event loop without GLib
// (Qt then ends the process as before). Reentered when another path meets the broken connection
// while the quit runs; the innermost call ends the process.
void X11ServerLoss::takeOver(Found found) {
    X11ServerLoss* const self = installed.load();
    if (self == nullptr) {
        return;
    }
    const Logger log("Shell");
    if (found == Found::eventSource) {
        // Qt's X event source looks at the connection each time it runs and ends the process
        // when it finds it broken; it runs now, and no longer once destroyed.
        GSource* source = g_main_current_source();
        if (source == nullptr) {
            if (!started) {
                log.error("the X server closed the windows' connection, and the event loop does "
                          "not run on GLib: the program ends without its quit");
                return;
            }
            log.error("the event loop does not run on GLib: the program ends before its quit "
                      "has finished");
            finish();
        }
        g_source_destroy(source);
    } else if (!started && !loopRunsOnGlib()) {
        log.error("the X server closed the windows' connection, and the event loop does not run "
                  "on GLib: the program ends without its quit");
        finish();
    }
    if (!started) {
        started = true;
        waited.start();
        if (found == Found::xlib) {
            log.error("the X server closed the windows' connection (found by Xlib): quitting");
        } else {
            log.error("the X server closed the windows' connection: quitting");
        }
        self->handlers_.quit();
    }
    QTimer tick;
    tick.start(tickMillis);
    while (!self->handlers_.quitDone() && !waited.hasExpired(self->limit_.count())) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    finish();
}

void X11ServerLoss::finish() {
    X11ServerLoss& self = *installed.load();
    const bool done = started && self.handlers_.quitDone();
    if (started && !done && waited.hasExpired(self.limit_.count())) {
        const Logger log("Shell");
        log.error("the quit did not finish within %{public}lld ms; ending without it",
                  static_cast<long long>(self.limit_.count()));
    }
    if (self.handlers_.ending) {
        self.handlers_.ending();
    }
    endProcess(done ? 0 : 1);
}

} // namespace orvane::platform
