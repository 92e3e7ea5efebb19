// The pairing question on a real desktop, in the three ways the keyboard finds a window: without a
// window manager (the server's PointerRoot, the keyboard goes to the window under the pointer),
// with openbox focusing on a click, and with openbox focusing what the pointer enters. The user
// types at a terminal as large as the screen, "ls -la" and Return, in bursts with pauses of 1.5,
// 3 and 5 seconds, the pointer resting where the question comes up, and Return held across its
// appearance. Wherever the keys go, the terminal or the question, they answer nothing; afterwards
// a click on Allow pairs, and for the next stranger so does Alt+A from the keyboard alone, with
// the question focused as the focus model does it. The question is asked by a program of its own
// (orvane-e2e-question) through the application shell; the keys and the pointer are the X
// server's, from xdotool. Every wait is for an event; the only times are the user's pauses.

#include "tests/Platform/x11/WindowManager.hpp"
#include "tests/Platform/x11/XClient.hpp"
#include "tests/e2e/ProcessEvents.hpp"
#include "tests/support/QtTestSupport.hpp"
#include "tests/support/TestXServer.hpp"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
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

enum class FocusModel { pointerRoot, clickToFocus, followMouse };

class PairingQuestionX11E2e : public ::testing::TestWithParam<FocusModel> {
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
        if (model() != FocusModel::pointerRoot) {
            // The system's own configuration, with the focus following the mouse or not.
            QString rc = QString::fromStdString(contentsOf("/etc/xdg/openbox/rc.xml"));
            if (rc.isEmpty()) {
                GTEST_SKIP() << "no openbox configuration";
            }
            if (model() == FocusModel::followMouse) {
                // Also to a window that comes up under a pointer at rest.
                ASSERT_TRUE(rc.contains("<followMouse>no</followMouse>"));
                ASSERT_TRUE(rc.contains("<underMouse>no</underMouse>"));
                rc.replace("<followMouse>no</followMouse>", "<followMouse>yes</followMouse>");
                rc.replace("<underMouse>no</underMouse>", "<underMouse>yes</underMouse>");
            }
            QFile file(home.filePath("rc.xml"));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(rc.toUtf8());
            file.close();
            manager = WindowManager::start(server->displayName(),
                                           home.filePath("rc.xml").toStdString());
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

    FocusModel model() const { return GetParam(); }

    void xdotool(const QStringList& arguments) { runOn(display, "xdotool", arguments); }

    void pointAt(int atX, int atY) {
        xdotool({"mousemove", "--sync", QString::number(atX), QString::number(atY)});
    }

    // Gives the keyboard to `window` as the user would: through the window manager where one
    // runs, directly otherwise; returns once the server has it there.
    void focus(XClient& x, xcb_window_t window) {
        const QString id = QString::number(window);
        xdotool({model() == FocusModel::pointerRoot ? "windowfocus" : "windowactivate", "--sync",
                 id});
        ASSERT_TRUE(waitUntil([&] { return inputFocus(x) == window; }, 30'000));
    }

    // The keyboard goes to the terminal the way the focus model has it, the pointer resting on
    // the middle of the screen over it.
    void typeAtTerminal(XClient& x, const Terminal& terminal) {
        const xcb_screen_t* screen = x.connection().screen();
        pointAt(screen->width_in_pixels / 2, screen->height_in_pixels / 2);
        switch (model()) {
        case FocusModel::pointerRoot:
            followPointer(x);
            break;
        case FocusModel::clickToFocus:
        case FocusModel::followMouse:
            // The pointer rests in it from the start, so no entering focuses it: the window
            // manager does.
            focus(x, terminal.id());
            break;
        }
    }

    static void followPointer(XClient& x) {
        xcb_set_input_focus(x.c(), XCB_INPUT_FOCUS_POINTER_ROOT, XCB_INPUT_FOCUS_POINTER_ROOT,
                            XCB_CURRENT_TIME);
        x.sync();
    }

    // Types like a user at a terminal, faster than eight keys a second; the number of keys typed.
    int typeCommand() {
        xdotool({"type", "--delay", "125", "ls -la"});
        xdotool({"key", "Return"});
        return 7;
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

    // Asks about a stranger and waits until its question is on screen; its "painted" event.
    nlohmann::json ask(const char* name) {
        const std::size_t before = eventsIn(out, "painted").size();
        question.write(QByteArray("ask ") + name + "\n");
        EXPECT_TRUE(question.waitForBytesWritten(10'000));
        const bool shown = waitFor(question, [&] {
            return eventsIn(out, "painted").size() > before;
        });
        EXPECT_TRUE(shown) << log();
        return shown ? eventsIn(out, "painted").back() : nlohmann::json();
    }

    std::size_t answers() const { return eventsIn(out, "answer").size(); }

    // Waits until the question's program has taken in every key it was sent (none more for a
    // while), and then lets the user's moment go by: its quiet second runs from when it saw
    // the last key, however late a busy machine lets it see it.
    void pauseAfterLastKey() {
        std::size_t seen = eventsIn(out, "key").size();
        for (;;) {
            QThread::msleep(300);
            const std::size_t now = eventsIn(out, "key").size();
            if (now == seen) {
                break;
            }
            seen = now;
        }
        QThread::msleep(1500);
    }

    // The question's window on the screen: its upper left corner and size, wherever the window
    // manager put it.
    QRect frameOf(xcb_window_t window) {
        const QString info = runOn(display, "xwininfo", {"-id", QString::number(window)});
        const auto number = [&info](const char* label) {
            const QRegularExpression pattern(QString(label) + ":\\s+(-?\\d+)");
            return pattern.match(info).captured(1).toInt();
        };
        return {number("Absolute upper-left X"), number("Absolute upper-left Y"),
                number("Width"), number("Height")};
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

TEST_P(PairingQuestionX11E2e, TypingInBurstsAnswersNothingAndADeliberateAnswerPairs) {
    XClient x(server->displayName());
    Terminal terminal(x);
    startQuestion();
    if (HasFatalFailure()) {
        return;
    }
    typeAtTerminal(x, terminal);
    if (HasFatalFailure()) {
        return;
    }
    const int pressesBefore = terminal.keyPresses();
    int typed = 0;

    // The stranger's question comes up as the user ends a command, Return held down, and stays
    // up while they go on typing after pauses longer than its second.
    xdotool({"type", "--delay", "125", "ls -la"});
    typed += 6;
    xdotool({"keydown", "Return"});
    ++typed;
    const nlohmann::json painted = ask("Stranger");
    if (HasFailure()) {
        return;
    }
    QThread::msleep(1500);
    xdotool({"keyup", "Return"});
    const auto window = painted["window"].get<xcb_window_t>();
    const QRect frame = frameOf(window);
    const xcb_screen_t* screen = x.connection().screen();
    // The pointer rests on it: where the keyboard follows the pointer, the keys go into it.
    EXPECT_TRUE(frame.contains(screen->width_in_pixels / 2, screen->height_in_pixels / 2))
        << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
    for (const int pause : {1500, 3000, 5000}) {
        QThread::msleep(pause);
        typed += typeCommand();
    }
    pauseAfterLastKey();

    EXPECT_EQ(answers(), 0U) << log();
    const int questionKeys = static_cast<int>(eventsIn(out, "key").size());
    const int terminalKeys = terminal.keyPresses() - pressesBefore;
    switch (model()) {
    case FocusModel::pointerRoot:
        EXPECT_EQ(inputFocus(x), XCB_INPUT_FOCUS_POINTER_ROOT);
        EXPECT_GE(questionKeys, 21) << log();
        break;
    case FocusModel::followMouse:
        EXPECT_EQ(inputFocus(x), window);
        EXPECT_GE(questionKeys, 21) << log();
        break;
    case FocusModel::clickToFocus:
        // The terminal kept the keyboard.
        EXPECT_EQ(inputFocus(x), terminal.id());
        EXPECT_EQ(questionKeys, 0) << log();
        EXPECT_GE(terminalKeys, typed);
        break;
    }
    if (answers() != 0) {
        return;
    }

    // A click on Allow, where the window manager put it, pairs.
    pointAt(frame.x() + painted["defaultX"].get<int>(), frame.y() + painted["defaultY"].get<int>());
    xdotool({"click", "1"});
    ASSERT_TRUE(waitFor(question, [&] { return answers() == 1; })) << log();
    EXPECT_EQ(eventsIn(out, "answer").back()["decision"], "allow");

    // The next stranger's question is answered from the keyboard alone: it has the keyboard as
    // the focus model gives it (the pointer rests on it, or the window manager brings it
    // forward as the user asks it to), and after a moment Alt+A allows.
    if (model() == FocusModel::pointerRoot) {
        followPointer(x);
    }
    const std::size_t activeBefore = eventsIn(out, "active").size();
    const nlohmann::json next = ask("Next Stranger");
    if (HasFailure()) {
        return;
    }
    const auto nextWindow = next["window"].get<xcb_window_t>();
    switch (model()) {
    case FocusModel::pointerRoot:
        break;
    case FocusModel::followMouse:
        ASSERT_TRUE(waitUntil([&] { return inputFocus(x) == nextWindow; }, 30'000));
        break;
    case FocusModel::clickToFocus:
        focus(x, nextWindow);
        if (HasFatalFailure()) {
            return;
        }
        break;
    }
    if (model() != FocusModel::pointerRoot) {
        // Its second for keys runs from when it saw the keyboard come.
        ASSERT_TRUE(waitFor(question, [&] {
            return eventsIn(out, "active").size() > activeBefore;
        })) << log();
    }
    QThread::msleep(1500);
    xdotool({"key", "alt+a"});
    ASSERT_TRUE(waitFor(question, [&] { return answers() == 2; })) << log();
    EXPECT_EQ(eventsIn(out, "answer").back()["decision"], "allow");
}

INSTANTIATE_TEST_SUITE_P(FocusModels, PairingQuestionX11E2e,
                         ::testing::Values(FocusModel::pointerRoot, FocusModel::clickToFocus,
                                           FocusModel::followMouse),
                         [](const ::testing::TestParamInfo<FocusModel>& info) {
                             switch (info.param) {
                             case FocusModel::pointerRoot:
                                 return std::string("NoWindowManager");
                             case FocusModel::clickToFocus:
                                 return std::string("OpenboxClickToFocus");
                             case FocusModel::followMouse:
                                 return std::string("OpenboxFocusFollowsMouse");
                             }
                             return std::string();
                         });

} // namespace
