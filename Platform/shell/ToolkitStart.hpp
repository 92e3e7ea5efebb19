#pragma once

// Qt ends the process with abort() when it cannot start its platform: on X11, when the server
// that the launch has just found went away or stopped answering before Qt's own connection to it
// (a logout while the session starts). While a ToolkitStart exists, a fatal message of Qt ends
// the process instead with the reason, logged at error level under "Shell", and status 1, as a
// launch that finds no server ends. Every other message goes to the handler installed before.
//
// Made just before the QGuiApplication and dropped once it exists: nothing of the program has
// started then, so the process ends at once (_exit) with nothing to let go. One at a time; main
// thread only.

#include <QtGlobal>
#include <string>

namespace orvane::platform {

class ToolkitStart {
public:
    // `displayName`: the X server the toolkit connects to; empty when it connects to none.
    explicit ToolkitStart(std::string displayName);
    ~ToolkitStart();

    ToolkitStart(const ToolkitStart&) = delete;
    ToolkitStart& operator=(const ToolkitStart&) = delete;

private:
    static void onMessage(QtMsgType type, const QMessageLogContext& context,
                          const QString& message);

    std::string displayName_;
    QtMessageHandler earlier_ = nullptr;
};

} // namespace orvane::platform
