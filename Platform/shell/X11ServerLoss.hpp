#pragma once

// Qt's X11 platform ends the process once its connection to the X server breaks (the server
// died, the session ended), on whichever of two paths meets the broken connection first, both
// on the main thread:
// - its X event source, inside the event loop, warns "The X11 connection broke (error N). Did
//   the X11 server die?" and calls exit(1);
// - an Xlib call on its display (it flushes Xlib after each batch of X events, and Xlib writes
//   the window titles) reaches Xlib's I/O error handler, Qt's, which warns "The X11 connection
//   broke: …" and has Xlib exit(1).
// A program has work to end first (peers to tell, helpers to stop), and that needs the event
// loop.
//
// While an X11ServerLoss exists, each path takes over before Qt's exit, on the main thread: the
// warning (still passed to the earlier message handler first), and Xlib's I/O error handler and
// its exit handler on Qt's display, which are ours while it exists. The takeover calls `quit`;
// runs the event loop until `quitDone` answers true or `limit` passes (logged); runs `ending`;
// and ends the process there with _exit(), status 0, or 1 when the quit did not finish. Qt's X
// event source is stopped once it has met the broken connection, so that the rest of the event
// loop runs on without it. Xlib's handler never returns into Xlib (this version of Xlib leaves
// the display unlocked under a caller that goes on): on the main thread it runs the event loop
// from inside the failed call; on another thread it has the main thread take over and parks that
// thread until the process ends. Without GLib's event loop (QT_NO_GLIB) the event source cannot
// be stopped: the X event source's path ends as Qt does, the Xlib path ends at once with status
// 1 after `ending` (both logged).
//
// A write to the dead server's socket raises SIGPIPE: the program must ignore it.
//
// On another platform than xcb it does nothing. One at a time; main thread only; after the
// QGuiApplication exists. Logs under "Shell".

#include <QtGlobal>
#include <chrono>
#include <functional>

struct _XDisplay;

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
    // Which path met the broken connection.
    enum class Found { eventSource, xlib };

    static void onMessage(QtMsgType type, const QMessageLogContext& context,
                          const QString& message);
    static int onXlibError(_XDisplay* display);
    static void onXlibExit(_XDisplay* display, void* unused);
    static void takeOver(Found found);
    [[noreturn]] static void finish();

    Handlers handlers_;
    std::chrono::milliseconds limit_;
    _XDisplay* display_ = nullptr;
    bool active_ = false;
};

} // namespace orvane::platform
