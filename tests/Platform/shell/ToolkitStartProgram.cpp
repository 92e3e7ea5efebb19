// A small Qt program that starts its toolkit under a ToolkitStart for the X server of DISPLAY,
// for the test of a start whose X server cannot be reached or goes away. Its message handler,
// installed first, prints what it gets as "earlier: <message>"; the ToolkitStart's ending prints
// "ending". Once the QGuiApplication exists it prints "started" and ends with status 0. With an
// argument it keeps the ToolkitStart and goes on:
// - "then-xlib": calls started(), waits for its X connection to break (the test kills the
//   server) and then makes an Xlib call, as the program's steps before its event loop may;
// - "then-crash": does not call started(), as if still inside the toolkit's start, waits for the
//   connection to break and then crashes (a write to an address in the zero page);
// - "crash": the same crash at once, its server still there.
// Status 4 if the connection does not break within 30 seconds, 5 if the call returns, 6 if the
// crash returns.

#include "Platform/shell/ToolkitStart.hpp"

#include <QGuiApplication>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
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

QNativeInterface::QX11Application& x11() {
    return *qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
}

} // namespace

void waitForTheBrokenConnection() {
    for (int tries = 0; !orvane::platform::toolkitServerLost(); ++tries) {
        if (tries == 3000) {
            printLine("the connection did not break");
            ::_exit(4);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

[[noreturn]] void crash() {
    // Not null, which the sanitizers would stop at first.
    auto* const zeroPage = reinterpret_cast<volatile int*>(std::strtoul("8", nullptr, 10));
    *zeroPage = 1;
    printLine("the crash returned");
    ::_exit(6);
}

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    std::signal(SIGPIPE, SIG_IGN);
    qInstallMessageHandler(earlierHandler);
    const char* display = std::getenv("DISPLAY");
    std::optional<orvane::platform::ToolkitStart> start(std::in_place,
                                                        display != nullptr ? display : "");
    start->ending = [] { printLine("ending"); };
    QGuiApplication application(argc, argv);
    printLine("started");
    if (mode.empty()) {
        start->started();
        start.reset();
        return 0;
    }
    if (mode == "crash") {
        crash();
    }
    waitForTheBrokenConnection();
    if (mode == "then-crash") {
        crash();
    }
    start->started();
    XSync(x11().display(), False);
    printLine("the Xlib call returned");
    ::_exit(5);
}
