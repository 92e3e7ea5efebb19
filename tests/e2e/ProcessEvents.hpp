#pragma once

// The event lines that the e2e programs (the hosts, the reference tablet) write to a file, read
// back while they run, and a wait on them that ends with the process.

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QThread>
#include <csignal>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace orvane::testsupport {

inline std::vector<nlohmann::json> allEventsIn(const QString& path) {
    std::vector<nlohmann::json> events;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return events;
    }
    for (const QByteArray& line : file.readAll().split('\n')) {
        const nlohmann::json event = nlohmann::json::parse(line.toStdString(), nullptr, false);
        if (!event.is_discarded() && event.contains("event")) {
            events.push_back(event);
        }
    }
    return events;
}

inline std::vector<nlohmann::json> eventsIn(const QString& path, const std::string& name) {
    std::vector<nlohmann::json> found;
    for (nlohmann::json& event : allEventsIn(path)) {
        if (event["event"] == name) {
            found.push_back(std::move(event));
        }
    }
    return found;
}

inline std::string contentsOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

// Whether `done` holds within `limitMillis`, asked every 50 ms.
inline bool waitUntil(const std::function<bool()>& done, int limitMillis = 45'000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limitMillis) {
            return false;
        }
        QThread::msleep(50);
    }
    return true;
}

// Waits for `done` while the process runs; generous, since CI shares two cores.
inline bool waitFor(QProcess& process, const std::function<bool()>& done,
                    int limitMillis = 45'000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limitMillis || process.state() == QProcess::NotRunning) {
            return done();
        }
        process.waitForFinished(20);
    }
    return true;
}

// A process that has ended has no id (0), and kill(0, …) would signal the test's own process
// group: the test runner with it.
inline void signal(QProcess& process, int number) {
    const auto pid = static_cast<pid_t>(process.processId());
    if (pid > 0) {
        ::kill(pid, number);
    }
}

} // namespace orvane::testsupport
