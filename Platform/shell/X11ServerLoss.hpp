#pragma once

// Qt's X11 platform ends the process once its connection to the X server breaks (the server
// died, the session ended): the next time its X event source runs, on the main thread inside the
// event loop, it warns "The X11 connection broke (error N). Did the X11 server die?" and calls
// exit(1). A program has work to end first (peers to tell, helpers to stop), and that needs the
// event loop.
//
// While an X11ServerLoss exists, that warning (on the main thread, with Qt's connection broken,
// from inside the GLib source that delivers the X events) takes over before Qt's exit: it stops
// that source, so that the rest of the event loop runs on without the dead connection; calls
// `quit`; runs the event loop until `quitDone` answers true or `limit` passes (logged); runs
// `ending`; and ends the process there with _exit(), status 0, or 1 when the quit did not
// finish. The warning still goes to the earlier message handler first. Without GLib's event
// loop (QT_NO_GLIB) the source cannot be stopped, and Qt ends the process as before (logged).
// So does Xlib, should one of the few calls Qt makes through it meet the dead connection first
// (its I/O error handler exits inside Xlib, where no event loop may run).
//
// On another platform than xcb it does nothing. One at a time; main thread only; after the
// QGuiApplication exists. Logs under "Shell".

#include <QtGlobal>
#include <chrono>
#include <functional>

namespace orvane::platform {

class X11ServerLoss {
public:
    struct Handlers {
        // Starts the program's quit.
        std::function<void()> quit;
        // Whether the quit has finished.
        std::function<bool()> quitDone;
        // Lets go of what the program's own teardown would (it does not run): locks, say.
        std::function<void()> ending;
    };

    X11ServerLoss(Handlers handlers, std::chrono::milliseconds limit);
    ~X11ServerLoss();

    X11ServerLoss(const X11ServerLoss&) = delete;
    X11ServerLoss& operator=(const X11ServerLoss&) = delete;

private:
    static void onMessage(QtMsgType type, const QMessageLogContext& context,
                          const QString& message);
    static void takeOver();

    Handlers handlers_;
    std::chrono::milliseconds limit_;
    bool active_ = false;
};

} // namespace orvane::platform
