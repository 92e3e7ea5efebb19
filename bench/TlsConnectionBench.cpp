// The TLS connection on loopback: how long a send holds the main thread (the encryption and the
// socket writes run on the network thread), and its throughput against OpenSSL's own SSL_write
// on a blocking socket, with the same cipher and the same receiver, in the same run. The
// connection is handed each picture as the packet sink hands it: a frame header of its own and
// the encoder's picture, shared; the reference writes the same pictures from the same buffers.
// Target: at least 0.9× the reference, on a quiet machine and beside four busy threads. A case
// with each side's sending threads held to one processor shows a placement that a busy
// machine's scheduler chooses now and then.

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
#include <fstream>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <optional>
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

// One listener, one tablet-like client that reads everything, one ready connection.
struct Loopback {
    explicit Loopback(bool kernelTls = true) {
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
        testing::TlsTestClient::Options options;
        options.identity = testing::makeTestIdentity("tablet");
        options.keepReceived = false;
        client = std::make_unique<testing::TlsTestClient>(listener->port(), options);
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

// The reference: OpenSSL's own server on a blocking socket, set up as the listener sets up its
// connections (TLS 1.3, a required client certificate, no delay), with the same kind of client.
struct ReferenceServer {
    explicit ReferenceServer(bool kernelTls) {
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
        testing::TlsTestClient::Options options;
        options.identity = testing::makeTestIdentity("tablet");
        options.keepReceived = false;
        client = std::make_unique<testing::TlsTestClient>(ntohs(address.sin_port), options);
        descriptor = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listening);
        const int one = 1;
        ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

        const TlsIdentity identity = testing::makeTestIdentity("host");
        context = SSL_CTX_new(TLS_server_method());
        const auto* cursor = identity.certificateDer.data();
        X509* certificate =
            d2i_X509(nullptr, &cursor, static_cast<long>(identity.certificateDer.size()));
        cursor = identity.privateKeyPkcs8Der.data();
        EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &cursor,
                                           static_cast<long>(identity.privateKeyPkcs8Der.size()));
        SSL_CTX_use_certificate(context, certificate);
        SSL_CTX_use_PrivateKey(context, key);
        X509_free(certificate);
        EVP_PKEY_free(key);
        SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                           acceptAnyLeaf);
        SSL_CTX_set_num_tickets(context, 0);
        if (kernelTls) {
            SSL_CTX_set_options(context, SSL_OP_ENABLE_KTLS);
        }
        ssl = SSL_new(context);
        SSL_set_fd(ssl, descriptor);
        if (SSL_accept(ssl) != 1) {
            throw std::runtime_error("reference: handshake failed");
        }
        cipher = SSL_get_cipher_name(ssl);
        kernelSends = BIO_get_ktls_send(SSL_get_wbio(ssl)) != 0;
        while (writerTask.load() == 0) {
            std::this_thread::yield();
        }
    }
    ~ReferenceServer() {
        {
            std::lock_guard lock(mutex);
            quit = true;
        }
        changed.notify_all();
        writer.join();
        SSL_shutdown(ssl);
        ::shutdown(descriptor, SHUT_WR);
        client.reset();
        SSL_free(ssl);
        SSL_CTX_free(context);
        ::close(descriptor);
    }

    // Seconds from the first write until the receiver has every byte of `count` frames, each
    // a header and a picture of `pictures` in turn, written from buffers made once, as a plain
    // sender does. They are written on a thread of their own that lives as long as the
    // connection, as the connection writes on its network thread. With the writer on the
    // benchmark's thread, the connection's own writes in the same run took a tenth longer even
    // at their fastest; with a fresh writer thread per round, on a loaded machine, the
    // reference took up to twice as long: a matter of where and when the threads ran, not of
    // either side's work.
    double run(const std::vector<Bytes>& frames, std::size_t count) {
        std::unique_lock lock(mutex);
        job = [&] { return writeAll(frames, count); };
        seconds.reset();
        changed.notify_all();
        changed.wait(lock, [&] { return seconds.has_value(); });
        return *seconds;
    }

    void serve() {
        writerTask = static_cast<int>(::gettid());
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return quit || job; });
            if (quit) {
                return;
            }
            auto current = std::exchange(job, nullptr);
            lock.unlock();
            const double taken = current();
            lock.lock();
            seconds = taken;
            changed.notify_all();
        }
    }

    double writeAll(const std::vector<Bytes>& frames, std::size_t count) {
        std::size_t total = client->receivedSize();
        const auto before = Clock::now();
        for (std::size_t index = 0; index < count; ++index) {
            const Bytes& frame = frames[index % frames.size()];
            std::size_t written = 0;
            if (SSL_write_ex(ssl, frame.data(), frame.size(), &written) != 1) {
                throw std::runtime_error("reference: write failed");
            }
            total += frame.size();
        }
        while (client->receivedSize() < total) {
            std::this_thread::yield();
        }
        return std::chrono::duration<double>(Clock::now() - before).count();
    }

    int descriptor = -1;
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    std::string cipher;
    bool kernelSends = false;
    std::unique_ptr<testing::TlsTestClient> client;
    std::mutex mutex;
    std::condition_variable changed;
    std::function<double()> job;
    std::optional<double> seconds;
    bool quit = false;
    std::atomic<int> writerTask{0};
    std::thread writer{[this] { serve(); }};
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

// How often the thread `task` of this process was preempted so far.
std::uint64_t preemptionsOf(int task) {
    std::ifstream status("/proc/self/task/" + std::to_string(task) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
            return std::stoull(line.substr(line.find(':') + 1));
        }
    }
    return 0;
}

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

// Holds the threads that send, on either side, to one processor while it lives: the
// connection's caller (this thread) and its network thread, and the reference's writer. On a
// busy machine the scheduler puts two threads that hand work to each other on one processor
// from time to time; this makes that case happen every time. The receivers stay free.
class SendersOnOneProcessor {
public:
    SendersOnOneProcessor(bool active, std::thread& referenceWriter)
        : active_(active) {
        if (!active_) {
            return;
        }
        sched_getaffinity(0, sizeof everywhere_, &everywhere_);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        apply(one, referenceWriter);
        writer_ = &referenceWriter;
    }
    ~SendersOnOneProcessor() {
        if (active_) {
            apply(everywhere_, *writer_);
        }
    }
    SendersOnOneProcessor(const SendersOnOneProcessor&) = delete;
    SendersOnOneProcessor& operator=(const SendersOnOneProcessor&) = delete;

private:
    static void apply(const cpu_set_t& set, std::thread& referenceWriter) {
        sched_setaffinity(0, sizeof set, &set);
        TlsNetworkThread::instance().runAndWait([&] { sched_setaffinity(0, sizeof set, &set); });
        pthread_setaffinity_np(referenceWriter.native_handle(), sizeof set, &set);
    }

    bool active_;
    cpu_set_t everywhere_{};
    std::thread* writer_ = nullptr;
};

// 500 kB frames with 1 or 4 in flight (the first argument), kernel TLS allowed or not (the
// second), with 0 or 4 busy threads beside (the third), the sending threads on one processor
// or free (the fourth), against the reference in alternation:
// rounds of 160 frames (80 MB: a few hundred milliseconds, long enough that a moment of the
// machine's load does not decide a round), each side first in every other round, so that both
// meet the same load of a shared machine, whose speed changes from one moment to the next; 40
// rounds, so that the median does not follow a few of them. The
// connection's time is from the first send until the receiver has every byte;
// mainMicrosPerSend is how long each send call held the main thread. ratio is the median over
// the rounds of the reference's time over ours, ratioP25 and ratioP75 its quartiles;
// totalRatio is the reference's total time over ours, which a few slow moments on either side
// can sway. idleProcessors is how many processors stood idle on average meanwhile: on a shared
// machine a run is quiet only when nearly all of those the benchmark leaves alone were idle.
// preemptedPerFrame and referencePreemptedPerFrame count how often the thread that encrypts (the
// network thread, the reference's writer) lost its processor to another thread, per frame.
void BM_FramesAgainstOpenSsl(benchmark::State& state) {
    const auto inFlight = static_cast<int>(state.range(0));
    const bool kernelTls = state.range(1) != 0;
    const BusyThreads busy(static_cast<int>(state.range(2)));
    const bool oneProcessor = state.range(3) != 0;
    const std::size_t size = 500'000;
    const std::size_t frameSize = headerSize + size;
    const std::size_t count = 160;
    const std::int64_t roundsPerSession = 5;
    const Pictures pictures(static_cast<std::size_t>(inFlight), size);
    std::unique_ptr<Loopback> loopback;
    std::unique_ptr<ReferenceServer> reference;
    std::unique_ptr<SendersOnOneProcessor> pinned;
    std::string cipher;
    bool referenceKernelTls = false;
    double ours = 0;
    double theirs = 0;
    double mainThread = 0;
    std::int64_t sends = 0;
    std::vector<double> roundRatios;

    const auto runOurs = [&] {
        const std::size_t target = loopback->client->receivedSize() + count * frameSize;
        std::size_t handed = 0;
        std::size_t completed = 0;
        QEventLoop waiting;
        std::function<void()> sendOne = [&] {
            const ImmutableBytes& picture = pictures.shared[handed % pictures.shared.size()];
            ++handed;
            const auto before = Clock::now();
            loopback->connection->send(Bytes(headerSize, 0x02), picture,
                                       [&](std::optional<NetworkError>) {
                                           if (++completed == count) {
                                               waiting.quit();
                                           }
                                           if (handed < count) {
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
        // The main thread sleeps between completions, as the host's does; the last wait is the
        // reference's own.
        if (completed < count) {
            waiting.exec();
        }
        while (loopback->client->receivedSize() < target) {
            std::this_thread::yield();
        }
        return std::chrono::duration<double>(Clock::now() - before).count();
    };

    int networkTask = 0;
    std::uint64_t ourPreemptions = 0;
    std::uint64_t theirPreemptions = 0;
    makeApplication();
    TlsNetworkThread::instance().runAndWait([&] { networkTask = static_cast<int>(::gettid()); });
    const ProcessorTimes startTimes = ProcessorTimes::now();
    bool referenceFirst = true;
    std::int64_t round = 0;
    for (auto _ : state) {
        // Fresh connections every few rounds: where the scheduler puts their threads (the
        // receivers' above all) favours one side or the other for as long as they live.
        if (round++ % roundsPerSession == 0) {
            // Released first: the new receivers' threads inherit this thread's processors.
            pinned.reset();
            loopback.reset();
            reference.reset();
            loopback = std::make_unique<Loopback>(kernelTls);
            reference = std::make_unique<ReferenceServer>(kernelTls);
            pinned = std::make_unique<SendersOnOneProcessor>(oneProcessor, reference->writer);
            cipher = reference->cipher;
            referenceKernelTls = referenceKernelTls || reference->kernelSends;
        }
        double referenceSeconds = 0;
        double oursSeconds = 0;
        const int writerTask = reference->writerTask.load();
        const auto oursBefore = preemptionsOf(networkTask);
        const auto theirsBefore = preemptionsOf(writerTask);
        if (referenceFirst) {
            referenceSeconds = reference->run(pictures.framed, count);
            oursSeconds = runOurs();
        } else {
            oursSeconds = runOurs();
            referenceSeconds = reference->run(pictures.framed, count);
        }
        ourPreemptions += preemptionsOf(networkTask) - oursBefore;
        theirPreemptions += preemptionsOf(writerTask) - theirsBefore;
        referenceFirst = !referenceFirst;
        theirs += referenceSeconds;
        ours += oursSeconds;
        roundRatios.push_back(referenceSeconds / oursSeconds);
        state.SetIterationTime(oursSeconds);
    }
    pinned.reset();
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
    state.counters["preemptedPerFrame"] = static_cast<double>(ourPreemptions) / frames;
    state.counters["referencePreemptedPerFrame"] = static_cast<double>(theirPreemptions) / frames;
    state.counters["mainMicrosPerSend"] = sends > 0 ? mainThread / sends * 1e6 : 0;
    state.counters["referenceKernelTls"] = referenceKernelTls ? 1 : 0;
    state.SetLabel(cipher);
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
