// A toolkit that cannot start its platform (the X server went away between the launch's look at
// it and the toolkit's connection, or no platform plugin fits) ends the program with the reason
// and status 1, not in Qt's abort; Qt's own warnings still reach the earlier message handler, and
// a start on a server that answers goes on as before.

#include "tests/support/TestXServer.hpp"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

using orvane::testing::TestXServer;

TEST(ToolkitStart, APlatformThatCannotStartEndsWithTheReasonAndStatusOne) {
    const auto server = TestXServer::start(TestXServer::Kind::xvfb);
    struct Case {
        const char* name;
        // The DISPLAY; "live" for the running Xvfb.
        std::string display;
        const char* platform;
        int status;
        // In the program's errors (status 1) or its output (status 0).
        std::string said;
    };
    const Case cases[] = {
        {"no server behind the name", ":4093", "xcb", 1,
         "the windows cannot connect to the X server :4093, which went away or stopped answering "
         "as the program started"},
        {"no such platform plugin", "", "no-such-platform", 1,
         "the windows cannot start: This application failed to start because no Qt platform "
         "plugin could be initialized"},
        {"a server that answers", "live", "xcb", 0, "started"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string display = c.display;
        if (display == "live") {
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
        program.start(QStringLiteral(ORVANE_TOOLKIT_START_PROGRAM), {});
        ASSERT_TRUE(program.waitForStarted(5000));
        ASSERT_TRUE(program.waitForFinished(30'000));
        const std::string out = program.readAllStandardOutput().toStdString();
        const std::string errors = program.readAllStandardError().toStdString();
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << out << errors;
        EXPECT_EQ(program.exitCode(), c.status) << out << errors;
        EXPECT_NE((c.status == 0 ? out : errors).find(c.said), std::string::npos)
            << out << errors;
        if (c.status != 0) {
            EXPECT_EQ(out.find("started"), std::string::npos) << out;
            // Qt's own account of the failure goes where its messages went before.
            EXPECT_NE(out.find("earlier: "), std::string::npos) << out;
        }
    }
}

} // namespace
