#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class QObject;
class QThread;

namespace orvane::platform {

// The one thread that owns every TLS socket of the process: a QThread with its own event loop,
// so that encryption and socket writes never run on the main thread. Jobs posted to it run one
// at a time in the order they were posted, from whichever thread.
//
// It starts on first use and lives until the QCoreApplication is destroyed; then its sockets are
// closed, it stops, and later jobs are dropped.
class TlsNetworkThread {
public:
    static TlsNetworkThread& instance();

    TlsNetworkThread(const TlsNetworkThread&) = delete;
    TlsNetworkThread& operator=(const TlsNetworkThread&) = delete;

    // Runs `job` on the thread, after the jobs posted before it. Any thread.
    void post(std::function<void()> job);
    // Runs `job` on the thread and waits for it; inline when already there. False when the
    // thread has stopped and the job did not run.
    bool runAndWait(const std::function<void()>& job);
    bool isCurrent() const;
    // The parent of every object made on the thread. Thread only.
    QObject* root() const { return root_; }

    // Closes every socket of the thread and stops it; later jobs are dropped. Called once, at
    // the application's end.
    void stop();

private:
    TlsNetworkThread();
    ~TlsNetworkThread() = default;

    std::mutex mutex_; // guards stopped_ against a concurrent stop()
    bool stopped_ = false;
    std::unique_ptr<QThread> thread_;
    QObject* root_ = nullptr;
};

} // namespace orvane::platform
