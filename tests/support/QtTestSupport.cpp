/*
 * Keeps one application object for the test program and turns its event loop in short slices until
 * a condition holds or time runs out.
 */
#include "tests/support/QtTestSupport.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace orvane::testsupport {

QCoreApplication& testApplication() {
    // QCoreApplication refers to argc and argv for its whole life, so they must be static too.
    static int argc = 1;
    static char name[] = "orvane_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limit.count()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

void runFor(std::chrono::milliseconds duration) {
    runUntil([] { return false; }, duration);
}

} // namespace orvane::testsupport
