// The program as a user starts it, without a screen: `--help` and a line it cannot run end it
// before it writes a file or runs adb (the platform option is the host's in Qt's spellings too);
// closing its terminal (SIGHUP) quits as the tray's Quit does, and the adb server that its own
// adb runs started goes with it, while one that was running before stays. adb is the fake of the
// link tests, on PATH.

#include "tests/Orvane/link/FakeAdb.hpp"
#include "tests/e2e/ProcessEvents.hpp"

#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTemporaryDir>
#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using orvane::testing::Arguments;
using orvane::testing::FakeAdb;
using namespace orvane::testsupport;

// The program with every folder it may write to under `home`, no X server, and `adb` first on
// PATH; `adbPort` is where adb's server is looked for.
class Program {
public:
    Program(const QTemporaryDir& home, const FakeAdb& adb, quint16 adbPort) {
        QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
        variables.remove("DISPLAY");
        variables.remove("WAYLAND_DISPLAY");
        variables.remove("ADB_SERVER_SOCKET");
        variables.remove("ANDROID_ADB_SERVER_ADDRESS");
        variables.insert("ANDROID_ADB_SERVER_PORT", QString::number(adbPort));
        variables.insert("HOME", home.path());
        for (const char* name :
             {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
            variables.insert(name, home.filePath(name));
        }
        QDir(home.path()).mkpath("run");
        QFile::setPermissions(home.filePath("run"), QFileDevice::ReadOwner |
                                                        QFileDevice::WriteOwner |
                                                        QFileDevice::ExeOwner);
        variables.insert("XDG_RUNTIME_DIR", home.filePath("run"));
        variables.insert("PATH", QString::fromStdString(adb.resources().string()) + ":" +
                                     variables.value("PATH"));
        variables.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
        process.setProgram(QStringLiteral(ORVANE_APP_PATH));
        process.setProcessEnvironment(variables);
        log = home.filePath("host.log");
    }

    QProcess process;
    QString log;
};

// Every file under `folder`, in any depth.
QStringList filesUnder(const QString& folder) {
    QStringList files;
    QDirIterator entries(folder, QDir::Files | QDir::Hidden | QDir::System,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        files << entries.next();
    }
    return files;
}

quint16 closedPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

TEST(AppProgramE2e, HelpAndLinesItCannotRunStartNothing) {
    struct Case {
        QStringList arguments;
        int status;
        bool usageOnStdout;
        const char* errorLine;
    };
    for (const Case& c : {
             Case{{"--help"}, 0, true, ""},
             Case{{"--launched-at-login", "-h"}, 0, true, ""},
             Case{{"--bogus"}, 2, false, "orvane: unknown option --bogus (see orvane --help)\n"},
             Case{{"--platform=simulated", "tablet"},
                  2,
                  false,
                  "orvane: unexpected argument tablet (see orvane --help)\n"},
             // The platform option in Qt's spellings is still the host's: Qt never sees it.
             Case{{"--platform", "wayland"},
                  2,
                  false,
                  "orvane: unknown platform “wayland” (x11, simulated or auto)\n"},
             Case{{"-platform", "xcb"},
                  2,
                  false,
                  "orvane: unknown platform “xcb” (x11, simulated or auto)\n"},
         }) {
        QTemporaryDir home;
        FakeAdb adb;
        Program program(home, adb, closedPort());
        program.process.setArguments(c.arguments);
        program.process.start();
        ASSERT_TRUE(program.process.waitForFinished(20'000)) << c.arguments.join(' ').toStdString();
        const std::string out = program.process.readAllStandardOutput().toStdString();
        const std::string error = program.process.readAllStandardError().toStdString();
        EXPECT_EQ(program.process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.process.exitCode(), c.status) << error;
        EXPECT_EQ(out.starts_with("usage: orvane"), c.usageOnStdout) << out;
        EXPECT_EQ(error, c.errorLine);
        // No identity, settings, log or lock files, and no adb run.
        EXPECT_EQ(filesUnder(home.path()), QStringList{}) << c.arguments.join(' ').toStdString();
        EXPECT_TRUE(adb.calls().empty()) << c.arguments.join(' ').toStdString();
    }
}

TEST(AppProgramE2e, HangupQuitsAndStopsOnlyTheAdbServerItsRunsStarted) {
    for (const bool runningBefore : {false, true}) {
        QTemporaryDir home;
        FakeAdb adb;
        // A server that runs before the host: something answering where adb looks for it.
        QTcpServer server;
        quint16 port = closedPort();
        if (runningBefore) {
            ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
            port = server.serverPort();
        }
        Program program(home, adb, port);
        // Either spelling of the platform option.
        program.process.setArguments(runningBefore ? QStringList{"--platform=simulated"}
                                                   : QStringList{"--platform", "simulated"});
        program.process.setStandardErrorFile(program.log);
        program.process.start();
        ASSERT_TRUE(program.process.waitForStarted(5000));
        const auto ran = [&adb](const Arguments& arguments) {
            const auto calls = adb.calls();
            return std::ranges::find(calls, arguments) != calls.end();
        };
        ASSERT_TRUE(waitFor(program.process, [&] { return ran({"devices"}); }))
            << contentsOf(program.log);
        // Hang up once the host serves, as a user closing its terminal would.
        ASSERT_TRUE(waitFor(program.process, [&] {
            return contentsOf(program.log).find("serving tablets on TCP port") != std::string::npos;
        })) << contentsOf(program.log);

        signal(program.process, SIGHUP);
        ASSERT_TRUE(program.process.waitForFinished(30'000)) << contentsOf(program.log);
        EXPECT_EQ(program.process.exitStatus(), QProcess::NormalExit) << contentsOf(program.log);
        EXPECT_EQ(program.process.exitCode(), 0) << contentsOf(program.log);
        // Through the quit decision, as SIGTERM goes.
        EXPECT_NE(contentsOf(program.log).find("asked to quit (signal 1)"), std::string::npos)
            << contentsOf(program.log);
        EXPECT_NE(contentsOf(program.log).find("quitting"), std::string::npos)
            << contentsOf(program.log);
        EXPECT_EQ(ran({"kill-server"}), !runningBefore)
            << "running before: " << runningBefore << "\n"
            << contentsOf(program.log);
    }
}

} // namespace
