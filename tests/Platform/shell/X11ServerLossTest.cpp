// Qt's X11 platform ends a program with status 1 as soon as it finds its X server gone, on one
// of two paths: its X event source, or an Xlib call. With an X11ServerLoss the program's quit
// runs first on either, on an event loop that keeps running (a window that repaints all the time
// included), and the process ends with status 0 once the quit has finished, or with 1 once the
// limit has passed; the earlier message handler still gets Qt's warning. A small program on a
// private Xvfb that the test kills, once with the event loop running freely (either path may
// come first) and once with each path made to come first.

#include "tests/support/QtTestSupport.hpp"
#include "tests/support/TestXServer.hpp"

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <csignal>
#include <gtest/gtest.h>
#include <string>

namespace {

using orvane::testing::TestXServer;

TEST(X11ServerLoss, TheQuitRunsOnTheEventLoopBeforeTheProcessEnds) {
    orvane::testsupport::testApplication();
    struct Case {
        const char* quit;
        const char* path;
        int status;
        bool limitPasses;
    };
    const Case cases[] = {
        {"finishes", "loop", 0, false},
        {"hangs", "loop", 1, true},
        {"finishes", "event-source", 0, false},
        {"finishes", "xlib", 0, false},
        {"hangs", "xlib", 1, true},
        {"finishes", "xlib-thread", 0, false},
    };
    // As the program's limit.
    constexpr int limitMillis = 1500;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.quit) + " " + c.path);
        const std::string path = c.path;
        const auto server = TestXServer::start(TestXServer::Kind::xvfb);
        if (!server) {
            GTEST_SKIP() << "no Xvfb: " << TestXServer::lastFailure();
        }
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", QString::fromStdString(server->displayName()));
        environment.insert("QT_QPA_PLATFORM", "xcb");
        // libxkbcommon-x11 hands strndup atom names that are not NUL-terminated within their
        // length; strict string checks read past them. That is the library's.
        const QString sanitizer = environment.value("ASAN_OPTIONS");
        environment.insert("ASAN_OPTIONS",
                           (sanitizer.isEmpty() ? "" : sanitizer + ":") + "strict_string_checks=0");
        program.setProcessEnvironment(environment);
        program.start(QStringLiteral(ORVANE_X11_SERVER_LOSS_PROGRAM), {c.quit, c.path});
        ASSERT_TRUE(program.waitForStarted(5000));
        QString out;
        QElapsedTimer starting;
        starting.start();
        while (!out.contains("ready\n") && starting.elapsed() < 30'000 &&
               program.state() == QProcess::Running) {
            program.waitForReadyRead(100);
            out += QString::fromUtf8(program.readAllStandardOutput());
        }
        ASSERT_TRUE(out.contains("ready\n"))
            << out.toStdString() << program.readAllStandardError().toStdString();

        QElapsedTimer sinceDeath;
        sinceDeath.start();
        ASSERT_EQ(::kill(server->pid(), SIGKILL), 0);
        ASSERT_TRUE(program.waitForFinished(20'000));
        out += QString::fromUtf8(program.readAllStandardOutput());
        const std::string errors = program.readAllStandardError().toStdString();
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << errors;
        EXPECT_EQ(program.exitCode(), c.status) << out.toStdString() << errors;
        const qsizetype warned = out.indexOf("earlier: The X11 connection broke");
        const qsizetype quit = out.indexOf("quit\n");
        const qsizetype ending = out.indexOf("ending\n");
        EXPECT_GE(quit, 0) << out.toStdString();
        EXPECT_GT(ending, quit) << out.toStdString();
        EXPECT_EQ(errors.find("did not finish") != std::string::npos, c.limitPasses) << errors;
        // Neither Qt's nor Xlib's own ending.
        EXPECT_EQ(errors.find("XIO:"), std::string::npos) << errors;
        if (path == "event-source") {
            EXPECT_GE(warned, 0) << out.toStdString();
            EXPECT_GT(quit, warned) << out.toStdString();
        }
        if (path != "loop") {
            const bool byXlib = path != "event-source";
            EXPECT_EQ(errors.find("connection (found by Xlib): quitting") != std::string::npos,
                      byXlib)
                << errors;
        }
        if (c.limitPasses) {
            EXPECT_GE(sinceDeath.elapsed(), limitMillis);
        }
    }
}

} // namespace
