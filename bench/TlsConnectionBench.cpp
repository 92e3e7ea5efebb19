// The TLS connection on loopback: how long a send holds the main thread (the encryption and the
// socket writes run on the network thread), and its throughput against OpenSSL's own SSL_write
// on a blocking socket, with the same cipher and the same receiver, in the same run.

#include "Platform/network/TlsListener.hpp"
#include "Platform/runtime/QtRuntime.hpp"
#include "tests/support/TlsTestSupport.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <algorithm>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace orvane::platform;
using Clock = std::chrono::steady_clock;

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
    for (auto _ : state) {
        const auto slot = Clock::now();
        Bytes picture(size, 0x33);
        bool done = false;
        Clock::time_point completed;
        const auto before = Clock::now();
        loopback.connection->send(std::move(picture), [&](std::optional<NetworkError>) {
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
    for (auto _ : state) {
        int handed = 0;
        int completed = 0;
        std::function<void()> sendOne = [&] {
            ++handed;
            loopback.connection->send(Bytes(chunk, 0x44), [&](std::optional<NetworkError>) {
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
    }
    ~ReferenceServer() {
        SSL_shutdown(ssl);
        ::shutdown(descriptor, SHUT_WR);
        client.reset();
        SSL_free(ssl);
        SSL_CTX_free(context);
        ::close(descriptor);
    }

    // Seconds from the first write until the receiver has every byte. Each frame is let go once
    // written, as the connection lets go of each send's bytes, so that both sides pay for it.
    // The frames are made on the benchmark's thread and written on a thread of their own, as
    // the connection writes them on its network thread. With the writer on the benchmark's
    // thread, the connection's own writes in the same run took a tenth longer even at their
    // fastest: a matter of where the threads ran, not of either side's work.
    double run(std::vector<Bytes> frames) {
        double seconds = 0;
        std::thread writer([&] { seconds = writeAll(std::move(frames)); });
        writer.join();
        return seconds;
    }

    double writeAll(std::vector<Bytes> frames) {
        std::size_t total = client->receivedSize();
        const auto before = Clock::now();
        for (Bytes& frame : frames) {
            std::size_t written = 0;
            if (SSL_write_ex(ssl, frame.data(), frame.size(), &written) != 1) {
                throw std::runtime_error("reference: write failed");
            }
            total += frame.size();
            Bytes().swap(frame);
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
};

std::vector<Bytes> makeFrames(std::size_t count, std::size_t size) {
    std::vector<Bytes> frames;
    for (std::size_t i = 0; i < count; ++i) {
        frames.emplace_back(size, static_cast<std::uint8_t>(i));
    }
    return frames;
}

// 500 kB frames with 1 or 4 in flight (the first argument), kernel TLS allowed or not (the
// second), against the reference in alternation: short rounds (40 frames, some 20 ms), each side
// first in every other round, so that both meet the same load of a shared machine, whose speed
// changes from one moment to the next. The connection's time is from the first send until the
// receiver has every byte; mainMicrosPerSend is how long each send call held the main thread.
// ratio is the median over the rounds of the reference's time over ours, ratioP25 and ratioP75
// its quartiles; totalRatio is the reference's total time over ours, which a few slow moments
// on either side can sway.
void BM_FramesAgainstOpenSsl(benchmark::State& state) {
    const auto inFlight = static_cast<int>(state.range(0));
    const bool kernelTls = state.range(1) != 0;
    const std::size_t size = 500'000;
    const std::size_t count = 40;
    const std::int64_t roundsPerSession = 10;
    std::unique_ptr<Loopback> loopback;
    std::unique_ptr<ReferenceServer> reference;
    std::string cipher;
    bool referenceKernelTls = false;
    double ours = 0;
    double theirs = 0;
    double mainThread = 0;
    std::int64_t sends = 0;
    std::vector<double> roundRatios;

    const auto runOurs = [&](std::vector<Bytes> frames) {
        const std::size_t target = loopback->client->receivedSize() + count * size;
        std::size_t handed = 0;
        std::size_t completed = 0;
        QEventLoop waiting;
        std::function<void()> sendOne = [&] {
            Bytes frame = std::move(frames[handed++]);
            const auto before = Clock::now();
            loopback->connection->send(std::move(frame), [&](std::optional<NetworkError>) {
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

    bool referenceFirst = true;
    std::int64_t round = 0;
    for (auto _ : state) {
        // Fresh connections every few rounds: where the scheduler puts their threads (the
        // receivers' above all) favours one side or the other for as long as they live.
        if (round++ % roundsPerSession == 0) {
            loopback.reset();
            reference.reset();
            loopback = std::make_unique<Loopback>(kernelTls);
            reference = std::make_unique<ReferenceServer>(kernelTls);
            cipher = reference->cipher;
            referenceKernelTls = referenceKernelTls || reference->kernelSends;
        }
        double referenceSeconds = 0;
        double oursSeconds = 0;
        if (referenceFirst) {
            referenceSeconds = reference->run(makeFrames(count, size));
            oursSeconds = runOurs(makeFrames(count, size));
        } else {
            oursSeconds = runOurs(makeFrames(count, size));
            referenceSeconds = reference->run(makeFrames(count, size));
        }
        referenceFirst = !referenceFirst;
        theirs += referenceSeconds;
        ours += oursSeconds;
        roundRatios.push_back(referenceSeconds / oursSeconds);
        state.SetIterationTime(oursSeconds);
    }
    const double bytes = static_cast<double>(state.iterations()) * count * size;
    state.counters["GBps"] = bytes / ours / 1e9;
    state.counters["referenceGBps"] = bytes / theirs / 1e9;
    state.counters["totalRatio"] = theirs / ours;
    std::sort(roundRatios.begin(), roundRatios.end());
    if (!roundRatios.empty()) {
        state.counters["ratioP25"] = roundRatios[roundRatios.size() / 4];
        state.counters["ratio"] = roundRatios[roundRatios.size() / 2];
        state.counters["ratioP75"] = roundRatios[roundRatios.size() * 3 / 4];
    }
    state.counters["mainMicrosPerSend"] = sends > 0 ? mainThread / sends * 1e6 : 0;
    state.counters["referenceKernelTls"] = referenceKernelTls ? 1 : 0;
    state.SetLabel(cipher);
}
BENCHMARK(BM_FramesAgainstOpenSsl)
    ->ArgNames({"inFlight", "kernelTls"})
    ->ArgsProduct({{1, 4}, {0, 1}})
    ->UseManualTime()
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
