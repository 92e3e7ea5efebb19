// A small Qt program on the X server of DISPLAY with a window that repaints all the time, for the
// test of what happens when that server dies. Its message handler, installed first, prints what
// it gets as "earlier: <message>". Once the window shows it prints "ready". When the server
// goes: with "finishes" its quit finishes 300 ms later, on a timer of the event loop; with
// "hangs" it never does. It prints "quit" when the quit starts and "ending" when the process is
// about to end. Status 3 if the event loop ever returns. It ignores SIGPIPE, as a program with
// an X11ServerLoss must.
//
// A second argument says which path meets the dead connection first:
// - "loop" (or none): whichever does, the event loop running freely;
// - "event-source": the main thread waits for the connection to break, then lets Qt's X event
//   source find it;
// - "xlib": the main thread waits for the connection to break, then makes an Xlib call;
// - "xlib-thread": the same call on another thread, while the main thread waits until that
//   thread has been parked, and so the main thread's takeover been asked for; then it delivers
//   what was posted to it.
// Status 4 if the connection does not break within 30 seconds, 5 if the Xlib call returns.

#include "Platform/shell/X11ServerLoss.hpp"

#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <xcb/xcb.h>
// Last: its macros clash with Qt's headers.
#include <X11/Xlib.h>

namespace {

void printLine(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

void earlierHandler(QtMsgType, const QMessageLogContext&, const QString& message) {
    std::printf("earlier: %s\n", qPrintable(message));
    std::fflush(stdout);
}

class BusyWindow final : public QRasterWindow {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(QRect(QPoint(), size()), (++frames_ % 2) != 0 ? Qt::black : Qt::white);
        requestUpdate();
    }

private:
    int frames_ = 0;
};

QNativeInterface::QX11Application& x11() {
    return *qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
}

// Waits, without the event loop, until the reader of Qt's X connection has found it broken.
void waitForTheBrokenConnection() {
    for (int tries = 0; xcb_connection_has_error(x11().connection()) == 0; ++tries) {
        if (tries == 3000) {
            printLine("the connection did not break");
            ::_exit(4);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

[[noreturn]] void syncWithTheServer() {
    XSync(x11().display(), False);
    printLine("the Xlib call returned");
    ::_exit(5);
}

// Whether the thread is parked in pause(), as the takeover parks a thread other than the main
// one, once it has handed the takeover on.
bool parkedInPause(pid_t thread) {
    std::ifstream syscall("/proc/self/task/" + std::to_string(thread) + "/syscall");
    std::string number;
    syscall >> number;
    return number == std::to_string(SYS_pause);
}

void meetTheBrokenConnection(const std::string& path) {
    if (path == "loop") {
        return;
    }
    waitForTheBrokenConnection();
    if (path == "xlib") {
        syncWithTheServer();
    }
    if (path == "xlib-thread") {
        std::atomic<pid_t> caller{0};
        std::thread([&caller] {
            caller = static_cast<pid_t>(::syscall(SYS_gettid));
            syncWithTheServer();
        }).detach();
        while (caller == 0 || !parkedInPause(caller)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Before Qt's X event source, which the event loop may run first.
        QCoreApplication::sendPostedEvents();
    }
}

} // namespace

int main(int argc, char** argv) {
    const bool finishes = argc > 1 && std::strcmp(argv[1], "finishes") == 0;
    const std::string path = argc > 2 ? argv[2] : "loop";
    std::signal(SIGPIPE, SIG_IGN);
    qInstallMessageHandler(earlierHandler);
    QGuiApplication application(argc, argv);

    bool done = false;
    QTimer finishing;
    finishing.setSingleShot(true);
    QObject::connect(&finishing, &QTimer::timeout, [&done] { done = true; });
    orvane::platform::X11ServerLoss::Handlers handlers;
    handlers.quit = [&] {
        printLine("quit");
        if (finishes) {
            finishing.start(300);
        }
    };
    handlers.quitDone = [&done] { return done; };
    handlers.ending = [] { printLine("ending"); };
    const orvane::platform::X11ServerLoss loss(std::move(handlers),
                                               std::chrono::milliseconds(1500));

    BusyWindow window;
    window.resize(200, 200);
    window.show();
    QTimer::singleShot(0, [&path] {
        printLine("ready");
        meetTheBrokenConnection(path);
    });
    QGuiApplication::exec();
    return 3;
}
