// The program as a user starts it, without a screen: `--help` and a line it cannot run end it
// before it writes a file or runs adb (the platform option is the host's in Qt's spellings too);
// closing its terminal (SIGHUP) quits as the tray's Quit does, unless it was started with hangups
// ignored (nohup), and the adb server that its own adb runs started goes with it, while one that
// was running before stays. adb is the fake of the link tests, on PATH. Whose files it trusts: a
// data folder that others can change is neither read nor served from, and the program says so
// and ends. Its lock, in the home: one left by a host that has gone holds nobody back, one that
// others could have opened is made again, a lock folder that others could change leaves the
// program serving nothing, and a second launch hands over to the running host whatever its data
// and runtime folders, through the session bus or the
// socket.

#include "Platform/system/PrivateFolder.hpp"
#include "tests/Orvane/link/FakeAdb.hpp"
#include "tests/e2e/HostProgram.hpp"
#include "tests/e2e/ProcessEvents.hpp"
#include "tests/support/KeptEncoderFigures.hpp"
#include "tests/support/PrivateBus.hpp"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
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

    // Changes a variable of the program's environment; an empty value removes it.
    void set(const QString& name, const QString& value) {
        QProcessEnvironment variables = process.processEnvironment();
        if (value.isEmpty()) {
            variables.remove(name);
        } else {
            variables.insert(name, value);
        }
        process.setProcessEnvironment(variables);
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

// Started under nohup, with hangups ignored: closing the terminal leaves the host serving, and
// it still quits on SIGTERM.
TEST(AppProgramE2e, AHangupIgnoredAtTheStartStaysIgnored) {
    QTemporaryDir home;
    FakeAdb adb;
    Program program(home, adb, closedPort());
    program.process.setArguments({"--platform=simulated"});
    program.process.setStandardErrorFile(program.log);
    program.process.setChildProcessModifier([] {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGHUP, &ignore, nullptr);
    });
    program.process.start();
    ASSERT_TRUE(program.process.waitForStarted(5000));
    const std::string serving = "serving tablets on TCP port ";
    ASSERT_TRUE(waitFor(program.process, [&] {
        return contentsOf(program.log).find(serving) != std::string::npos;
    })) << contentsOf(program.log);

    signal(program.process, SIGHUP);
    EXPECT_FALSE(program.process.waitForFinished(1000)) << contentsOf(program.log);
    const std::string log = contentsOf(program.log);
    EXPECT_EQ(log.find("asked to quit"), std::string::npos) << log;
    const int port = std::stoi(log.substr(log.find(serving) + serving.size()));
    QTcpSocket tablet;
    tablet.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    EXPECT_TRUE(tablet.waitForConnected(10'000)) << tablet.errorString().toStdString();

    signal(program.process, SIGTERM);
    ASSERT_TRUE(program.process.waitForFinished(30'000)) << contentsOf(program.log);
    EXPECT_EQ(program.process.exitStatus(), QProcess::NormalExit) << contentsOf(program.log);
    EXPECT_EQ(program.process.exitCode(), 0) << contentsOf(program.log);
    EXPECT_NE(contentsOf(program.log).find("asked to quit (signal 15)"), std::string::npos)
        << contentsOf(program.log);
    EXPECT_EQ(contentsOf(program.log).find("asked to quit (signal 1)"), std::string::npos)
        << contentsOf(program.log);
}

// A second launch of the user with another home finds no lock and no bus to hand over to, and
// the ports are the first host's: it cannot serve, says why and ends with status 1, rather than
// stay as a host that serves nothing; the first serves on.
TEST(AppProgramE2e, ALaunchThatCannotServeSaysWhyAndEnds) {
    QTemporaryDir firstHome;
    QTemporaryDir secondHome;
    FakeAdb adb;
    Program first(firstHome, adb, closedPort());
    first.process.setArguments({"--platform=simulated"});
    first.process.setStandardErrorFile(first.log);
    first.process.start();
    ASSERT_TRUE(first.process.waitForStarted(5000));
    ASSERT_TRUE(waitFor(first.process, [&] {
        return contentsOf(first.log).find("serving tablets on TCP port") != std::string::npos;
    })) << contentsOf(first.log);

    Program second(secondHome, adb, closedPort());
    second.process.setArguments({"--platform=simulated"});
    second.process.setStandardErrorFile(second.log);
    second.process.start();
    ASSERT_TRUE(second.process.waitForStarted(5000));
    const bool ended = second.process.waitForFinished(60'000);
    if (!ended) {
        second.process.kill();
        second.process.waitForFinished(5000);
    }
    const std::string log = contentsOf(second.log);
    ASSERT_TRUE(ended) << log;
    EXPECT_EQ(second.process.exitStatus(), QProcess::NormalExit) << log;
    EXPECT_EQ(second.process.exitCode(), 1) << log;
    EXPECT_NE(log.find("no tablet can be served: "), std::string::npos) << log;
    EXPECT_EQ(log.find("serving tablets on"), std::string::npos) << log;

    ASSERT_EQ(first.process.state(), QProcess::Running) << contentsOf(first.log);
    signal(first.process, SIGTERM);
    ASSERT_TRUE(first.process.waitForFinished(30'000)) << contentsOf(first.log);
    EXPECT_EQ(first.process.exitCode(), 0) << contentsOf(first.log);
}

// The reference tablet's certificate, as its program makes it in `certificates` the first time.
std::vector<int> tabletCertificate(const QString& certificates) {
    QProcess tablet;
    tablet.setProgram(QStringLiteral(ORVANE_TABLET_PATH));
    tablet.setArguments(
        {"--port", QString::number(closedPort()), "--cert-dir", certificates, "--duration", "1"});
    tablet.start();
    tablet.waitForFinished(20'000);
    QFile pem(QDir(certificates).filePath("tablet-cert.pem"));
    if (!pem.open(QIODevice::ReadOnly)) {
        return {};
    }
    QByteArray base64;
    for (const QByteArray& line : pem.readAll().split('\n')) {
        if (!line.startsWith("-----")) {
            base64 += line.trimmed();
        }
    }
    const QByteArray der = QByteArray::fromBase64(base64);
    std::vector<int> bytes;
    for (const char byte : der) {
        bytes.push_back(static_cast<unsigned char>(byte));
    }
    return bytes;
}

void writeFile(const QString& path, const std::string& text) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(text.data(), static_cast<qint64>(text.size()));
}

// Another local user got to the data folder first: in a folder open to all with the sticky bit
// (as /tmp) they made Orvane/, or the folder is theirs, or it is the user's but anyone may write
// in it. Their trusted-devices.json there names their own tablet. The program reads nothing there
// and writes nothing; without a screen it says why, with the folder's path, and ends with status
// 1, and their tablet gets no picture. Cases with another user's folders need root to give them
// away (as CI runs).
TEST(AppProgramE2e, ADataFolderThatOthersCanChangeIsNotServedFrom) {
    const bool root = ::getuid() == 0;
    constexpr uid_t stranger = 65534;
    enum class Shared { sticky, theirs, openToAll };
    struct Case {
        const char* name;
        Shared shared;
        const char* reason;
    };
    const Case cases[] = {
        {"their Orvane/ in a folder open to all with the sticky bit", Shared::sticky,
         "belongs to another user"},
        {"a folder of theirs", Shared::theirs, "belongs to another user"},
        {"the user's folder that anyone may write in", Shared::openToAll,
         "can be changed by other users"},
    };
    bool skipped = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.shared != Shared::openToAll && !root) {
            skipped = true;
            continue;
        }
        QTemporaryDir home;
        FakeAdb adb;
        const QString certificates = home.filePath("stranger-certificates");
        const std::vector<int> certificate = tabletCertificate(certificates);
        ASSERT_FALSE(certificate.empty());

        // What the stranger leaves: their tablet paired, and a measurement so that a host that
        // took it would serve at once.
        const QString shared = home.filePath("shared");
        const QString folder = shared + "/Orvane";
        const nlohmann::json devices = nlohmann::json::array({{{"id", "stranger-tablet"},
                                                               {"name", "Stranger"},
                                                               {"pairedAt", 790000000.0},
                                                               {"certDer", certificate}}});
        writeFile(folder + "/trusted-devices.json", devices.dump());
        keepEncoderFigures(shared.toStdString());
        const std::string planted = contentsOf(folder + "/trusted-devices.json");
        switch (c.shared) {
        case Shared::sticky:
            ASSERT_EQ(::chmod(shared.toUtf8().constData(), 01777), 0);
            for (const QString& path : QStringList{folder, folder + "/trusted-devices.json",
                                                   folder + "/encoder-measurement.json"}) {
                ASSERT_EQ(::chown(path.toUtf8().constData(), stranger, stranger), 0);
            }
            break;
        case Shared::theirs:
            for (const QString& path : QStringList{shared, folder}) {
                ASSERT_EQ(::chown(path.toUtf8().constData(), stranger, stranger), 0);
            }
            break;
        case Shared::openToAll:
            ASSERT_EQ(::chmod(shared.toUtf8().constData(), 0777), 0);
            break;
        }
        // The user has run the host before: the paired tablets are not reset at this start.
        writeFile(home.filePath("XDG_CONFIG_HOME/Orvane/defaults.json"),
                  R"({"s43.trustResetForHostIdentity": true})");

        Program program(home, adb, closedPort());
        program.set("XDG_DATA_HOME", shared);
        program.process.setArguments({"--platform=simulated"});
        program.process.setStandardErrorFile(program.log);
        program.process.start();
        ASSERT_TRUE(program.process.waitForStarted(5000));
        // A host that took the folder serves; this one ends first.
        waitFor(program.process, [&] {
            return contentsOf(program.log).find("serving tablets on TCP port") != std::string::npos;
        });
        QProcess tablet;
        tablet.setProgram(QStringLiteral(ORVANE_TABLET_PATH));
        tablet.setArguments({"--cert-dir", certificates, "--device-id", "stranger-tablet",
                             "--device-name", "Stranger", "--frames", "3", "--duration", "20"});
        tablet.setStandardOutputFile(home.filePath("tablet.out"));
        tablet.start();
        ASSERT_TRUE(tablet.waitForFinished(40'000));
        EXPECT_EQ(eventsIn(home.filePath("tablet.out"), "videoFrame").size(), 0U)
            << contentsOf(home.filePath("tablet.out")) << contentsOf(program.log);

        const bool ended = program.process.state() == QProcess::NotRunning ||
                           program.process.waitForFinished(20'000);
        if (!ended) {
            program.process.kill();
            program.process.waitForFinished(5000);
        }
        const std::string log = contentsOf(program.log);
        EXPECT_TRUE(ended) << log;
        EXPECT_EQ(program.process.exitCode(), 1) << log;
        EXPECT_NE(log.find(folder.toStdString()), std::string::npos) << log;
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        EXPECT_EQ(log.find("serving tablets"), std::string::npos) << log;
        // Nothing of the user's was written there, and the stranger's list is as they left it.
        EXPECT_EQ(contentsOf(folder + "/trusted-devices.json"), planted);
        EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  (QStringList{"encoder-measurement.json", "trusted-devices.json"}));
    }
    if (skipped) {
        GTEST_SKIP() << "another user's folders need root to be made; only the user's own open "
                        "folder was tried";
    }
}

// Whether the program's log says it serves.
bool serves(const Program& program) {
    return contentsOf(program.log).find("serving tablets on TCP port") != std::string::npos;
}

// The data folder is judged where the system finds it. A ~/.local that its group may change,
// where that group holds only the user (a user private group with umask 002), is the user's
// own: the program serves from ~/.local/share/Orvane. A "..", after a link into a folder that
// anyone may write in, leads into that folder, whatever the text before it says: the program
// serves nothing and ends with status 1, naming it.
TEST(AppProgramE2e, TheDataFolderIsJudgedWhereTheSystemFindsIt) {
    struct Case {
        const char* name;
        bool privateGroup;
        bool served;
    };
    const Case cases[] = {
        {"a ~/.local its private group may change", true, true},
        {"a \"..\" after a link into a folder anyone may write in", false, false},
    };
    bool skipped = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.privateGroup && !orvane::platform::groupHoldsOnlyUser(::getgid(), ::getuid())) {
            skipped = true;
            continue;
        }
        QTemporaryDir home;
        FakeAdb adb;
        Program program(home, adb, closedPort());
        const QString open = home.filePath("open");
        if (c.privateGroup) {
            const QString local = home.filePath(".local");
            ASSERT_TRUE(QDir().mkpath(local));
            ASSERT_EQ(::chown(local.toUtf8().constData(), ::getuid(), ::getgid()), 0);
            ASSERT_EQ(::chmod(local.toUtf8().constData(), 0775), 0);
            program.set("XDG_DATA_HOME", "");
        } else {
            ASSERT_TRUE(QDir().mkpath(open + "/inner"));
            ASSERT_TRUE(QDir().mkpath(open + "/share"));
            ASSERT_EQ(::chmod(open.toUtf8().constData(), 0777), 0);
            ASSERT_TRUE(QDir().mkpath(home.filePath("share")));
            ASSERT_TRUE(QFile::link(open + "/inner", home.filePath("link")));
            program.set("XDG_DATA_HOME", home.filePath("link/../share"));
        }
        program.process.setArguments({"--platform=simulated"});
        program.process.setStandardErrorFile(program.log);
        program.process.start();
        ASSERT_TRUE(program.process.waitForStarted(5000));
        if (c.served) {
            ASSERT_TRUE(waitFor(
                program.process, [&] { return serves(program); }, hostStartMillis))
                << contentsOf(program.log);
            struct stat info {};
            ASSERT_EQ(::stat(home.filePath(".local/share/Orvane").toUtf8().constData(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0700U);
            signal(program.process, SIGTERM);
        }
        const bool ended = program.process.waitForFinished(30'000);
        if (!ended) {
            program.process.kill();
            program.process.waitForFinished(5000);
        }
        const std::string log = contentsOf(program.log);
        EXPECT_TRUE(ended) << log;
        EXPECT_EQ(program.process.exitCode(), c.served ? 0 : 1) << log;
        if (!c.served) {
            EXPECT_NE(log.find("leads through " + open.toStdString() +
                               ", which can be changed by other users"),
                      std::string::npos)
                << log;
            EXPECT_FALSE(serves(program)) << log;
            EXPECT_EQ(QDir(open + "/share").entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                      QStringList{});
            EXPECT_FALSE(QFileInfo::exists(home.filePath("share/Orvane")));
        }
    }
    if (skipped) {
        GTEST_SKIP() << "this user's primary group holds others too; its case was not run";
    }
}

// The lock lives in the home, under a name of this machine: a lock that a host left behind when
// it was killed (or that another machine's host wrote under a shared home) holds the next launch
// back no longer, and one that others could have opened, held by a process of theirs, is made
// again before it is locked. Each launch serves and quits with status 0, its lock let go.
TEST(AppProgramE2e, ALockLeftBehindOrOpenToOthersIsTakenOver) {
    QTemporaryDir home;
    FakeAdb adb;
    const QString folder = home.filePath(".local/state/Orvane");
    // A first launch makes the lock, and is killed with it in place.
    QString lock;
    {
        Program program(home, adb, closedPort());
        program.process.setArguments({"--platform=simulated"});
        program.process.setStandardErrorFile(program.log);
        program.process.start();
        ASSERT_TRUE(program.process.waitForStarted(5000));
        ASSERT_TRUE(waitFor(
            program.process, [&] { return serves(program); }, hostStartMillis))
            << contentsOf(program.log);
        const QStringList locks = QDir(folder).entryList({"host-*.lock"}, QDir::Files);
        ASSERT_EQ(locks.size(), 1) << locks.join(' ').toStdString();
        lock = QDir(folder).filePath(locks.front());
        program.process.kill();
        ASSERT_TRUE(program.process.waitForFinished(30'000));
    }
    const QByteArray lockPath = lock.toUtf8();
    struct Step {
        const char* name;
        // Plants the lock; a descriptor to close once the step is over, or -1.
        std::function<int()> plant;
        const char* logged;
    };
    const Step steps[] = {
        {"left by a killed host, as another machine's host wrote it",
         [&] {
             writeFile(lock, "4242 another-machine\n");
             EXPECT_EQ(::chmod(lockPath.constData(), 0600), 0);
             return -1;
         },
         "took over the host's lock"},
        {"open to others, and held by a process of theirs",
         [&] {
             writeFile(lock, "1 theirs\n");
             EXPECT_EQ(::chmod(lockPath.constData(), 0644), 0);
             const int theirs = ::open(lockPath.constData(), O_RDONLY | O_CLOEXEC);
             EXPECT_EQ(::flock(theirs, LOCK_EX | LOCK_NB), 0);
             return theirs;
         },
         "is made again"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const int theirs = step.plant();
        Program program(home, adb, closedPort());
        program.log = home.filePath("again.log");
        program.process.setArguments({"--platform=simulated"});
        program.process.setStandardErrorFile(program.log);
        program.process.start();
        ASSERT_TRUE(program.process.waitForStarted(5000));
        ASSERT_TRUE(waitFor(
            program.process, [&] { return serves(program); }, hostStartMillis))
            << contentsOf(program.log);
        const std::string log = contentsOf(program.log);
        EXPECT_EQ(log.find("does not answer"), std::string::npos) << log;
        EXPECT_NE(log.find(step.logged), std::string::npos) << log;
        struct stat info {};
        ASSERT_EQ(::lstat(lockPath.constData(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0600U);
        ASSERT_EQ(program.process.state(), QProcess::Running);
        signal(program.process, SIGTERM);
        ASSERT_TRUE(program.process.waitForFinished(30'000)) << contentsOf(program.log);
        EXPECT_EQ(program.process.exitCode(), 0) << contentsOf(program.log);
        EXPECT_FALSE(QFile::exists(lock));
        if (theirs >= 0) {
            ::close(theirs);
        }
    }
}

// The lock's folder is another user's (made first by them), or the home's state folder is open to
// all: the launch cannot take the lock, so another host may be serving. Without a screen it says
// why on the terminal, with the folder's path, serves nothing and ends with status 1.
TEST(AppProgramE2e, ALockFolderOthersCouldChangeServesNothing) {
    const bool root = ::getuid() == 0;
    constexpr uid_t stranger = 65534;
    struct Case {
        const char* name;
        bool theirs;
        const char* reason;
    };
    const Case cases[] = {
        {"their folder where the lock goes", true, "belongs to another user"},
        {"a state folder anyone may write in", false, "can be changed by other users"},
    };
    bool skipped = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.theirs && !root) {
            skipped = true;
            continue;
        }
        QTemporaryDir home;
        FakeAdb adb;
        const QString state = home.filePath(".local/state");
        const QString folder = state + "/Orvane";
        ASSERT_TRUE(QDir().mkpath(folder));
        if (c.theirs) {
            ASSERT_EQ(::chown(folder.toUtf8().constData(), stranger, stranger), 0);
            ASSERT_EQ(::chmod(folder.toUtf8().constData(), 0755), 0);
        } else {
            ASSERT_EQ(::chmod(state.toUtf8().constData(), 0777), 0);
        }
        Program program(home, adb, closedPort());
        program.process.setArguments({"--platform=simulated"});
        program.process.setStandardErrorFile(program.log);
        program.process.start();
        ASSERT_TRUE(program.process.waitForStarted(5000));
        const bool ended = program.process.waitForFinished(30'000);
        if (!ended) {
            program.process.kill();
            program.process.waitForFinished(5000);
        }
        const std::string log = contentsOf(program.log);
        EXPECT_TRUE(ended) << log;
        EXPECT_EQ(program.process.exitCode(), 1) << log;
        EXPECT_NE(log.find("Orvane can’t take the lock that keeps it from running twice for you, "
                           "so it serves no tablet from here: " +
                           folder.toStdString()),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        EXPECT_EQ(log.find("serving tablets"), std::string::npos) << log;
        EXPECT_TRUE(adb.calls().empty());
        EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  QStringList{});
    }
    if (skipped) {
        GTEST_SKIP() << "another user's folder needs root to be made; only the open state folder "
                        "was tried";
    }
}

// A second launch while the host runs hands over and ends with status 0, and the running host
// opens its window: without a session bus through the socket beside the lock, also when the data
// folder's path is too long for a socket's; on a session bus through the bus, whatever data and
// runtime folders either launch has.
TEST(AppProgramE2e, ASecondLaunchHandsOverWhateverItsDataFolder) {
    struct Case {
        const char* name;
        bool bus;
        // The second launch's data folder and runtime folder (none: it has none), in the home;
        // the first's data folder is the long one.
        const char* secondData;
        const char* secondRuntime;
        // Both launches' home is one too long for the socket's path.
        bool longHome = false;
    };
    const QString longName(90, 'd');
    const Case cases[] = {
        {"no bus; a data folder too long for a socket's path", false, nullptr, "run"},
        {"no bus; the second without a runtime folder, as su, ssh or cron start it", false, nullptr,
         nullptr},
        {"no bus; a home too long for the socket's path", false, nullptr, "run", true},
        {"one bus; other data and runtime folders", true, "other-data", "other-run"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir home;
        FakeAdb adb;
        std::optional<PrivateBus> bus;
        if (c.bus) {
            bus.emplace();
            ASSERT_TRUE(bus->isRunning());
        }
        const QString data = home.filePath(longName);
        const QString longHome = home.filePath(QString(100, 'h'));
        if (c.longHome) {
            ASSERT_TRUE(QDir().mkpath(longHome));
        }
        Program first(home, adb, closedPort());
        first.set("XDG_DATA_HOME", data);
        if (c.longHome) {
            first.set("HOME", longHome);
        }
        if (bus) {
            first.set("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(bus->address()));
        }
        first.process.setArguments({"--platform=simulated"});
        first.process.setStandardErrorFile(first.log);
        first.process.start();
        ASSERT_TRUE(first.process.waitForStarted(5000));
        ASSERT_TRUE(waitFor(
            first.process,
            [&] {
                return contentsOf(first.log).find("serving tablets on TCP port") !=
                       std::string::npos;
            },
            hostStartMillis))
            << contentsOf(first.log);

        Program second(home, adb, closedPort());
        second.log = home.filePath("second.log");
        second.set("XDG_DATA_HOME", c.secondData ? home.filePath(c.secondData) : data);
        if (c.longHome) {
            second.set("HOME", longHome);
        }
        if (c.secondRuntime) {
            QDir(home.path()).mkpath(c.secondRuntime);
            QFile::setPermissions(home.filePath(c.secondRuntime), QFileDevice::ReadOwner |
                                                                      QFileDevice::WriteOwner |
                                                                      QFileDevice::ExeOwner);
            second.set("XDG_RUNTIME_DIR", home.filePath(c.secondRuntime));
        } else {
            second.set("XDG_RUNTIME_DIR", "");
        }
        if (bus) {
            second.set("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(bus->address()));
        }
        second.process.setArguments({"--platform=simulated"});
        second.process.setStandardErrorFile(second.log);
        second.process.start();
        ASSERT_TRUE(second.process.waitForStarted(5000));
        const bool ended = second.process.state() == QProcess::NotRunning ||
                           second.process.waitForFinished(30'000);
        if (!ended) {
            second.process.kill();
            second.process.waitForFinished(5000);
        }
        EXPECT_TRUE(ended) << contentsOf(second.log);
        EXPECT_EQ(second.process.exitCode(), 0) << contentsOf(second.log);
        EXPECT_TRUE(waitFor(first.process, [&] {
            return contentsOf(first.log).find("opened again") != std::string::npos;
        })) << contentsOf(first.log);

        ASSERT_EQ(first.process.state(), QProcess::Running) << contentsOf(first.log);
        signal(first.process, SIGTERM);
        ASSERT_TRUE(first.process.waitForFinished(30'000)) << contentsOf(first.log);
        EXPECT_EQ(first.process.exitCode(), 0) << contentsOf(first.log);
    }
}

} // namespace
