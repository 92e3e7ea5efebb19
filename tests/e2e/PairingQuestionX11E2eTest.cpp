// The pairing question on a real desktop, with openbox and without a window manager: a stranger's
// question comes up while the user types in another window ("ls -la" and Return, words and
// spaces, faster than eight keys a second, and Return held across its appearance). The typing
// stays in that window and answers nothing; afterwards a click on Allow pairs, and so does Return
// once the user has focused the question and let a second go by. The question is asked by a program
// of its own (orvane-e2e-question) through the application shell; the keys and the pointer are the
// X server's, from xdotool. Every wait is for an event; the only times are the user's pauses.

#include "tests/Platform/x11/WindowManager.hpp"
#include "tests/Platform/x11/XClient.hpp"
#include "tests/e2e/ProcessEvents.hpp"
#include "tests/support/QtTestSupport.hpp"
#include "tests/support/TestXServer.hpp"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <xcb/xcb.h>

namespace {

using orvane::testing::TestXServer;
using orvane::testing::WindowManager;
using orvane::testing::XClient;
using namespace orvane::testsupport;

QString runOn(const QString& display, const QString& program, const QStringList& arguments) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", display);
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    process.waitForFinished(30'000);
    return QString::fromUtf8(process.readAllStandardOutput());
}

xcb_window_t inputFocus(XClient& x) {
    orvane::platform::XcbReply<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(x.c(), xcb_get_input_focus(x.c()), nullptr));
    return reply ? reply->focus : XCB_NONE;
}

// The window the user types in, as large as the screen, as a terminal kept maximised is: it
// counts the key presses it gets.
class Terminal {
public:
    explicit Terminal(XClient& x)
        : x_(x)
        , window_(xcb_generate_id(x.c())) {
        const xcb_screen_t* screen = x.connection().screen();
        const std::uint32_t values[] = {screen->white_pixel,
                                        XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE};
        xcb_create_window(x.c(), XCB_COPY_FROM_PARENT, window_, x.root(), 0, 0,
                          screen->width_in_pixels, screen->height_in_pixels, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        const char name[] = "Terminal";
        xcb_change_property(x.c(), XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME,
                            XCB_ATOM_STRING, 8, sizeof name - 1, name);
        xcb_map_window(x.c(), window_);
        x.sync();
    }

    xcb_window_t id() const { return window_; }

    int keyPresses() {
        while (xcb_generic_event_t* event = xcb_poll_for_event(x_.c())) {
            if ((event->response_type & 0x7F) == XCB_KEY_PRESS) {
                ++presses_;
            }
            std::free(event);
        }
        return presses_;
    }

private:
    XClient& x_;
    xcb_window_t window_;
    int presses_ = 0;
};

class PairingQuestionX11E2e : public ::testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() { server = TestXServer::start(TestXServer::Kind::xorgDummy); }
    static void TearDownTestSuite() { server.reset(); }

    void SetUp() override {
        if (!server) {
            GTEST_SKIP() << "no Xorg with the dummy driver: " << TestXServer::lastFailure();
        }
        testApplication();
        ASSERT_TRUE(home.isValid());
        display = QString::fromStdString(server->displayName());
        if (withWindowManager()) {
            manager = WindowManager::start(server->displayName());
            if (!manager) {
                GTEST_SKIP() << "no openbox";
            }
        }
    }

    void TearDown() override {
        if (question.state() != QProcess::NotRunning) {
            question.closeWriteChannel();
            if (!question.waitForFinished(10'000)) {
                question.kill();
                question.waitForFinished(5'000);
            }
        }
        manager.reset();
    }

    bool withWindowManager() const { return GetParam(); }

    void xdotool(const QStringList& arguments) { runOn(display, "xdotool", arguments); }

    // Gives the keyboard to `window` as the user would: through the window manager where one
    // runs, directly otherwise; returns once the server has it there.
    void focus(XClient& x, xcb_window_t window) {
        const QString id = QString::number(window);
        xdotool({withWindowManager() ? "windowactivate" : "windowfocus", "--sync", id});
        ASSERT_TRUE(waitUntil([&] { return inputFocus(x) == window; }, 30'000));
    }

    // Types like a user at a terminal, faster than eight keys a second; the number of keys typed.
    int typeCommand() {
        xdotool({"type", "--delay", "125", "ls -la"});
        xdotool({"key", "Return"});
        return 7;
    }
    int typeWords() {
        const QString words = QStringLiteral("only words and spaces ");
        xdotool({"type", "--delay", "125", words});
        return static_cast<int>(words.size());
    }

    void startQuestion() {
        out = home.filePath("question.out");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // libxkbcommon-x11 hands strndup atom names that are not NUL-terminated within their
        // length; strict string checks read past them. That is the library's.
        const QString sanitizer = qEnvironmentVariable("ASAN_OPTIONS");
        environment.insert("ASAN_OPTIONS",
                           (sanitizer.isEmpty() ? "" : sanitizer + ":") + "strict_string_checks=0");
        environment.insert("DISPLAY", display);
        environment.insert("QT_QPA_PLATFORM", "xcb");
        environment.insert("QT_SCALE_FACTOR", "1");
        QDir(home.path()).mkpath("run");
        QFile::setPermissions(home.filePath("run"), QFileDevice::ReadOwner |
                                                        QFileDevice::WriteOwner |
                                                        QFileDevice::ExeOwner);
        environment.insert("XDG_RUNTIME_DIR", home.filePath("run"));
        question.setProcessEnvironment(environment);
        question.setProgram(QStringLiteral(ORVANE_E2E_QUESTION_PATH));
        question.setStandardOutputFile(out);
        question.setStandardErrorFile(home.filePath("question.log"));
        question.start();
        ASSERT_TRUE(question.waitForStarted(10'000));
        ASSERT_TRUE(waitFor(question, [&] { return !eventsIn(out, "ready").empty(); })) << log();
    }

    std::string log() const { return contentsOf(out) + contentsOf(home.filePath("question.log")); }

    static std::unique_ptr<TestXServer> server;
    QTemporaryDir home;
    QString display;
    std::unique_ptr<WindowManager> manager;
    QProcess question;
    QString out;
};

std::unique_ptr<TestXServer> PairingQuestionX11E2e::server;

TEST_P(PairingQuestionX11E2e, TypingInAnotherWindowAnswersNothingAndADeliberateAnswerPairs) {
    XClient x(server->displayName());
    Terminal terminal(x);
    startQuestion();
    if (HasFatalFailure()) {
        return;
    }

    enum class Answer { clickOnAllow, focusAndReturn };
    int asked = 0;
    for (const Answer way : {Answer::clickOnAllow, Answer::focusAndReturn}) {
        SCOPED_TRACE(way == Answer::clickOnAllow ? "a click on Allow" : "focus and Return");
        focus(x, terminal.id());
        if (HasFatalFailure()) {
            return;
        }
        const int pressesBefore = terminal.keyPresses();
        int typed = typeCommand();

        // Return is held as the stranger's question comes up, and for longer than its second.
        xdotool({"keydown", "Return"});
        ++typed;
        question.write("ask Stranger\n");
        ASSERT_TRUE(question.waitForBytesWritten(10'000));
        ++asked;
        ASSERT_TRUE(waitFor(question, [&] {
            return eventsIn(out, "painted").size() == static_cast<std::size_t>(asked);
        })) << log();
        QThread::msleep(1500);
        xdotool({"keyup", "Return"});
        typed += typeCommand();
        typed += typeWords();
        typed += typeCommand();

        // Nothing answered it: every key went to the terminal, which kept the keyboard.
        const auto answered = [&] {
            return eventsIn(out, "answer").size() == static_cast<std::size_t>(asked);
        };
        EXPECT_FALSE(answered()) << log();
        EXPECT_EQ(inputFocus(x), terminal.id());
        EXPECT_GE(terminal.keyPresses() - pressesBefore, typed);
        if (answered()) {
            return;
        }

        const nlohmann::json painted = eventsIn(out, "painted").back();
        const auto window = painted["window"].get<xcb_window_t>();
        if (way == Answer::clickOnAllow) {
            // Where the window manager put it: the default button's middle on the screen.
            const QString info = runOn(display, "xwininfo", {"-id", QString::number(window)});
            const auto number = [&info](const char* label) {
                const QRegularExpression pattern(QString(label) + ":\\s+(-?\\d+)");
                return pattern.match(info).captured(1).toInt();
            };
            const int atX = number("Absolute upper-left X") + painted["defaultX"].get<int>();
            const int atY = number("Absolute upper-left Y") + painted["defaultY"].get<int>();
            xdotool(
                {"mousemove", "--sync", QString::number(atX), QString::number(atY), "click", "1"});
        } else {
            // The user brings the question forward, and presses Return after a moment.
            const std::size_t activeBefore = eventsIn(out, "active").size();
            focus(x, window);
            if (HasFatalFailure()) {
                return;
            }
            ASSERT_TRUE(waitFor(question, [&] {
                return eventsIn(out, "active").size() > activeBefore;
            })) << log();
            QThread::msleep(1500);
            xdotool({"key", "Return"});
        }
        ASSERT_TRUE(waitFor(question, answered)) << log();
        EXPECT_EQ(eventsIn(out, "answer").back()["decision"], "allow");
    }
}

INSTANTIATE_TEST_SUITE_P(Desktops, PairingQuestionX11E2e, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Openbox")
                                               : std::string("NoWindowManager");
                         });

} // namespace
