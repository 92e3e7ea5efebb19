#pragma once

// Qt ends the process when it cannot start its platform or finds its X server gone: with abort()
// when its platform plugin cannot connect (the server that the launch has just found went away
// or stopped answering before Qt's own connection to it, a logout while the session starts), and
// with exit(1) from inside Xlib or its event loop when the connection breaks later, tearing the
// libraries down under a program that still runs. Until the program can quit in order
// (X11ServerLoss), a ToolkitStart ends the process instead, on Qt's fatal message, its warning
// that the X11 connection broke, or an I/O error of Xlib on the main thread before Qt's handler
// for it is in place (while Qt opens its display): the reason logged at error level under "Shell",
// `ending` run, and status 1 (_exit), as a launch that finds no server ends. Every message goes to
// the handler installed before first, but the fatal one (its advice to reinstall would not help).
//
// Qt's start on a connection that breaks half-way can also crash on a reply it did not get (a
// null reply read in its screens' set-up). Until started() is called, a crash (SIGSEGV, SIGBUS)
// whose X server no longer accepts connections ends the process with the reason and status 1
// too; a crash with the server still there stays a crash. Only a server on this machine (a local
// socket or the loopback's TCP port, as ssh forwards) can be asked.
//
// Made just before the QGuiApplication, started() once it exists, and dropped before an
// X11ServerLoss is made, which takes over from there. One at a time; main thread only.

#include <QtGlobal>
#include <functional>
#include <string>

struct _XDisplay;

namespace orvane::platform {

// Whether the toolkit's connection to its X server has broken (the server went away); false on
// another platform. A program that ends then must not tear the toolkit down: closing that
// connection meets Xlib's I/O error, which ends the process from inside the teardown. Main
// thread only, while the QGuiApplication exists.
bool toolkitServerLost();

class ToolkitStart {
public:
    // `displayName`: the X server the toolkit connects to; empty when it connects to none.
    explicit ToolkitStart(std::string displayName);
    ~ToolkitStart();

    ToolkitStart(const ToolkitStart&) = delete;
    ToolkitStart& operator=(const ToolkitStart&) = delete;

    // The toolkit has started: a crash from here on is not taken for a lost server.
    void started();

    // Lets go of what the program has taken by then (its lock, say) before the process ends
    // (but on a crash, where only the system lets go).
    std::function<void()> ending;

private:
    static void onMessage(QtMsgType type, const QMessageLogContext& context,
                          const QString& message);
    static int onXlibError(_XDisplay* display);
    static void onCrash(int number);
    [[noreturn]] void end();

    std::string displayName_;
    QtMessageHandler earlier_ = nullptr;
};

} // namespace orvane::platform
