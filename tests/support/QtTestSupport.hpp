#pragma once

// The Qt event loop for tests that use real sockets, processes or the real runtime.

#include <chrono>
#include <functional>

class QCoreApplication;

namespace orvane::testsupport {

// The one application object of the test program, made on first use.
QCoreApplication& testApplication();

// For fixtures whose members need the application to exist before they are made.
struct WithApplication {
    WithApplication() { testApplication(); }
};

// Runs the event loop until `done` holds or `limit` passes; true when it held.
bool runUntil(const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
// Runs the event loop for `duration`.
void runFor(std::chrono::milliseconds duration);

} // namespace orvane::testsupport
