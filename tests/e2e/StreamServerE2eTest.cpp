// The stream server end to end: orvane-e2e-host (the real listener, identity, stores and packet
// sink) against the reference tablet over TLS on loopback. Both ends print what crossed the
// socket as JSON lines; each test gets its own XDG home.

#include "tests/support/QtTestSupport.hpp"
#include "tests/support/TlsTestSupport.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::vector<json> parseLines(const QString& path) {
    QFile file(path);
    std::vector<json> events;
    if (!file.open(QIODevice::ReadOnly)) {
        return events;
    }
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.trimmed().isEmpty()) {
            continue;
        }
        const json event = json::parse(line.toStdString(), nullptr, false);
        if (!event.is_discarded()) {
            events.push_back(event);
        }
    }
    return events;
}

std::vector<json> named(const std::vector<json>& events, const std::string& name) {
    std::vector<json> found;
    for (const json& event : events) {
        if (event.value("event", "") == name) {
            found.push_back(event);
        }
    }
    return found;
}

std::uint64_t monotonicMicros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

// One XDG home for the host and the tablets' certificate folders.
class Home {
public:
    Home() { QDir().mkpath(path("data")); }
    QString path(const QString& name) const { return folder_.filePath(name); }
    QProcessEnvironment environment() const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_DATA_HOME", path("data"));
        environment.insert("XDG_CONFIG_HOME", path("config"));
        return environment;
    }
    QString trustedDevicesFile() const { return path("data/Orvane/trusted-devices.json"); }

private:
    QTemporaryDir folder_;
};

class HostProcess {
public:
    // `descriptorLimit`: when not 0, the host runs with this soft and hard limit of descriptors.
    HostProcess(const Home& home, const QStringList& arguments, rlim_t descriptorLimit = 0) {
        if (descriptorLimit != 0) {
            process_.setChildProcessModifier([descriptorLimit] {
                const rlimit limit{descriptorLimit, descriptorLimit};
                ::setrlimit(RLIMIT_NOFILE, &limit);
            });
        }
        static int counter = 0;
        const QString name = QStringLiteral("host-%1").arg(++counter);
        output_ = home.path(name + ".out");
        log_ = home.path(name + ".log");
        process_.setProgram(QStringLiteral(ORVANE_E2E_HOST_PATH));
        process_.setArguments(arguments);
        QProcessEnvironment environment = home.environment();
        // Memory that a sanitizer holds back after it was freed is not the host's own.
        const QString sanitizer = environment.value("ASAN_OPTIONS");
        environment.insert("ASAN_OPTIONS",
                           (sanitizer.isEmpty() ? "" : sanitizer + ":") + "quarantine_size_mb=1");
        process_.setProcessEnvironment(environment);
        process_.setStandardOutputFile(output_);
        process_.setStandardErrorFile(log_);
        process_.start();
        EXPECT_TRUE(process_.waitForStarted(5000));
        const bool listening = waitFor([this] { return !named(events(), "listening").empty(); });
        EXPECT_TRUE(listening) << log();
        if (listening) {
            const json event = named(events(), "listening").front();
            port_ = event["port"].get<int>();
            usbPort_ = event.value("usbPort", 0);
        }
    }
    ~HostProcess() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

    int port() const { return port_; }
    int usbPort() const { return usbPort_; }
    // The host's resident memory in bytes.
    std::uint64_t residentBytes() const {
        QFile status(QStringLiteral("/proc/%1/status").arg(process_.processId()));
        if (!status.open(QIODevice::ReadOnly)) {
            return 0;
        }
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:")) {
                return line.mid(6).trimmed().split(' ').front().toULongLong() * 1024;
            }
        }
        return 0;
    }
    std::vector<json> events() const { return parseLines(output_); }
    std::vector<json> eventsNamed(const std::string& name) const { return named(events(), name); }
    std::string log() const {
        QFile file(log_);
        return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
    }
    bool logContains(const std::string& text) const {
        return log().find(text) != std::string::npos;
    }
    int logCount(const std::string& text) const {
        const std::string all = log();
        int count = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
            ++count;
        }
        return count;
    }

    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > limit.count() || process_.state() == QProcess::NotRunning) {
                return done();
            }
            process_.waitForFinished(20);
        }
        return true;
    }
    void terminate() { process_.terminate(); }
    int waitForExit() {
        EXPECT_TRUE(process_.waitForFinished(10000));
        return process_.exitCode();
    }

private:
    QProcess process_;
    QString output_;
    QString log_;
    int port_ = 0;
    int usbPort_ = 0;
};

struct TabletRun {
    int exitCode = -1;
    double seconds = 0;
    std::vector<json> events;
    std::vector<json> eventsNamed(const std::string& name) const { return named(events, name); }
    json close() const { return events.empty() ? json{} : events.back(); }
};

// A tablet started in the background; finish() waits for it.
class Tablet {
public:
    Tablet(const Home& home, int port, const QStringList& arguments) {
        static int counter = 0;
        output_ = home.path(QStringLiteral("tablet-%1.out").arg(++counter));
        process_.setProgram(QStringLiteral(ORVANE_TABLET_PATH));
        process_.setArguments(QStringList{"--port", QString::number(port)} + arguments);
        process_.setStandardOutputFile(output_);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        timer_.start();
        process_.start();
        EXPECT_TRUE(process_.waitForStarted(5000));
    }
    ~Tablet() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    bool isRunning() {
        // Without an event loop QProcess learns of the exit only when asked to wait.
        process_.waitForFinished(0);
        return process_.state() != QProcess::NotRunning;
    }
    std::vector<json> events() const { return parseLines(output_); }
    TabletRun finish(std::chrono::milliseconds limit = 30s) {
        TabletRun run;
        if (process_.state() != QProcess::NotRunning) {
            EXPECT_TRUE(process_.waitForFinished(static_cast<int>(limit.count())));
        }
        run.seconds = static_cast<double>(timer_.elapsed()) / 1000.0;
        run.exitCode = process_.exitCode();
        run.events = events();
        return run;
    }

private:
    QProcess process_;
    QString output_;
    QElapsedTimer timer_;
};

TabletRun runTablet(const Home& home, int port, const QStringList& arguments) {
    Tablet tablet(home, port, arguments);
    return tablet.finish();
}

class StreamServerE2e : public ::testing::Test {
protected:
    StreamServerE2e() { orvane::testsupport::testApplication(); }

    QStringList tablet(const QString& certificates, const QString& id = "e2e-1",
                       const QString& name = "E2E Tablet") const {
        return {"--cert-dir", home.path(certificates), "--device-id", id, "--device-name", name};
    }

    Home home;
};

TEST_F(StreamServerE2e, ATabletIsPairedAfterApprovalAndAdmittedByItsPinAfterwards) {
    std::uint64_t sessionStart = 0;
    {
        HostProcess host(home, {"--approval", "allow"});
        sessionStart = monotonicMicros();
        const TabletRun first = runTablet(
            home, host.port(),
            tablet("tablet") + QStringList{"--clock-sync-ms", "100", "--duration", "1.5"});
        EXPECT_EQ(first.exitCode, 0) << first.close().dump();
        EXPECT_EQ(first.close()["by"], "tablet");
        const auto hello = first.eventsNamed("hello");
        ASSERT_EQ(hello.size(), 1u);
        EXPECT_EQ(hello[0]["protocolVersion"], 3);
        EXPECT_EQ(hello[0]["capabilities"], 0x3FF);

        // Clock syncs are answered at once with the host's media clock (CLOCK_MONOTONIC): not
        // held back behind other work (the bound leaves room for a busy machine's scheduling;
        // so does the count, of fourteen asked for at most).
        const auto syncs = first.eventsNamed("clockSyncResponse");
        EXPECT_GE(syncs.size(), 3u);
        for (const json& sync : syncs) {
            const auto received = sync["serverRecvMicros"].get<std::uint64_t>();
            const auto sent = sync["serverSendMicros"].get<std::uint64_t>();
            EXPECT_LE(received, sent);
            EXPECT_LT(sent - received, 500'000u);
            EXPECT_GE(received, sessionStart);
            EXPECT_LE(received, monotonicMicros());
            EXPECT_LT(sync["roundTripMicros"].get<std::uint64_t>(), 1'000'000u);
        }

        const auto approvals = host.eventsNamed("approvalRequest");
        ASSERT_EQ(approvals.size(), 1u);
        EXPECT_EQ(approvals[0]["deviceId"], "e2e-1");
        EXPECT_EQ(approvals[0]["hasPairedNamesake"], false);
        ASSERT_TRUE(host.waitFor([&] { return !host.eventsNamed("clientProfile").empty(); }));
        EXPECT_EQ(host.eventsNamed("clientProfile")[0]["serial"], 1);
        EXPECT_EQ(host.eventsNamed("clientProfile")[0]["isLoopback"], true);
        EXPECT_TRUE(host.logContains("client connected: E2E Tablet"));
        EXPECT_TRUE(QFile::exists(home.trustedDevicesFile()));

        // The next connection is admitted by the pinned certificate, without asking. (The
        // tablet stays three seconds: a busy machine's handshake alone may take more than half
        // of one.)
        const TabletRun second =
            runTablet(home, host.port(), tablet("tablet") + QStringList{"--duration", "3"});
        EXPECT_EQ(second.exitCode, 0) << second.close().dump();
        ASSERT_TRUE(host.waitFor([&] { return host.eventsNamed("clientProfile").size() == 2; }));
        EXPECT_EQ(host.eventsNamed("clientProfile")[1]["serial"], 2);
        EXPECT_EQ(host.eventsNamed("approvalRequest").size(), 1u);
    }
    // Also by a host started afresh, which denies every unknown tablet.
    HostProcess host(home, {"--approval", "deny"});
    const TabletRun again =
        runTablet(home, host.port(), tablet("tablet") + QStringList{"--duration", "3"});
    EXPECT_EQ(again.exitCode, 0) << again.close().dump();
    ASSERT_TRUE(host.waitFor([&] { return !host.eventsNamed("clientProfile").empty(); }));
    EXPECT_TRUE(host.eventsNamed("approvalRequest").empty());
}

TEST_F(StreamServerE2e, AChangedCertificateIsRefused) {
    HostProcess host(home, {"--approval", "allow"});
    // The paired tablet stays connected while the impostors try.
    Tablet paired(home, host.port(), tablet("tablet") + QStringList{"--duration", "60"});
    ASSERT_TRUE(host.waitFor([&] { return !host.eventsNamed("clientProfile").empty(); }))
        << host.log();

    // The identity names another certificate than the handshake presented.
    const TabletRun other =
        runTablet(home, host.port(),
                  tablet("tablet") + QStringList{"--identity", "other-cert", "--duration", "5"});
    EXPECT_EQ(other.exitCode, 5) << other.close().dump();
    EXPECT_EQ(other.close()["by"], "host");
    // The same tablet id with a new certificate (the app was reinstalled).
    const TabletRun reinstalled =
        runTablet(home, host.port(), tablet("reinstalled") + QStringList{"--duration", "5"});
    EXPECT_EQ(reinstalled.exitCode, 5) << reinstalled.close().dump();

    ASSERT_TRUE(host.waitFor([&] { return !host.eventsNamed("blockedDevice").empty(); }));
    EXPECT_EQ(host.eventsNamed("blockedDevice")[0]["name"], "E2E Tablet");
    // Two refusals within ten seconds: one notice.
    EXPECT_EQ(host.eventsNamed("blockedDevice").size(), 1u);
    EXPECT_TRUE(host.logContains("refused E2E Tablet: certMismatch")) << host.log();
    EXPECT_EQ(host.eventsNamed("clientProfile").size(), 1u);
    EXPECT_EQ(host.eventsNamed("approvalRequest").size(), 1u);
    EXPECT_TRUE(paired.isRunning());
}

TEST_F(StreamServerE2e, DeniedAndMisbehavingTabletsAreClosed) {
    HostProcess host(home, {"--approval", "deny"});
    Tablet silent(home, host.port(),
                  tablet("silent", "e2e-silent") +
                      QStringList{"--identity", "none", "--duration", "20"});
    // While the silent one waits out its own five seconds beside them, the others come and go.
    ASSERT_TRUE(orvane::testsupport::runUntil(
        [&] { return !named(silent.events(), "hello").empty() || !silent.isRunning(); }, 10s));
    const TabletRun denied = runTablet(home, host.port(), tablet("denied", "e2e-denied"));
    EXPECT_EQ(denied.exitCode, 5) << denied.close().dump();
    EXPECT_TRUE(denied.eventsNamed("sessionEnd").empty());
    const TabletRun garbage =
        runTablet(home, host.port(),
                  tablet("garbage", "e2e-garbage") + QStringList{"--misbehave", "garbage"});
    EXPECT_EQ(garbage.exitCode, 5) << garbage.close().dump();
    const TabletRun silentRun = silent.finish();
    EXPECT_EQ(silentRun.exitCode, 5) << silentRun.close().dump();
    // The garbage did not stop the reading: the tablet that sent it was refused when it
    // identified, not closed for never identifying, as the silent one was.
    EXPECT_EQ(host.logCount("identity-wait timeout; dropping unauthenticated peer"), 1)
        << host.log();
    const TabletRun noCertificate =
        runTablet(home, host.port(), {"--misbehave", "no-cert", "--duration", "5"});
    EXPECT_EQ(noCertificate.exitCode, 4) << noCertificate.close().dump();
    const TabletRun plain =
        runTablet(home, host.port(),
                  {"--misbehave", "plain", "--raw", "0700000003616263", "--duration", "5"});
    EXPECT_EQ(plain.exitCode, 5) << plain.close().dump();
    EXPECT_TRUE(plain.eventsNamed("hello").empty());

    EXPECT_TRUE(host.logContains("device denied: E2E Tablet")) << host.log();
    EXPECT_TRUE(host.logContains("clock-sync decode failed: Unknown message type tag"))
        << host.log();
    EXPECT_FALSE(QFile::exists(home.trustedDevicesFile()) &&
                 QFile(home.trustedDevicesFile()).size() > 2);
    EXPECT_TRUE(host.eventsNamed("clientProfile").empty());
    EXPECT_TRUE(host.eventsNamed("clientDropped").empty());
}

TEST_F(StreamServerE2e, ATabletThatNeverIdentifiesIsClosedAfterFiveSeconds) {
    HostProcess host(home, {"--approval", "allow"});
    const TabletRun run =
        runTablet(home, host.port(),
                  tablet("tablet") + QStringList{"--identity", "none", "--duration", "20"});
    EXPECT_EQ(run.exitCode, 5) << run.close().dump();
    EXPECT_EQ(run.eventsNamed("hello").size(), 1u);
    // Closed by the host (exit 5, not its own twenty seconds), and not before the five seconds;
    // the upper bound leaves room for a busy machine's start of both programs.
    EXPECT_GT(run.seconds, 4.8);
    EXPECT_LT(run.seconds, 15.0);
    EXPECT_TRUE(host.logContains("identity-wait timeout; dropping unauthenticated peer"));
}

TEST_F(StreamServerE2e, VideoInputAndReportsFlowAndTheSessionEndArrivesBeforeTheClose) {
    HostProcess host(home,
                     {"--approval", "allow", "--open-video", "--frames", "6", "--end-after", "2"});
    const TabletRun run = runTablet(
        home, host.port(),
        tablet("tablet") + QStringList{"--decoder", "0:h264:1:20000000:100/51/0x00FF", "--display",
                                       "2560:1600:2500:1560", "--auto-report", "1", "--script",
                                       "at 500ms pointerMove 100 200", "--duration", "15"});
    EXPECT_EQ(run.exitCode, 0) << run.close().dump();
    const auto modes = run.eventsNamed("effectiveMode");
    ASSERT_EQ(modes.size(), 1u);
    EXPECT_EQ(modes[0]["width"], 640);
    const auto frames = run.eventsNamed("videoFrame");
    ASSERT_EQ(frames.size(), 6u);
    EXPECT_EQ(frames[0]["keyframe"], true);
    const auto ends = run.eventsNamed("sessionEnd");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["reason"], "sharingStopped");
    // The notice comes after everything else the host sent, and then the host closes.
    ASSERT_GE(run.events.size(), 2u);
    EXPECT_EQ(run.events[run.events.size() - 2]["event"], "sessionEnd");
    EXPECT_EQ(run.close()["by"], "host");

    EXPECT_EQ(host.waitForExit(), 0) << host.log();
    EXPECT_EQ(host.eventsNamed("videoOpened").size(), 1u);
    EXPECT_EQ(host.eventsNamed("decoderReport").size(), 1u);
    ASSERT_EQ(host.eventsNamed("inputEvent").size(), 1u);
    EXPECT_EQ(host.eventsNamed("inputEvent")[0]["x"], 100);
    EXPECT_EQ(host.eventsNamed("clientProfile")[0]["decoders"], "negotiated");
    EXPECT_EQ(host.eventsNamed("clientProfile")[0]["rotationOpen"], true);
    EXPECT_EQ(host.eventsNamed("stopped").size(), 1u);
}

// A port that was free a moment ago.
int freePort() {
    const int socketFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(socketFd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(socketFd);
    return ntohs(address.sin_port);
}

TEST_F(StreamServerE2e, TheUsbReadinessPortReportsTheListener) {
    HostProcess host(home, {"--usb-port", QString::number(freePort())});
    ASSERT_NE(host.usbPort(), 0) << host.log();
    const int socketFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(host.usbPort()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::uint8_t reply[8] = {};
    std::size_t got = 0;
    while (got < sizeof reply) {
        const ssize_t n = ::read(socketFd, reply + got, sizeof reply - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(socketFd);
    ASSERT_EQ(got, 4u);
    EXPECT_EQ(reply[0], 'O');
    EXPECT_EQ(reply[1], 'V');
    EXPECT_EQ(reply[2], 1);
    EXPECT_EQ(reply[3], 1); // sharing
}

// A hostile peer of one kind, run to its end on the calling thread; true when the host (not
// our own patience) ended it.
enum class Hostility { plainGarbage, noCertificate, tlsGarbage, neverIdentifies, silentTcp };

bool runHostilePeer(Hostility kind, std::uint16_t port, const orvane::platform::TlsIdentity& id) {
    using orvane::platform::testing::SilentPeer;
    using orvane::platform::testing::TlsTestClient;
    switch (kind) {
    case Hostility::plainGarbage: {
        const int socketFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(socketFd);
            return false;
        }
        const char garbage[] = "GET / HTTP/1.0\r\n\r\n";
        static_cast<void>(::send(socketFd, garbage, sizeof garbage - 1, MSG_NOSIGNAL));
        timeval limit{7, 0};
        ::setsockopt(socketFd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buffer[256];
        ssize_t got = 0;
        while ((got = ::recv(socketFd, buffer, sizeof buffer, 0)) > 0) {
        }
        ::close(socketFd);
        return got == 0 || (got < 0 && errno == ECONNRESET);
    }
    case Hostility::silentTcp: {
        SilentPeer peer(port);
        QThread::msleep(200);
        return peer.connected();
    }
    default:
        break;
    }
    TlsTestClient::Options options;
    if (kind != Hostility::noCertificate) {
        options.identity = id;
    }
    if (kind == Hostility::tlsGarbage) {
        options.sendAfterHandshake = {0x63, 0, 0, 0, 1, 0}; // a frame of an unknown type
    }
    TlsTestClient client(port, options);
    QElapsedTimer timer;
    timer.start();
    while (client.ending() == TlsTestClient::Ending::none && timer.elapsed() < 7000) {
        QThread::msleep(5);
    }
    return client.ending() != TlsTestClient::Ending::none;
}

// While a paired tablet streams, 200 hostile peers come and go, eight at a time: plain TCP with
// garbage, TLS without a certificate, TLS with an unknown certificate that sends garbage or
// never identifies, and silent sockets. The session must not notice.
TEST_F(StreamServerE2e, HostilePeersLeaveTheStreamingTabletAlone) {
    HostProcess host(home, {"--approval", "allow"});
    Tablet paired(home, host.port(),
                  tablet("paired") + QStringList{"--clock-sync-ms", "100", "--duration", "120"});
    ASSERT_TRUE(host.waitFor([&] { return !host.eventsNamed("clientProfile").empty(); }));
    const std::size_t syncsBefore = named(paired.events(), "clockSyncResponse").size();

    const auto stranger = orvane::platform::testing::makeTestIdentity("stranger");
    const auto port = static_cast<std::uint16_t>(host.port());
    constexpr int total = 200;
    constexpr int parallel = 8;
    std::atomic<int> next{0};
    std::atomic<int> endedByHost{0};
    std::vector<std::thread> workers;
    for (int worker = 0; worker < parallel; ++worker) {
        workers.emplace_back([&] {
            for (int i = next++; i < total; i = next++) {
                const auto kind = static_cast<Hostility>(i % 5);
                if (runHostilePeer(kind, port, stranger)) {
                    ++endedByHost;
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(endedByHost.load(), total);

    // Still the same session, still answering.
    ASSERT_TRUE(paired.isRunning());
    const std::size_t syncsDuring = named(paired.events(), "clockSyncResponse").size();
    EXPECT_GT(syncsDuring, syncsBefore);
    QThread::msleep(500);
    EXPECT_GT(named(paired.events(), "clockSyncResponse").size(), syncsDuring);
    host.terminate();
    const TabletRun run = paired.finish();
    EXPECT_EQ(run.exitCode, 0) << run.close().dump();
    EXPECT_EQ(run.eventsNamed("sessionEnd").size(), 1u);
    EXPECT_EQ(run.eventsNamed("hello").size(), 1u);
    EXPECT_EQ(host.waitForExit(), 0) << host.log();

    const auto profiles = host.eventsNamed("clientProfile");
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_EQ(profiles[0]["deviceId"], "e2e-1");
    EXPECT_EQ(host.eventsNamed("approvalRequest").size(), 1u);
    EXPECT_TRUE(host.eventsNamed("blockedDevice").empty());
    // Its own arrival was the one replacement; the host's end dropped it; nothing between.
    const auto drops = host.eventsNamed("clientDropped");
    ASSERT_GE(drops.size(), 2u);
    EXPECT_EQ(drops[0]["cause"], "replaced");
    for (std::size_t i = 1; i < drops.size(); ++i) {
        EXPECT_EQ(drops[i]["cause"], "droppedByHost");
        EXPECT_EQ(drops[i]["serial"], 1);
    }
}

// A plain TCP connection to a loopback port, held until closed; -1 when it could not be made.
int bareConnect(int port) {
    const int socketFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socketFd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(socketFd);
        return -1;
    }
    return socketFd;
}

// The usual soft limit of 1,024 descriptors, here 128 and not to be raised: a burst of bare
// connects twice that many, held open, before any tablet came. The host neither stops accepting
// nor runs out, and the readiness port keeps telling the truth.
TEST_F(StreamServerE2e, ABurstOfBareConnectionsDoesNotStarveOrStopTheListener) {
    HostProcess host(home, {"--approval", "allow", "--usb-port", QString::number(freePort())}, 128);
    std::vector<int> burst;
    for (int i = 0; i < 256; ++i) {
        if (const int socketFd = bareConnect(host.port()); socketFd >= 0) {
            burst.push_back(socketFd);
        }
    }
    EXPECT_EQ(burst.size(), 256u);
    // The tablet stays until the host has admitted it (the burst is handled first).
    {
        Tablet paired(home, host.port(), tablet("tablet") + QStringList{"--duration", "30"});
        EXPECT_TRUE(host.waitFor([&] { return !host.eventsNamed("clientProfile").empty(); }, 30s))
            << host.log();
    }
    for (const int socketFd : burst) {
        ::close(socketFd);
    }
    // Still listening afterwards.
    Tablet again(home, host.port(), tablet("tablet") + QStringList{"--duration", "30"});
    EXPECT_TRUE(host.waitFor([&] { return host.eventsNamed("clientProfile").size() == 2; }, 30s))
        << host.log();
}

// Bare connections arrive and go, some twenty a second (four land in each identity wait), while
// the paired tablet comes back three times, its identity a fifth of a second after the hello each
// time: it gets in each time.
TEST_F(StreamServerE2e, ThePairedTabletIsAdmittedAgainWhileBareConnectionsChurn) {
    HostProcess host(home, {"--approval", "allow"});
    {
        Tablet pairing(home, host.port(), tablet("tablet") + QStringList{"--duration", "30"});
        ASSERT_TRUE(host.waitFor([&] { return !host.eventsNamed("clientProfile").empty(); }, 30s))
            << host.log();
    }

    std::atomic<bool> churning{true};
    std::atomic<int> connects{0};
    std::vector<std::thread> workers;
    for (int worker = 0; worker < 2; ++worker) {
        workers.emplace_back([&] {
            std::vector<int> held;
            // Bounded: at most 600 connects per worker, about 10 a second each.
            for (int i = 0; i < 600 && churning; ++i) {
                if (const int socketFd = bareConnect(host.port()); socketFd >= 0) {
                    held.push_back(socketFd);
                    ++connects;
                }
                if (held.size() > 4) {
                    ::close(held.front());
                    held.erase(held.begin());
                }
                std::this_thread::sleep_for(100ms);
            }
            for (const int socketFd : held) {
                ::close(socketFd);
            }
        });
    }
    // The visits begin once the churn has filled the identity waits; an optimised host admits
    // the tablet quickly enough that they could otherwise all come before it.
    const auto churnedTo = [&connects](int count) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (connects.load() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
    };
    churnedTo(4);
    for (int visit = 0; visit < 3; ++visit) {
        // Admitted when the host says so; the tablet stays until then.
        Tablet paired(home, host.port(),
                      tablet("tablet") +
                          QStringList{"--identity-delay-ms", "200", "--duration", "30"});
        EXPECT_TRUE(host.waitFor(
            [&] {
                return host.eventsNamed("clientProfile").size() ==
                       static_cast<std::size_t>(visit) + 2;
            },
            30s))
            << visit << " " << (paired.events().empty() ? json{} : paired.events().back()).dump()
            << host.log();
    }
    churnedTo(21);
    churning = false;
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_GT(connects.load(), 20);
    EXPECT_TRUE(host.waitFor([&] { return host.eventsNamed("clientProfile").size() == 4; }))
        << host.log();
    EXPECT_EQ(host.eventsNamed("approvalRequest").size(), 1u);
}

// A tablet that sends clock syncs as fast as it can and never reads the answers: the host stops
// reading from it instead of holding the answers. Paired, so nothing ends it meanwhile; what
// the host holds must stay flat while the flood goes on.
TEST_F(StreamServerE2e, APeerThatNeverReadsItsAnswersCannotGrowTheHost) {
    HostProcess host(home, {"--approval", "allow"});
    const auto identity = orvane::platform::testing::makeTestIdentity("flooder");
    orvane::platform::testing::TlsTestClient::Options options;
    options.identity = identity;
    options.readingAllowed = false;
    // Its identity first (id "f", name "F", its certificate), then the flood.
    std::vector<std::uint8_t>& bytes = options.sendAfterHandshake;
    const auto put16 = [&](std::size_t value) {
        bytes.push_back(static_cast<std::uint8_t>(value >> 8));
        bytes.push_back(static_cast<std::uint8_t>(value));
    };
    const std::size_t payload = 2 + 1 + 2 + 1 + 2 + identity.certificateDer.size();
    bytes = {0x07, 0, 0, static_cast<std::uint8_t>(payload >> 8),
             static_cast<std::uint8_t>(payload)};
    put16(1);
    bytes.push_back('f');
    put16(1);
    bytes.push_back('F');
    put16(identity.certificateDer.size());
    bytes.insert(bytes.end(), identity.certificateDer.begin(), identity.certificateDer.end());
    const std::vector<std::uint8_t> request{0x03, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::size_t identityEnd = bytes.size();
    bytes.resize(identityEnd + request.size() * ((64 << 20) / request.size()));
    for (std::size_t at = identityEnd; at < bytes.size(); at += request.size()) {
        std::memcpy(bytes.data() + at, request.data(), request.size());
    }
    orvane::platform::testing::TlsTestClient flood(static_cast<std::uint16_t>(host.port()),
                                                   options);
    ASSERT_TRUE(host.waitFor([&] { return !host.eventsNamed("clientProfile").empty(); }))
        << host.log();
    QThread::msleep(1500);
    const std::uint64_t settled = host.residentBytes();
    std::uint64_t peak = settled;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 5000) {
        peak = std::max(peak, host.residentBytes());
        QThread::msleep(50);
    }
    EXPECT_LT(peak - settled, 8u << 20) << "settled " << settled << ", peak " << peak;
}

} // namespace
