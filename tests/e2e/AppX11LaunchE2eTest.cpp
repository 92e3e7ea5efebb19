// A launch that loses its X server: the real program on a private Xvfb that is killed or ended at
// moments swept through the launch, counted from when the program's own code runs. However the
// launch meets the loss (the look at the server, the toolkit's connection, the host's own
// connections, the windows' event loop), it ends with status 1 and the reason, or with status 0
// after the quit that a lost server starts; never on a signal (Qt's abort), never on the
// simulated platform, and it leaves no host, no held lock and no listening port behind. And a
// launch with a screen that meets a host without one (through the session bus) says so and ends
// with status 1, the running host untouched. The outcomes are waited for generously; only the
// moments are times.

#include "tests/e2e/AppX11Driving.hpp"
#include "tests/e2e/HostProgram.hpp"
#include "tests/e2e/ProcessEvents.hpp"
#include "tests/support/PrivateBus.hpp"
#include "tests/support/QtTestSupport.hpp"
#include "tests/support/TestXServer.hpp"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace {

using orvane::testing::TestXServer;
using namespace orvane::testsupport;
using namespace std::chrono_literals;

// The processes that run the program, by its path.
std::vector<pid_t> runningHosts() {
    std::vector<pid_t> found;
    const std::filesystem::path program =
        std::filesystem::weakly_canonical(std::filesystem::path(ORVANE_APP_PATH));
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code unreadable;
        const auto exe = std::filesystem::read_symlink(entry.path() / "exe", unreadable);
        if (!unreadable && exe == program) {
            found.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return found;
}

// Whether the host's lock in `home` is free: absent, or a file nobody holds.
bool lockFree(const QString& home) {
    const QDir folder(QDir(home).filePath(".local/state/Orvane"));
    for (const QString& name : folder.entryList({"host-*.lock"}, QDir::Files)) {
        const int fd =
            ::open(folder.filePath(name).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        if (!taken) {
            return false;
        }
    }
    return true;
}

// Whether this process can listen on `port` of the loopback.
bool portFree(quint16 port) {
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, port);
}

// The host's environment on `display` and `bus`, with Qt's messages on its standard error (not
// the journal) so that the test reads them.
std::vector<std::pair<QString, QString>>
launchEnvironment(const QString& display, const PrivateBus& bus, const QString& home) {
    auto environment = appEnvironment(display, bus, home);
    environment.emplace_back("QT_FORCE_STDERR_LOGGING", "1");
    return environment;
}

TEST(AppX11LaunchE2e, AServerLostAtAnyMomentOfTheLaunchEndsItCleanly) {
    testApplication();
    PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    ASSERT_TRUE(bus.startFakeServices({"--tray"}));
    struct Case {
        std::chrono::milliseconds after;
        int signal;
    };
    // Closer together early on, where the launch looks at the server, the toolkit connects and
    // the host opens its own connections (a few milliseconds each on a calm machine); then the
    // windows' event loop.
    const Case cases[] = {{0ms, SIGKILL},   {10ms, SIGTERM},  {20ms, SIGKILL},   {35ms, SIGTERM},
                          {50ms, SIGKILL},  {75ms, SIGTERM},  {100ms, SIGKILL},  {200ms, SIGTERM},
                          {350ms, SIGKILL}, {500ms, SIGTERM}, {1000ms, SIGKILL}, {2000ms, SIGTERM}};
    int endedWithReason = 0;
    int quitCleanly = 0;
    for (const Case& c : cases) {
        const std::string name =
            std::to_string(c.after.count()) + " ms, " + (c.signal == SIGKILL ? "killed" : "ended");
        SCOPED_TRACE(name);
        auto server = TestXServer::start(TestXServer::Kind::xvfb);
        if (!server) {
            GTEST_SKIP() << "no Xvfb: " << TestXServer::lastFailure();
        }
        const QString display = QString::fromStdString(server->displayName());
        QTemporaryDir home;
        ASSERT_TRUE(home.isValid());
        auto host = startHost(QStringLiteral(ORVANE_APP_PATH), {"--launched-at-login"}, home,
                              launchEnvironment(display, bus, home.path()), EncoderFigures::kept,
                              startWithStartingFileLimit);
        ASSERT_NE(host, nullptr);
        const rlim_t starting = startingFileLimit();
        ASSERT_TRUE(waitUntil(
            [&] {
                return ownCodeRuns(host->process.processId(), starting) ||
                       host->process.state() != QProcess::Running;
            },
            20'000));
        QThread::msleep(static_cast<unsigned long>(c.after.count()));
        ASSERT_EQ(::kill(server->pid(), c.signal), 0);

        // The quit after a lost server is bounded by 8 seconds; a launch under the sanitizers
        // on a busy machine takes a while more.
        const bool ended = host->process.waitForFinished(60'000);
        if (!ended) {
            host->process.kill();
            host->process.waitForFinished(5000);
        }
        server.reset();
        const std::string log = contentsOf(host->log);
        ASSERT_TRUE(ended) << "the host still ran a minute after its server went\n" << log;
        EXPECT_EQ(host->process.exitStatus(), QProcess::NormalExit) << log;
        const int status = host->process.exitCode();
        EXPECT_TRUE(status == 0 || status == 1) << status << "\n" << log;
        if (status == 1) {
            ++endedWithReason;
            // Why, in the host's words, naming the server.
            EXPECT_TRUE(log.find("X server " + display.toStdString()) != std::string::npos ||
                        log.find("the X server closed the windows' connection") !=
                            std::string::npos)
                << log;
        } else if (status == 0) {
            ++quitCleanly;
            EXPECT_NE(log.find("quitting"), std::string::npos) << log;
        }
        EXPECT_EQ(log.find("using the simulated platform"), std::string::npos) << log;
        EXPECT_EQ(log.find("serving tablets on TCP port"), std::string::npos) << log;
        EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
        // Nothing is left: no host, the lock free for the next launch, the readiness port closed.
        EXPECT_TRUE(waitUntil([] { return runningHosts().empty(); }, 10'000));
        EXPECT_TRUE(lockFree(home.path())) << log;
        EXPECT_TRUE(portFree(9001)) << log;
        host.reset();
    }
    RecordProperty("endedWithReason", endedWithReason);
    RecordProperty("quitCleanly", quitCleanly);
}

// A host without a screen (started on the simulated platform, as from ssh) holds the session
// bus's name; a launch on the X server does not hand over to it, says which process it is and
// ends with status 1; the host runs on and quits on SIGTERM as before.
TEST(AppX11LaunchE2e, ALaunchWithAScreenDoesNotHandOverToAHostWithoutOne) {
    testApplication();
    auto server = TestXServer::start(TestXServer::Kind::xvfb);
    if (!server) {
        GTEST_SKIP() << "no Xvfb: " << TestXServer::lastFailure();
    }
    PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    ASSERT_TRUE(bus.startFakeServices({"--tray"}));
    const QString display = QString::fromStdString(server->displayName());
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    auto headless = startHost(QStringLiteral(ORVANE_APP_PATH), {"--platform=simulated"}, home,
                              launchEnvironment(display, bus, home.path()));
    ASSERT_NE(headless, nullptr);
    ASSERT_TRUE(waitFor(
        headless->process,
        [&] {
            return contentsOf(headless->log).find("serving tablets on TCP port") !=
                   std::string::npos;
        },
        hostStartMillis))
        << contentsOf(headless->log);

    // Another home: the two meet only on the bus.
    QTemporaryDir secondHome;
    ASSERT_TRUE(secondHome.isValid());
    auto second = startHost(QStringLiteral(ORVANE_APP_PATH), {}, secondHome,
                            launchEnvironment(display, bus, secondHome.path()));
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(second->process.waitForFinished(60'000)) << contentsOf(second->log);
    const std::string said = contentsOf(second->log);
    EXPECT_EQ(second->process.exitStatus(), QProcess::NormalExit) << said;
    EXPECT_EQ(second->process.exitCode(), 1) << said;
    EXPECT_NE(said.find("Orvane is already running without a screen (process " +
                        std::to_string(headless->process.processId()) +
                        "), so its window cannot open here; end that process to start Orvane "
                        "on this screen"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("it was asked to open its window"), std::string::npos) << said;

    ASSERT_EQ(headless->process.state(), QProcess::Running) << contentsOf(headless->log);
    signal(headless->process, SIGTERM);
    ASSERT_TRUE(headless->process.waitForFinished(30'000)) << contentsOf(headless->log);
    EXPECT_EQ(headless->process.exitCode(), 0) << contentsOf(headless->log);
}

} // namespace
