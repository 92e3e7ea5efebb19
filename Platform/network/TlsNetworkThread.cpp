#include "Platform/network/TlsNetworkThread.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>
#include <condition_variable>
#include <csignal>
#include <openssl/crypto.h>
#include <pthread.h>

namespace orvane::platform {
namespace {

const QEvent::Type jobEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

class JobEvent final : public QEvent {
public:
    explicit JobEvent(std::function<void()> job)
        : QEvent(jobEventType)
        , job_(std::move(job)) {}
    void run() { job_(); }

private:
    std::function<void()> job_;
};

// Receives the posted jobs. A plain event handler keeps this free of the meta-object compiler.
class JobRoot final : public QObject {
public:
    bool event(QEvent* event) override {
        if (event->type() == jobEventType) {
            static_cast<JobEvent*>(event)->run();
            return true;
        }
        return QObject::event(event);
    }
};

std::atomic<TlsNetworkThread*> running{nullptr};

void stopAtApplicationEnd();

} // namespace

TlsNetworkThread& TlsNetworkThread::instance() {
    // Made once and never freed: the application's end stops it (stopAtApplicationEnd), and
    // code that still holds a connection after that finds its jobs dropped instead of a dangling
    // thread.
    static TlsNetworkThread* const thread = [] {
        auto* made = new TlsNetworkThread;
        running.store(made);
        qAddPostRoutine(stopAtApplicationEnd);
        return made;
    }();
    return *thread;
}

namespace {
void stopAtApplicationEnd() {
    if (TlsNetworkThread* thread = running.exchange(nullptr)) {
        thread->stop();
    }
}
} // namespace

TlsNetworkThread::TlsNetworkThread()
    : thread_(std::make_unique<QThread>()) {
    thread_->setObjectName(QStringLiteral("network.tls"));
    root_ = new JobRoot;
    root_->moveToThread(thread_.get());
    thread_->start();
    // A write to a peer that has gone must fail with EPIPE, not end the process: the library
    // writes to its sockets without MSG_NOSIGNAL. Blocked for this thread only, before any
    // socket job runs.
    post([] {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    });
}

void TlsNetworkThread::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return;
        }
    }
    // Sockets, timers and notifiers are children of the root: they are deleted on their thread.
    runAndWait([this] {
        const QObjectList children = root_->children();
        for (QObject* child : children) {
            delete child;
        }
        // OpenSSL frees the thread's own state (random generators, error queue) when the
        // thread exits, but a QThread is detached and wait() returns before that has run, so
        // the process could end first. Freed here, on the thread, before it stops.
        OPENSSL_thread_stop();
    });
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    thread_->quit();
    thread_->wait();
    // Jobs still queued are dropped with their receiver.
    delete root_;
    root_ = nullptr;
}

void TlsNetworkThread::post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (stopped_) {
        return;
    }
    QCoreApplication::postEvent(root_, new JobEvent(std::move(job)));
}

bool TlsNetworkThread::runAndWait(const std::function<void()>& job) {
    if (isCurrent()) {
        job();
        return true;
    }
    struct Rendezvous {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        bool ran = false;
    };
    auto rendezvous = std::make_shared<Rendezvous>();
    // A job dropped at stop still wakes the waiter: its destructor runs then.
    struct Signal {
        std::shared_ptr<Rendezvous> r;
        ~Signal() {
            if (r) {
                std::lock_guard lock(r->mutex);
                r->finished = true;
                r->done.notify_one();
            }
        }
    };
    auto signal = std::shared_ptr<Signal>(new Signal{rendezvous});
    post([&job, signal]() {
        job();
        std::lock_guard lock(signal->r->mutex);
        signal->r->ran = true;
    });
    signal.reset();
    std::unique_lock lock(rendezvous->mutex);
    rendezvous->done.wait(lock, [&] { return rendezvous->finished; });
    return rendezvous->ran;
}

bool TlsNetworkThread::isCurrent() const {
    return QThread::currentThread() == thread_.get();
}

} // namespace orvane::platform
