// A toolkit that cannot start its platform (the X server went away between the launch's look at
// it and the toolkit's connection, or no platform plugin fits), or whose X server goes away before
// the program can quit in order, ends the program with the reason and status 1, having let go of
// what it took: not in Qt's abort, nor in its exit from inside Xlib. Qt's own warnings still reach
// the earlier message handler, and a start on a server that answers goes on as before.

#include "tests/support/TestXServer.hpp"

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

using orvane::testing::TestXServer;

TEST(ToolkitStart, APlatformThatCannotStartOrLosesItsServerEndsWithTheReasonAndStatusOne) {
    struct Case {
        const char* name;
        // The DISPLAY; "live" for a running Xvfb.
        std::string display;
        const char* platform;
        // What the program does once started (ToolkitStartProgram.cpp); "then-…" after the test
        // has killed the server.
        std::string then;
        int status;
        // In the program's errors (status 1) or its output (status 0).
        std::string said;
    };
    const Case cases[] = {
        {"no server behind the name", ":4093", "xcb", "", 1,
         "the windows cannot connect to the X server :4093, which went away or stopped answering "
         "as the program started"},
        {"no such platform plugin", "", "no-such-platform", "", 1,
         "the windows cannot start: This application failed to start because no Qt platform "
         "plugin could be initialized"},
        {"a server that goes after the start, met by Xlib", "live", "xcb", "then-xlib", 1,
         "closed the windows' connection as the program started"},
        {"a server that goes while the toolkit starts, which crashes on it", "live", "xcb",
         "then-crash", 1,
         "which went away as the program started (the toolkit failed on the broken connection)"},
        {"a server that answers", "live", "xcb", "", 0, "started"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<TestXServer> server;
        std::string display = c.display;
        if (display == "live") {
            server = TestXServer::start(TestXServer::Kind::xvfb);
            if (!server) {
                GTEST_SKIP() << "no Xvfb: " << TestXServer::lastFailure();
            }
            display = server->displayName();
        }
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", QString::fromStdString(display));
        environment.insert("QT_QPA_PLATFORM", c.platform);
        // libxkbcommon-x11 hands strndup atom names that are not NUL-terminated within their
        // length; strict string checks read past them. That is the library's.
        const QString sanitizer = environment.value("ASAN_OPTIONS");
        environment.insert("ASAN_OPTIONS",
                           (sanitizer.isEmpty() ? "" : sanitizer + ":") + "strict_string_checks=0");
        program.setProcessEnvironment(environment);
        const bool killed = !c.then.empty();
        program.start(QStringLiteral(ORVANE_TOOLKIT_START_PROGRAM),
                      killed ? QStringList{QString::fromStdString(c.then)} : QStringList{});
        ASSERT_TRUE(program.waitForStarted(5000));
        QString out;
        if (killed) {
            QElapsedTimer starting;
            starting.start();
            while (!out.contains("started\n") && starting.elapsed() < 30'000 &&
                   program.state() == QProcess::Running) {
                program.waitForReadyRead(100);
                out += QString::fromUtf8(program.readAllStandardOutput());
            }
            ASSERT_TRUE(out.contains("started\n"))
                << out.toStdString() << program.readAllStandardError().toStdString();
            ASSERT_EQ(::kill(server->pid(), SIGKILL), 0);
        }
        ASSERT_TRUE(program.waitForFinished(30'000));
        out += QString::fromUtf8(program.readAllStandardOutput());
        const std::string output = out.toStdString();
        const std::string errors = program.readAllStandardError().toStdString();
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << output << errors;
        EXPECT_EQ(program.exitCode(), c.status) << output << errors;
        EXPECT_NE((c.status == 0 ? output : errors).find(c.said), std::string::npos)
            << output << errors;
        if (c.status != 0) {
            EXPECT_EQ(output.find("started") != std::string::npos, killed) << output;
            // A crash ends without it: only the system lets go there.
            EXPECT_EQ(output.find("ending") != std::string::npos, c.then != "then-crash") << output;
            // Qt's own account of the failure goes where its messages went before.
            if (c.then != "then-crash") {
                EXPECT_NE(output.find("earlier: "), std::string::npos) << output;
            }
            // Neither Xlib's own ending nor the sanitizers' account of one.
            EXPECT_EQ(errors.find("XIO:"), std::string::npos) << errors;
            EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
        }
    }
}

// A crash while the toolkit starts, its server still there, is no lost server's: it stays a
// crash (the sanitizers' account of it in their build).
TEST(ToolkitStart, ACrashWithTheServerStillThereStaysACrash) {
    const auto server = TestXServer::start(TestXServer::Kind::xvfb);
    if (!server) {
        GTEST_SKIP() << "no Xvfb: " << TestXServer::lastFailure();
    }
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", QString::fromStdString(server->displayName()));
    environment.insert("QT_QPA_PLATFORM", "xcb");
    const QString sanitizer = environment.value("ASAN_OPTIONS");
    environment.insert("ASAN_OPTIONS",
                       (sanitizer.isEmpty() ? "" : sanitizer + ":") + "strict_string_checks=0");
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(ORVANE_TOOLKIT_START_PROGRAM), {"crash"});
    ASSERT_TRUE(program.waitForFinished(30'000));
    const std::string output = program.readAllStandardOutput().toStdString();
    const std::string errors = program.readAllStandardError().toStdString();
    EXPECT_TRUE(program.exitStatus() == QProcess::CrashExit ||
                errors.find("SEGV") != std::string::npos)
        << output << errors;
    EXPECT_EQ(errors.find("went away"), std::string::npos) << errors;
    EXPECT_EQ(output.find("the crash returned"), std::string::npos) << output;
}

} // namespace
