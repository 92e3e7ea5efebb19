// The TLS connection on loopback: how long a send holds the main thread (the encryption and the
// socket writes run on the network thread), and its throughput against OpenSSL's own SSL_write
// on a blocking socket, with the same cipher, in the same run. The connection is handed each
// picture as the packet sink hands it: a frame header of its own and the encoder's picture,
// shared; the reference writes the same pictures from the same buffers. Both sides encrypt on the
// same thread and are read by the same thread, so that where the scheduler puts a thread (and
// how fast that virtual processor runs at the moment) weighs on both alike.
// Target: at least 0.9× the reference, on a quiet machine and beside four busy threads. A case
// with the sending threads held to one processor shows a placement that a busy machine's
// scheduler chooses now and then.

#include "Platform/network/TlsListener.hpp"
#include "Platform/network/TlsNetworkThread.hpp"
#include "Platform/runtime/QtRuntime.hpp"
#include "tests/support/TlsTestSupport.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <random>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace orvane::platform;
using Clock = std::chrono::steady_clock;

// The packet sink's frame header in front of each picture.
constexpr std::size_t headerSize = 51;

void makeApplication() {
    static int argc = 1;
    static char name[] = "tls_connection_bench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
}

// One listener, one ready connection, and its tablet side: by default the test client, which
// reads everything.
struct Loopback {
    explicit Loopback(bool kernelTls = true)
        : Loopback(kernelTls, [this](std::uint16_t port) {
            testing::TlsTestClient::Options options;
            options.identity = testing::makeTestIdentity("tablet");
            options.keepReceived = false;
            client = std::make_unique<testing::TlsTestClient>(port, options);
        }) {}
    // `connect` starts the tablet's side of the connection to the listener's port; the
    // handshake is served while this waits for the connection.
    Loopback(bool kernelTls, const std::function<void(std::uint16_t port)>& connect) {
        makeApplication();
        runtime = std::make_unique<QtRuntime>();
        TlsListener::Options listenerOptions;
        listenerOptions.kernelTls = kernelTls;
        listener = std::make_unique<TlsListener>(*runtime, 0, testing::makeTestIdentity("host"),
                                                 listenerOptions);
        listener->setNewConnectionHandler([this](std::shared_ptr<Connection> accepted) {
            connection = accepted;
            connection->start();
        });
        listener->start();
        connect(listener->port());
        testing::runUntil(
            [&] { return connection && connection->state() == ConnectionState::ready; });
    }
    ~Loopback() {
        connection.reset();
        client.reset();
        listener.reset();
        runtime.reset();
    }

    std::unique_ptr<QtRuntime> runtime;
    std::unique_ptr<TlsListener> listener;
    std::shared_ptr<Connection> connection;
    std::unique_ptr<testing::TlsTestClient> client;
};

// A 500 kB picture every 16 ms, one in flight, as the packet sink sends video. The time
// measured is the send call on the main thread; the counters give its worst case and how long
// the bytes took to reach the kernel.
void BM_PacedSendMainThreadTime(benchmark::State& state) {
    Loopback loopback;
    const std::size_t size = 500'000;
    std::vector<double> calls;
    double totalToKernel = 0;
    std::int64_t sends = 0;
    const auto picture = std::make_shared<const Bytes>(size, 0x33);
    for (auto _ : state) {
        const auto slot = Clock::now();
        bool done = false;
        Clock::time_point completed;
        const auto before = Clock::now();
        loopback.connection->send(Bytes(headerSize, 0x02), picture,
                                  [&](std::optional<NetworkError>) {
                                      completed = Clock::now();
                                      done = true;
                                  });
        const auto after = Clock::now();
        const double call = std::chrono::duration<double>(after - before).count();
        state.SetIterationTime(call);
        calls.push_back(call);
        testing::runUntil([&] { return done; });
        totalToKernel += std::chrono::duration<double>(completed - before).count();
        ++sends;
        testing::runUntil([&] { return Clock::now() - slot >= 16ms; });
    }
    std::sort(calls.begin(), calls.end());
    if (!calls.empty()) {
        state.counters["medianCallMicros"] = calls[calls.size() / 2] * 1e6;
        state.counters["p99CallMicros"] = calls[calls.size() * 99 / 100] * 1e6;
        state.counters["worstCallMicros"] = calls.back() * 1e6;
    }
    state.counters["meanToKernelMicros"] = sends > 0 ? totalToKernel / sends * 1e6 : 0;
}
BENCHMARK(BM_PacedSendMainThreadTime)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

// Back-to-back 1 MiB sends, four in flight, until 256 MiB have been written.
void BM_BulkThroughput(benchmark::State& state) {
    Loopback loopback;
    const std::size_t chunk = 1 << 20;
    const int total = 256;
    const auto bytes = std::make_shared<const Bytes>(chunk, 0x44);
    for (auto _ : state) {
        int handed = 0;
        int completed = 0;
        std::function<void()> sendOne = [&] {
            ++handed;
            loopback.connection->send({}, bytes, [&](std::optional<NetworkError>) {
                ++completed;
                if (handed < total) {
                    sendOne();
                }
            });
        };
        for (int i = 0; i < 4; ++i) {
            sendOne();
        }
        testing::runUntil([&] { return completed == total; }, 120s);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * total * chunk);
}
BENCHMARK(BM_BulkThroughput)->Iterations(3)->Unit(benchmark::kMillisecond);

int acceptAnyLeaf(int, X509_STORE_CTX*) {
    return 1;
}

// A thread of the benchmark's own that runs one job at a time: the tablet's ends of both sides'
// connections are opened and read on it.
class JobThread {
public:
    JobThread() = default;
    ~JobThread() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    JobThread(const JobThread&) = delete;
    JobThread& operator=(const JobThread&) = delete;

    // Starts `job`; the one started before has been waited for.
    void start(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            job_ = std::move(job);
            done_ = false;
        }
        changed_.notify_all();
    }
    // Waits for the job started last; what it threw is thrown here.
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return done_; });
        if (failure_) {
            std::rethrow_exception(std::exchange(failure_, nullptr));
        }
    }

private:
    void serve() {
        // A peer that has gone makes a write fail here, not end the benchmark.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return quit_ || job_; });
            if (quit_) {
                return;
            }
            auto current = std::exchange(job_, nullptr);
            lock.unlock();
            std::exception_ptr failure;
            try {
                current();
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            failure_ = failure;
            done_ = true;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> job_;
    bool done_ = true;
    bool quit_ = false;
    std::exception_ptr failure_;
    std::thread thread_{[this] { serve(); }};
};

// The tablet's end of a connection, set up as the test client sets up its own (the tablet's
// certificate, the host's not checked), used on one thread.
class ClientEnd {
public:
    // Connects to the loopback `port` and runs the handshake, which the other side serves
    // meanwhile. A failure closes the connection, so that the other side does not wait for it.
    explicit ClientEnd(std::uint16_t port) {
        try {
            open(port);
        } catch (...) {
            release();
            throw;
        }
    }
    ~ClientEnd() { release(); }
    ClientEnd(const ClientEnd&) = delete;
    ClientEnd& operator=(const ClientEnd&) = delete;

    // Reads until `count` bytes have arrived.
    void read(std::size_t count) {
        unsigned char buffer[65536];
        while (count > 0) {
            const int taken =
                SSL_read(ssl_, buffer, static_cast<int>(std::min(sizeof buffer, count)));
            if (taken <= 0) {
                throw std::runtime_error("client: the stream ended early");
            }
            count -= static_cast<std::size_t>(taken);
        }
    }

private:
    void open(std::uint16_t port) {
        descriptor_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (descriptor_ < 0 ||
            ::connect(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("client: can't connect");
        }
        context_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
        testing::useIdentity(context_, testing::makeTestIdentity("tablet"));
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, descriptor_);
        if (SSL_connect(ssl_) != 1) {
            throw std::runtime_error("client: handshake failed");
        }
    }
    void release() {
        SSL_free(ssl_);
        SSL_CTX_free(context_);
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
    }

    int descriptor_ = -1;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
};

// The reference: OpenSSL's own server on a blocking socket, set up as the listener sets up its
// connections (TLS 1.3, a required client certificate, no delay).
struct ReferenceServer {
    // The tablet's end is opened on `receiver` into `end`.
    ReferenceServer(bool kernelTls, JobThread& receiver, std::unique_ptr<ClientEnd>& end) {
        const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listening, 1) != 0 ||
            ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("reference: can't listen");
        }
        const std::uint16_t port = ntohs(address.sin_port);
        receiver.start([&end, port] { end = std::make_unique<ClientEnd>(port); });
        pollfd arrival{listening, POLLIN, 0};
        if (::poll(&arrival, 1, 10'000) == 1) {
            descriptor = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        }
        ::close(listening);
        if (descriptor < 0) {
            receiver.wait();
            throw std::runtime_error("reference: no client came");
        }
        const int one = 1;
        ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

        context = SSL_CTX_new(TLS_server_method());
        testing::useIdentity(context, testing::makeTestIdentity("host"));
        SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                           acceptAnyLeaf);
        SSL_CTX_set_num_tickets(context, 0);
        if (kernelTls) {
            SSL_CTX_set_options(context, SSL_OP_ENABLE_KTLS);
        }
        ssl = SSL_new(context);
        SSL_set_fd(ssl, descriptor);
        const bool accepted = SSL_accept(ssl) == 1;
        receiver.wait();
        if (!accepted) {
            throw std::runtime_error("reference: handshake failed");
        }
        cipher = SSL_get_cipher_name(ssl);
        kernelSends = BIO_get_ktls_send(SSL_get_wbio(ssl)) != 0;
    }
    ~ReferenceServer() {
        SSL_free(ssl);
        SSL_CTX_free(context);
        ::close(descriptor);
    }
    ReferenceServer(const ReferenceServer&) = delete;
    ReferenceServer& operator=(const ReferenceServer&) = delete;

    // Writes `count` frames, each a header and a picture of `frames` in turn, from buffers made
    // once, as a plain sender does.
    void writeAll(const std::vector<Bytes>& frames, std::size_t count) {
        for (std::size_t index = 0; index < count; ++index) {
            const Bytes& frame = frames[index % frames.size()];
            std::size_t written = 0;
            if (SSL_write_ex(ssl, frame.data(), frame.size(), &written) != 1) {
                throw std::runtime_error("reference: write failed");
            }
        }
    }

    int descriptor = -1;
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    std::string cipher;
    bool kernelSends = false;
};

// The pictures a run sends, made once: as many as can be in flight, each a different pattern.
struct Pictures {
    Pictures(std::size_t count, std::size_t size) {
        std::mt19937 random(7);
        for (std::size_t i = 0; i < count; ++i) {
            Bytes picture(size);
            for (auto& byte : picture) {
                byte = static_cast<std::uint8_t>(random());
            }
            Bytes frame(headerSize, static_cast<std::uint8_t>(i));
            frame.insert(frame.end(), picture.begin(), picture.end());
            shared.push_back(std::make_shared<const Bytes>(std::move(picture)));
            framed.push_back(std::move(frame));
        }
    }
    // For the connection: the encoder's pictures, handed over behind a header of their own.
    std::vector<ImmutableBytes> shared;
    // For the reference: header and picture in one buffer, written again and again.
    std::vector<Bytes> framed;
};

// Threads that keep processors busy beside the benchmark, as other programs on a loaded
// machine do.
class BusyThreads {
public:
    explicit BusyThreads(int count) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this] {
                std::uint64_t spin = 0;
                while (!stop_.load(std::memory_order_relaxed)) {
                    benchmark::DoNotOptimize(++spin);
                }
            });
        }
    }
    ~BusyThreads() {
        stop_ = true;
        for (auto& thread : threads_) {
            thread.join();
        }
    }
    BusyThreads(const BusyThreads&) = delete;
    BusyThreads& operator=(const BusyThreads&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// What the thread `task` of this process has had of the processors so far.
struct ThreadTimes {
    static ThreadTimes of(int task) {
        const std::string path = "/proc/self/task/" + std::to_string(task);
        ThreadTimes times;
        std::ifstream status(path + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                times.preemptions = std::stoull(line.substr(line.find(':') + 1));
            }
        }
        // Nanoseconds on a processor, first of three fields.
        std::ifstream scheduling(path + "/schedstat");
        std::uint64_t running = 0;
        scheduling >> running;
        times.cpuSeconds = static_cast<double>(running) / 1e9;
        return times;
    }
    ThreadTimes operator-(const ThreadTimes& earlier) const {
        return {preemptions - earlier.preemptions, cpuSeconds - earlier.cpuSeconds};
    }
    ThreadTimes& operator+=(const ThreadTimes& more) {
        preemptions += more.preemptions;
        cpuSeconds += more.cpuSeconds;
        return *this;
    }

    // How often it lost its processor to another thread.
    std::uint64_t preemptions = 0;
    double cpuSeconds = 0;
};

// The processors' idle and total time so far, from the system's counters (in ticks).
struct ProcessorTimes {
    static ProcessorTimes now() {
        ProcessorTimes times;
        std::ifstream stat("/proc/stat");
        std::string label;
        stat >> label;
        std::uint64_t value = 0;
        for (int field = 0; stat >> value && field < 8; ++field) {
            times.total += value;
            // idle and iowait
            if (field == 3 || field == 4) {
                times.idle += value;
            }
        }
        return times;
    }
    // How many processors stood idle on average from `earlier` to this.
    double idleProcessorsSince(const ProcessorTimes& earlier) const {
        const auto spent = static_cast<double>(total - earlier.total);
        return spent > 0 ? static_cast<double>(idle - earlier.idle) / spent *
                               std::thread::hardware_concurrency()
                         : 0;
    }

    std::uint64_t idle = 0;
    std::uint64_t total = 0;
};

// Holds the threads that send to one processor while it lives: the connection's caller (this
// thread) and the network thread, which also writes for the reference. On a busy machine the
// scheduler puts two threads that hand work to each other on one processor from time to time;
// this makes that case happen every time. The receiving thread stays free.
class SendersOnOneProcessor {
public:
    explicit SendersOnOneProcessor(bool active)
        : active_(active) {
        if (!active_) {
            return;
        }
        sched_getaffinity(0, sizeof everywhere_, &everywhere_);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        apply(one);
    }
    ~SendersOnOneProcessor() {
        if (active_) {
            apply(everywhere_);
        }
    }
    SendersOnOneProcessor(const SendersOnOneProcessor&) = delete;
    SendersOnOneProcessor& operator=(const SendersOnOneProcessor&) = delete;

private:
    static void apply(const cpu_set_t& set) {
        sched_setaffinity(0, sizeof set, &set);
        TlsNetworkThread::instance().runAndWait([&] { sched_setaffinity(0, sizeof set, &set); });
    }

    bool active_;
    cpu_set_t everywhere_{};
};

// 500 kB frames with 1 or 4 in flight (the first argument), kernel TLS allowed or not (the
// second), with 0 or 4 busy threads beside (the third), the sending threads on one processor
// or free (the fourth), against the reference in alternation:
// rounds of 160 frames (80 MB: a few hundred milliseconds, long enough that a moment of the
// machine's load does not decide a round), each side first in every other round, so that both
// meet the same load of a shared machine, whose speed changes from one moment to the next; 40
// rounds, so that the median does not follow a few of them. Each side's time is from the first
// send until the receiver has every byte; mainMicrosPerSend is how long each send call held the
// main thread. ratio is the median over the rounds of the reference's time over ours, ratioP25
// and ratioP75 its quartiles; totalRatio is the reference's total time over ours, which a few
// slow moments on either side can sway. idleProcessors is how many processors stood idle on
// average meanwhile: on a shared machine a run is quiet only when nearly all of those the
// benchmark leaves alone were idle. Per frame, on either side: preemptedPerFrame and
// referencePreemptedPerFrame count how often the network thread lost its processor to another
// thread; sendingMicros and referenceSendingMicros are its processor time, mainMicros the main
// thread's (ours only): the work each side does, which the machine's noise sways less than
// the times.
void BM_FramesAgainstOpenSsl(benchmark::State& state) {
    const auto inFlight = static_cast<int>(state.range(0));
    const bool kernelTls = state.range(1) != 0;
    const BusyThreads busy(static_cast<int>(state.range(2)));
    const std::size_t size = 500'000;
    const std::size_t frameSize = headerSize + size;
    const std::size_t count = 160;
    const std::int64_t roundsPerSession = 5;
    const Pictures pictures(static_cast<std::size_t>(inFlight), size);
    makeApplication();
    JobThread receiver;
    const SendersOnOneProcessor pinned(state.range(3) != 0);
    std::unique_ptr<ClientEnd> ourEnd;
    std::unique_ptr<ClientEnd> theirEnd;
    std::unique_ptr<Loopback> loopback;
    std::unique_ptr<ReferenceServer> reference;
    std::string cipher;
    bool referenceKernelTls = false;
    double ours = 0;
    double theirs = 0;
    double mainThread = 0;
    std::int64_t sends = 0;
    std::vector<double> roundRatios;

    const auto runOurs = [&] {
        receiver.start([&] { ourEnd->read(count * frameSize); });
        std::size_t handed = 0;
        std::size_t completed = 0;
        std::optional<NetworkError> failure;
        QEventLoop waiting;
        std::function<void()> sendOne = [&] {
            const ImmutableBytes& picture = pictures.shared[handed % pictures.shared.size()];
            ++handed;
            const auto before = Clock::now();
            loopback->connection->send(Bytes(headerSize, 0x02), picture,
                                       [&](std::optional<NetworkError> error) {
                                           if (error && !failure) {
                                               failure = error;
                                               waiting.quit();
                                           }
                                           if (++completed == count) {
                                               waiting.quit();
                                           }
                                           if (handed < count && !failure) {
                                               sendOne();
                                           }
                                       });
            mainThread += std::chrono::duration<double>(Clock::now() - before).count();
            ++sends;
        };
        const auto before = Clock::now();
        for (int i = 0; i < inFlight; ++i) {
            sendOne();
        }
        // The main thread sleeps between completions, as the host's does.
        if (completed < count) {
            waiting.exec();
        }
        if (failure) {
            throw std::runtime_error("send failed: " + failure->description());
        }
        receiver.wait();
        return std::chrono::duration<double>(Clock::now() - before).count();
    };
    const auto runTheirs = [&] {
        receiver.start([&] { theirEnd->read(count * frameSize); });
        const auto before = Clock::now();
        std::exception_ptr failure;
        TlsNetworkThread::instance().runAndWait([&] {
            try {
                reference->writeAll(pictures.framed, count);
            } catch (...) {
                failure = std::current_exception();
            }
        });
        if (failure) {
            std::rethrow_exception(failure);
        }
        receiver.wait();
        return std::chrono::duration<double>(Clock::now() - before).count();
    };

    int networkTask = 0;
    TlsNetworkThread::instance().runAndWait([&] { networkTask = static_cast<int>(::gettid()); });
    const int mainTask = static_cast<int>(::gettid());
    ThreadTimes sending;
    ThreadTimes referenceSending;
    ThreadTimes main;
    const ProcessorTimes startTimes = ProcessorTimes::now();
    bool referenceFirst = true;
    std::int64_t round = 0;
    for (auto _ : state) {
        // Fresh connections every few rounds: the kernel sizes a connection's buffers as it goes
        // and keeps what it settled on, which may favour one side for as long as it lives.
        if (round++ % roundsPerSession == 0) {
            loopback.reset();
            reference.reset();
            ourEnd.reset();
            theirEnd.reset();
            loopback = std::make_unique<Loopback>(kernelTls, [&](std::uint16_t port) {
                receiver.start([&ourEnd, port] { ourEnd = std::make_unique<ClientEnd>(port); });
            });
            receiver.wait();
            reference = std::make_unique<ReferenceServer>(kernelTls, receiver, theirEnd);
            cipher = reference->cipher;
            referenceKernelTls = referenceKernelTls || reference->kernelSends;
        }
        double referenceSeconds = 0;
        double oursSeconds = 0;
        const auto measureOurs = [&] {
            const ThreadTimes network = ThreadTimes::of(networkTask);
            const ThreadTimes caller = ThreadTimes::of(mainTask);
            oursSeconds = runOurs();
            sending += ThreadTimes::of(networkTask) - network;
            main += ThreadTimes::of(mainTask) - caller;
        };
        const auto measureTheirs = [&] {
            const ThreadTimes network = ThreadTimes::of(networkTask);
            referenceSeconds = runTheirs();
            referenceSending += ThreadTimes::of(networkTask) - network;
        };
        if (referenceFirst) {
            measureTheirs();
            measureOurs();
        } else {
            measureOurs();
            measureTheirs();
        }
        referenceFirst = !referenceFirst;
        theirs += referenceSeconds;
        ours += oursSeconds;
        roundRatios.push_back(referenceSeconds / oursSeconds);
        state.SetIterationTime(oursSeconds);
    }
    state.counters["idleProcessors"] = ProcessorTimes::now().idleProcessorsSince(startTimes);
    const double bytes = static_cast<double>(state.iterations()) * count * frameSize;
    state.counters["GBps"] = bytes / ours / 1e9;
    state.counters["referenceGBps"] = bytes / theirs / 1e9;
    state.counters["totalRatio"] = theirs / ours;
    std::sort(roundRatios.begin(), roundRatios.end());
    if (!roundRatios.empty()) {
        state.counters["ratioP25"] = roundRatios[roundRatios.size() / 4];
        state.counters["ratio"] = roundRatios[roundRatios.size() / 2];
        state.counters["ratioP75"] = roundRatios[roundRatios.size() * 3 / 4];
    }
    const double frames = static_cast<double>(state.iterations()) * count;
    state.counters["preemptedPerFrame"] = static_cast<double>(sending.preemptions) / frames;
    state.counters["referencePreemptedPerFrame"] =
        static_cast<double>(referenceSending.preemptions) / frames;
    state.counters["sendingMicros"] = sending.cpuSeconds / frames * 1e6;
    state.counters["referenceSendingMicros"] = referenceSending.cpuSeconds / frames * 1e6;
    state.counters["mainMicros"] = main.cpuSeconds / frames * 1e6;
    state.counters["mainMicrosPerSend"] = sends > 0 ? mainThread / sends * 1e6 : 0;
    state.counters["referenceKernelTls"] = referenceKernelTls ? 1 : 0;
    state.SetLabel(cipher);
    loopback.reset();
    reference.reset();
}
BENCHMARK(BM_FramesAgainstOpenSsl)
    ->ArgNames({"inFlight", "kernelTls", "busy", "oneProcessor"})
    ->ArgsProduct({{1, 4}, {0, 1}, {0}, {0}})
    ->ArgsProduct({{1, 4}, {0}, {4}, {0, 1}})
    ->UseManualTime()
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
