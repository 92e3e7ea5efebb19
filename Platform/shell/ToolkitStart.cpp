#include "Platform/shell/ToolkitStart.hpp"

#include "Platform/system/Log.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QString>
#include <QThread>
#include <cassert>
#include <cstdio>
#include <unistd.h>
#include <utility>
#include <xcb/xcb.h>

namespace orvane::platform {

namespace {

ToolkitStart* installed = nullptr;

// What Qt's fatal message begins with when no platform plugin could start.
constexpr QStringView noPlatform = u"This application failed to start because no Qt platform "
                                   u"plugin could be initialized";
// What Qt warns just before it ends the process on a broken connection, from its X event source
// ("… (error N). Did the X11 server die?") or from Xlib's I/O error handler ("…: I/O error").
constexpr QStringView brokenWarning = u"The X11 connection broke";

bool onMainThread() {
    const QCoreApplication* application = QCoreApplication::instance();
    return application == nullptr || QThread::currentThread() == application->thread();
}

} // namespace

bool toolkitServerLost() {
    auto* x11 = qGuiApp != nullptr
                    ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>()
                    : nullptr;
    return x11 != nullptr && x11->connection() != nullptr &&
           xcb_connection_has_error(x11->connection()) != 0;
}

ToolkitStart::ToolkitStart(std::string displayName)
    : displayName_(std::move(displayName)) {
    assert(installed == nullptr);
    installed = this;
    earlier_ = qInstallMessageHandler(onMessage);
}

ToolkitStart::~ToolkitStart() {
    qInstallMessageHandler(earlier_);
    installed = nullptr;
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
