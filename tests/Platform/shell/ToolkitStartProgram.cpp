// A small Qt program that starts its toolkit under a ToolkitStart for the X server of DISPLAY,
// for the test of a start whose X server cannot be reached. Its message handler, installed first,
// prints what it gets as "earlier: <message>". Once the QGuiApplication exists it prints
// "started" and ends with status 0.

#include "Platform/shell/ToolkitStart.hpp"

#include <QGuiApplication>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

void earlierHandler(QtMsgType, const QMessageLogContext&, const QString& message) {
    std::printf("earlier: %s\n", qPrintable(message));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    qInstallMessageHandler(earlierHandler);
    const char* display = std::getenv("DISPLAY");
    std::optional<orvane::platform::ToolkitStart> start(std::in_place,
                                                        display != nullptr ? display : "");
    QGuiApplication application(argc, argv);
    start.reset();
    std::printf("started\n");
    return 0;
}
