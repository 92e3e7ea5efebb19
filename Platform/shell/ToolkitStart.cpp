#include "Platform/shell/ToolkitStart.hpp"

#include "Platform/system/Log.hpp"

#include <QString>
#include <cassert>
#include <cstdio>
#include <unistd.h>
#include <utility>

namespace orvane::platform {

namespace {

ToolkitStart* installed = nullptr;

// What Qt's fatal message begins with when no platform plugin could start (the rest advises
// reinstalling, which would not help).
constexpr QStringView noPlatform = u"This application failed to start because no Qt platform "
                                   u"plugin could be initialized";

} // namespace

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
    const ToolkitStart* self = installed;
    if (type != QtFatalMsg || self == nullptr) {
        if (self != nullptr && self->earlier_ != nullptr) {
            self->earlier_(type, context, message);
        } else {
            std::fprintf(stderr, "%s\n", qPrintable(message));
        }
        return;
    }
    const Logger log("Shell");
    if (message.startsWith(noPlatform) && !self->displayName_.empty()) {
        log.error("the windows cannot connect to the X server %{public}s, which went away or "
                  "stopped answering as the program started",
                  self->displayName_);
    } else {
        log.error("the windows cannot start: %{public}s",
                  message.section(u'\n', 0, 0).toStdString());
    }
    // Returning would have Qt abort.
    std::fflush(nullptr);
    ::_exit(1);
}

} // namespace orvane::platform
