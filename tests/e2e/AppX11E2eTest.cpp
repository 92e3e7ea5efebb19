// The application end to end: the real program on Xorg with the dummy driver and a tray host
// stand-in on a private D-Bus session. Its tray item registers with an icon; activating the item
// shows the popover, whose power control starts streaming; the reference tablet pairs through the
// approval dialog (focused, then answered with the Return key) and streams, and the log holds the
// pairing's timing lines in order; the virtual display moved right of the main screen with xrandr
// is stored as the tablet's position; a mode set with xrandr on the virtual display restarts the
// stream, which then shows the display at its new size; the popover's Stop ends the session with
// sharingStopped; the next session puts the tablet's display right of the main screen again; a
// second launch hands over and brings the main window up; and SIGTERM ends the program with the
// tablet told and the virtual display gone. On a desktop whose tray comes late or never, the
// window opens at a login launch, a tray that comes gets the item, and without one closing the
// window quits. The main window never stays where no screen shows it: a frame kept sticking out
// of the main screen opens whole on it, and the window comes back from the tablet's display when
// Stop or the quit takes the display away. An X server that dies while a tablet streams ends the
// program as a quit does. A SIGTERM at a table of moments of a launch, a start and a resume quits
// cleanly and leaves the server as it was. The tests wait for events; only the table's moments are
// times.

#include "Platform/displays/X11Connection.hpp"
#include "tests/Platform/x11/WindowManager.hpp"
#include "tests/Platform/x11/XClient.hpp"
#include "tests/e2e/AppX11Driving.hpp"
#include "tests/e2e/DecodedPicture.hpp"
#include "tests/e2e/HostProgram.hpp"
#include "tests/e2e/ProcessEvents.hpp"
#include "tests/support/PrivateBus.hpp"
#include "tests/support/QtTestSupport.hpp"
#include "tests/support/TestXServer.hpp"

#include <QDBusArgument>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRect>
#include <QRegularExpression>
#include <QSize>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>
#include <xcb/randr.h>
#include <xcb/xtest.h>

namespace {

using orvane::testing::TestXServer;
using orvane::testing::XClient;
using namespace orvane::testsupport;

// The output that drives the monitor the host added: the last word of its --listmonitors line
// (other monitors may have moved, so lines are compared by output).
QString addedOutput(const QStringList& before, const QStringList& after) {
    const auto outputOf = [](const QString& line) {
        return line.split(' ', Qt::SkipEmptyParts).last();
    };
    QStringList known;
    for (const QString& line : before) {
        known.append(outputOf(line));
    }
    for (const QString& line : after) {
        if (!known.contains(outputOf(line))) {
            return outputOf(line);
        }
    }
    return {};
}

// The rectangle of the monitor the output drives, from its --listmonitors line
// (" 1: +NAME 1152/344x864/215+0+0  NAME").
std::optional<QRect> monitorRect(const QString& display, const QString& output) {
    const QRegularExpression geometry("(\\d+)/\\d+x(\\d+)/\\d+\\+(-?\\d+)\\+(-?\\d+)\\s+" +
                                      QRegularExpression::escape(output) + "$");
    for (const QString& line : monitors(display)) {
        const auto match = geometry.match(line.trimmed());
        if (match.hasMatch()) {
            return QRect(match.captured(3).toInt(), match.captured(4).toInt(),
                         match.captured(1).toInt(), match.captured(2).toInt());
        }
    }
    return std::nullopt;
}

// A mode the output lists other than its current one, smaller on both sides.
std::optional<QSize> otherMode(const QString& display, const QString& output) {
    const QStringList lines = run("xrandr", {"--query"}, display).split('\n');
    const QRegularExpression mode("^\\s+(\\d+)x(\\d+)\\s");
    std::optional<QSize> current;
    std::vector<QSize> listed;
    bool inOutput = false;
    for (const QString& line : lines) {
        if (!line.startsWith(' ')) {
            inOutput = line.startsWith(output + " ");
            continue;
        }
        const auto match = mode.match(line);
        if (!inOutput || !match.hasMatch()) {
            continue;
        }
        const QSize size(match.captured(1).toInt(), match.captured(2).toInt());
        if (line.contains('*')) {
            current = size;
        }
        listed.push_back(size);
    }
    for (const QSize& size : listed) {
        if (current && size.width() < current->width() && size.height() < current->height() &&
            size.width() >= 640 && size.height() >= 400) {
            return size;
        }
    }
    return std::nullopt;
}

// The timing lines in the host's log, without their time stamps: "event=connect conn=1", ...
std::vector<std::string> timingLines(const QString& log) {
    std::vector<std::string> lines;
    const QRegularExpression line(
        "orv-timing v=1 side=mac (event=\\S+ conn=\\d+(?: kind=\\S+)?) t=\\d+");
    for (const QString& entry : QString::fromStdString(contentsOf(log)).split('\n')) {
        const auto match = line.match(entry);
        if (match.hasMatch()) {
            lines.push_back(match.captured(1).toStdString());
        }
    }
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    return text;
}

// The top-level window of that name, mapped or not; none when there is none.
std::optional<xcb_window_t> windowNamed(const QString& display, const QString& name) {
    const QString tree = run("xwininfo", {"-root", "-tree"}, display);
    const QRegularExpression line("^\\s*(0x[0-9a-f]+) \"" + QRegularExpression::escape(name) +
                                  "\":");
    for (const QString& entry : tree.split('\n')) {
        const auto match = line.match(entry);
        if (match.hasMatch()) {
            bool ok = false;
            const auto id = match.captured(1).toUInt(&ok, 16);
            if (ok) {
                return static_cast<xcb_window_t>(id);
            }
        }
    }
    return std::nullopt;
}

// Closes the window as a window manager's close button does: WM_DELETE_WINDOW.
void closeWindow(XClient& x, xcb_window_t window) {
    const auto atom = [&x](const char* name) {
        orvane::platform::XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            x.c(), xcb_intern_atom(x.c(), 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr));
        return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    };
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(x.c(), 0, window, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&event));
    x.sync();
}

class AppX11E2e : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = TestXServer::start(TestXServer::Kind::xorgDummy); }
    static void TearDownTestSuite() { server.reset(); }
    void SetUp() override {
        if (!server) {
            GTEST_SKIP() << "no Xorg with the dummy driver: " << TestXServer::lastFailure();
        }
        testApplication();
        ASSERT_TRUE(home.isValid());
        ASSERT_TRUE(bus.isRunning());
        ASSERT_TRUE(bus.startFakeServices(withTray() ? QStringList{"--tray"} : QStringList{}));
        display = QString::fromStdString(server->displayName());
        environment = appEnvironment(display, bus, home.path());
    }

    // Whether the desktop's tray runs when the test begins.
    virtual bool withTray() const { return true; }

    QStringList trayItems() { return bus.control("TrayItems").arguments().value(0).toStringList(); }

    void activateTray() { bus.control("ActivateTray", {0, 0}); }

    // Opens the popover and presses its power control.
    void pressPower(XClient& x) { pressPowerInPopover(bus, x, display, host->log); }

    std::unique_ptr<QProcess> startTablet(const QString& out, const QStringList& extra = {}) {
        return orvane::testsupport::startTablet(home.filePath("tablet"), "app-e2e", "App Tablet",
                                                out, extra);
    }

    static std::unique_ptr<TestXServer> server;
    QTemporaryDir home;
    PrivateBus bus;
    QString display;
    std::vector<std::pair<QString, QString>> environment;
    std::unique_ptr<HostProgram> host;
};

std::unique_ptr<TestXServer> AppX11E2e::server;

TEST_F(AppX11E2e, TrayPopoverPairingStreamStopReopenAndTermination) {
    XClient x(server->displayName());
    const QStringList monitorsBefore = monitors(display);
    // At login: no window of its own at launch.
    host = startHost(QStringLiteral(ORVANE_APP_PATH), {"--launched-at-login"}, home, environment);
    ASSERT_NE(host, nullptr);

    // The tray item registers with an icon that shows something.
    ASSERT_TRUE(waitFor(host->process, [&] { return !trayItems().isEmpty(); }))
        << contentsOf(host->log);
    const QStringList sizes = bus.control("TrayIconSizes").arguments().value(0).toStringList();
    ASSERT_FALSE(sizes.isEmpty());
    EXPECT_FALSE(sizes.front().endsWith(":0")) << sizes.join(' ').toStdString();
    EXPECT_FALSE(mappedWindow(display, "Orvane"));

    // The popover's power control starts streaming: a virtual display appears.
    ASSERT_TRUE(pressUntil(
        host->process, [&] { pressPower(x); },
        [&] { return monitors(display).size() > monitorsBefore.size(); }, hostStartMillis))
        << contentsOf(host->log);

    // The tablet arrives; the approval dialog takes Return as Allow; video flows.
    ASSERT_TRUE(waitFor(host->process, listening)) << contentsOf(host->log);
    QString tabletOut = home.filePath("tablet.out");
    auto tablet = startTablet(tabletOut);
    approveAndWatch(host->process, host->log, *tablet, tabletOut, x);
    if (HasFatalFailure()) {
        return;
    }

    // The pairing's timing lines, in order: the connection, each change of its display with
    // its confirmation, then the effective mode that opened its video.
    {
        const std::vector<std::string> lines = timingLines(host->log);
        ASSERT_GE(lines.size(), 2U) << contentsOf(host->log);
        EXPECT_EQ(lines.front(), "event=connect conn=1") << joined(lines);
        EXPECT_EQ(lines.back(), "event=effective-mode conn=1") << joined(lines);
        const QRegularExpression change(
            "event=change conn=1 kind=(rotation|text-size|resolution|position)");
        for (std::size_t i = 1; i + 1 < lines.size(); i += 2) {
            EXPECT_TRUE(change.match(QString::fromStdString(lines[i])).hasMatch()) << joined(lines);
            ASSERT_LT(i + 1, lines.size() - 1) << joined(lines);
            EXPECT_EQ(lines[i + 1], "event=screen-change conn=1") << joined(lines);
        }
    }

    // The tablet's display moved right of the main screen with xrandr: the host stores it as
    // anchored there (and the next session puts it back there, below).
    const QString output = addedOutput(monitorsBefore, monitors(display));
    ASSERT_FALSE(output.isEmpty()) << monitors(display).join('\n').toStdString();
    const QString choicesFile = home.filePath("data/Orvane/tablet-display-choices.json");
    const auto storedPosition = [&] {
        const auto stored = nlohmann::json::parse(contentsOf(choicesFile), nullptr, false);
        const auto tablets = stored.is_object() ? stored.value("tablets", nlohmann::json::object())
                                                : nlohmann::json::object();
        return tablets.value("app-e2e", nlohmann::json::object())
            .value("position", nlohmann::json::object());
    };
    ASSERT_NE(storedPosition().value("edge", ""), "right") << contentsOf(choicesFile);
    run("xrandr", {"--output", output, "--right-of", "DUMMY0"}, display);
    ASSERT_TRUE(
        waitFor(host->process, [&] { return storedPosition().value("edge", "") == "right"; }))
        << contentsOf(choicesFile) << run("xrandr", {}, display).toStdString()
        << contentsOf(host->log);
    EXPECT_EQ(storedPosition().value("offset", -1), 0) << contentsOf(choicesFile);
    EXPECT_FALSE(storedPosition().value("anchor", "").empty()) << contentsOf(choicesFile);

    // The display's mode changes from outside: the host restarts its pipeline and drops the
    // tablet, which comes back to video of the display at its new size. The left half of the
    // new rectangle is painted white: a capture still of the old size would show less of it.
    const std::optional<QSize> smaller = otherMode(display, output);
    ASSERT_TRUE(smaller.has_value()) << run("xrandr", {"--query"}, display).toStdString();
    run("xrandr",
        {"--output", output, "--mode",
         QString("%1x%2").arg(smaller->width()).arg(smaller->height())},
        display);
    ASSERT_TRUE(tablet->waitForFinished(45'000)) << contentsOf(host->log);
    std::optional<QRect> resizedMonitor;
    ASSERT_TRUE(waitUntil([&] {
        resizedMonitor = monitorRect(display, output);
        return resizedMonitor && resizedMonitor->size() == *smaller;
    })) << monitors(display).join('\n').toStdString();
    const xcb_window_t cover = xcb_generate_id(x.c());
    const std::uint32_t coverValues[] = {0xFFFFFF, 1};
    xcb_create_window(x.c(), XCB_COPY_FROM_PARENT, cover, x.root(),
                      static_cast<std::int16_t>(resizedMonitor->x()),
                      static_cast<std::int16_t>(resizedMonitor->y()),
                      static_cast<std::uint16_t>(resizedMonitor->width() / 2),
                      static_cast<std::uint16_t>(resizedMonitor->height()), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, coverValues);
    xcb_map_window(x.c(), cover);
    x.sync();
    const QString resizedOut = home.filePath("tablet-resized.out");
    const QString picturePath = home.filePath("resized.ppm");
    auto resized = startTablet(resizedOut, {"--frames", "30", "--save-picture", picturePath});
    ASSERT_TRUE(resized->waitForFinished(90'000)) << contentsOf(host->log);
    ASSERT_EQ(eventsIn(resizedOut, "videoFrame").size(), 30U)
        << contentsOf(host->log) << contentsOf(resizedOut);
    xcb_destroy_window(x.c(), cover);
    x.sync();
    const auto picture = readPicture(picturePath.toStdString());
    ASSERT_TRUE(picture.has_value()) << contentsOf(resizedOut);
    // Just inside either side of the middle (the old 1280-wide capture would end the white
    // at 45 %).
    const int middleRow = picture->height / 2;
    const auto column = [&](double share) { return static_cast<int>(share * picture->width); };
    EXPECT_TRUE(near(picture->at(column(0.25), middleRow), 0xFFFFFF));
    EXPECT_TRUE(near(picture->at(column(0.475), middleRow), 0xFFFFFF))
        << hex(picture->at(column(0.475), middleRow));
    EXPECT_TRUE(near(picture->at(column(0.525), middleRow), 0x000000))
        << hex(picture->at(column(0.525), middleRow));
    EXPECT_TRUE(near(picture->at(column(0.75), middleRow), 0x000000));

    // The tablet comes back once more for the rest.
    tabletOut = home.filePath("tablet-back.out");
    tablet = startTablet(tabletOut);
    ASSERT_TRUE(waitFor(*tablet, [&] { return eventsIn(tabletOut, "videoFrame").size() >= 5; }))
        << contentsOf(host->log);

    // Stop in the popover tells the tablet.
    ASSERT_TRUE(pressUntil(
        host->process, [&] { pressPower(x); },
        [&] { return !eventsIn(tabletOut, "sessionEnd").empty(); }, 60'000))
        << contentsOf(host->log);
    EXPECT_EQ(eventsIn(tabletOut, "sessionEnd").front()["reason"], "sharingStopped");
    tablet->waitForFinished(10'000);
    ASSERT_TRUE(waitFor(host->process, [&] { return monitors(display) == monitorsBefore; }))
        << contentsOf(host->log);

    // Start again; the paired tablet comes back without a question; SIGTERM tells it and the
    // virtual display goes. The stop's last steps run after its display has gone, and until
    // they end the power control is disabled: a press that meets them is not taken, so the
    // control is pressed again until a virtual display appears.
    ASSERT_TRUE(pressUntil(
        host->process, [&] { pressPower(x); },
        [&] { return monitors(display).size() > monitorsBefore.size(); }, 90'000))
        << contentsOf(host->log);
    ASSERT_TRUE(waitFor(host->process, listening)) << contentsOf(host->log);
    const QString againOut = home.filePath("tablet-again.out");
    auto again = startTablet(againOut);
    ASSERT_TRUE(waitFor(*again, [&] { return eventsIn(againOut, "videoFrame").size() >= 5; }))
        << contentsOf(host->log);
    // The new session's display was made where a fresh one goes; the tablet's stored position
    // put it right of the main screen again.
    {
        const QString newOutput = addedOutput(monitorsBefore, monitors(display));
        const auto placed = monitorRect(display, newOutput);
        const auto mainScreen = monitorRect(display, "DUMMY0");
        ASSERT_TRUE(placed && mainScreen) << monitors(display).join('\n').toStdString();
        EXPECT_EQ(placed->x(), mainScreen->x() + mainScreen->width())
            << monitors(display).join('\n').toStdString();
        EXPECT_EQ(placed->y(), mainScreen->y());
    }
    // A second launch of the same user hands over and ends, even from a session without a
    // runtime folder; the running host brings its main window up.
    {
        QTemporaryDir secondHome; // its own log file
        auto sameUser = environment;
        sameUser.emplace_back("XDG_DATA_HOME", home.filePath("data"));
        sameUser.emplace_back("XDG_CONFIG_HOME", home.filePath("config"));
        sameUser.emplace_back("XDG_RUNTIME_DIR", "");
        auto second = startHost(QStringLiteral(ORVANE_APP_PATH), {}, secondHome, sameUser);
        ASSERT_NE(second, nullptr);
        ASSERT_TRUE(second->process.waitForFinished(20'000));
        EXPECT_EQ(second->process.exitCode(), 0) << contentsOf(second->log);
        EXPECT_EQ(trayItems().size(), 1);
    }
    ASSERT_TRUE(waitFor(host->process, [&] { return mappedWindow(display, "Orvane").has_value(); }))
        << contentsOf(host->log) << run("xwininfo", {"-root", "-tree"}, display).toStdString();

    signal(host->process, SIGTERM);
    ASSERT_TRUE(host->process.waitForFinished(20'000));
    EXPECT_EQ(host->process.exitCode(), 0) << contentsOf(host->log);
    ASSERT_TRUE(again->waitForFinished(10'000));
    const auto ends = eventsIn(againOut, "sessionEnd");
    ASSERT_EQ(ends.size(), 1U) << contentsOf(againOut);
    EXPECT_EQ(ends.front()["reason"], "sharingStopped");
    EXPECT_EQ(monitors(display), monitorsBefore) << contentsOf(host->log);
}

// A stranger's tablet opens the approval question; each way of quitting (SIGTERM, SIGINT, the
// popover's Quit) ends the program with status 0 within five seconds while it is open, and the
// next launch is a first instance of its own (its tray item registers; a launch that handed over
// would end at once).
TEST_F(AppX11E2e, AQuitWithTheApprovalQuestionOpenEndsTheProgram) {
    XClient x(server->displayName());
    const QStringList monitorsBefore = monitors(display);
    enum class Quit { sigterm, sigint, popover };
    const std::pair<const char*, Quit> ways[] = {{"SIGTERM", Quit::sigterm},
                                                 {"SIGINT", Quit::sigint},
                                                 {"the popover's Quit", Quit::popover}};
    for (const auto& [name, way] : ways) {
        SCOPED_TRACE(name);
        host =
            startHost(QStringLiteral(ORVANE_APP_PATH), {"--launched-at-login"}, home, environment);
        ASSERT_NE(host, nullptr);
        ASSERT_TRUE(waitFor(host->process, [&] { return trayItems().size() == 1; }))
            << contentsOf(host->log);
        ASSERT_TRUE(pressUntil(
            host->process, [&] { pressPower(x); },
            [&] { return monitors(display).size() > monitorsBefore.size(); }, hostStartMillis))
            << contentsOf(host->log);
        ASSERT_TRUE(waitFor(host->process, listening)) << contentsOf(host->log);
        const QString tabletOut = home.filePath("stranger.out");
        auto tablet = orvane::testsupport::startTablet(home.filePath("stranger"), "stranger",
                                                       "Stranger", tabletOut);
        // Launched at login the host opens no window: the one called "Orvane" is the question.
        ASSERT_TRUE(waitFor(host->process, [&] {
            return mappedWindow(display, "Orvane").has_value();
        })) << contentsOf(host->log);

        QElapsedTimer sinceQuit;
        switch (way) {
        case Quit::sigterm:
            sinceQuit.start();
            signal(host->process, SIGTERM);
            break;
        case Quit::sigint:
            sinceQuit.start();
            signal(host->process, SIGINT);
            break;
        case Quit::popover:
            // The last row of the popover, above its bottom padding.
            pressInPopover(
                bus, x, display,
                [&](const QRect& popover) {
                    sinceQuit.start();
                    return QPoint(popover.left() + 60, popover.bottom() - 26);
                },
                host->log, true);
            break;
        }
        ASSERT_TRUE(host->process.waitForFinished(20'000)) << contentsOf(host->log);
        EXPECT_LT(sinceQuit.elapsed(), 5'000) << contentsOf(host->log);
        EXPECT_EQ(host->process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(host->process.exitCode(), 0) << contentsOf(host->log);
        EXPECT_EQ(monitors(display), monitorsBefore) << contentsOf(host->log);
        ASSERT_TRUE(tablet->waitForFinished(20'000));
        ASSERT_TRUE(waitUntil([&] { return trayItems().isEmpty(); }));
    }
    // The program that follows is a first instance: it stays and shows its tray item.
    host = startHost(QStringLiteral(ORVANE_APP_PATH), {"--launched-at-login"}, home, environment);
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(waitFor(host->process, [&] { return trayItems().size() == 1; }))
        << contentsOf(host->log);
    signal(host->process, SIGTERM);
    ASSERT_TRUE(host->process.waitForFinished(20'000));
    EXPECT_EQ(host->process.exitCode(), 0) << contentsOf(host->log);
}

// A launch that serves no tablet: its data folder anyone may write in, or the folder of its lock.
// Launched at login, where the host would open no window, it opens its main window all the same
// and says why with the folder's path. It measures no encoders; its Start makes no display and
// says the same reason again; it makes nothing in the data folder, shows its tray item and quits
// as ever.
TEST_F(AppX11E2e, ALaunchThatCannotServeOpensTheWindowEvenAtLoginAndStartsNothing) {
    const QString shared = home.filePath("shared");
    const QString state = home.filePath(".local/state");
    struct Case {
        const char* name;
        // The folder anyone may write in, and what the reason says of it.
        QString open;
        std::string reason;
        bool data;
    };
    const Case cases[] = {
        {"the data folder", shared,
         "it reads nothing from this one: " + (shared + "/Orvane").toStdString() +
             " leads through " + shared.toStdString() + ", which can be changed by other users",
         true},
        {"the lock's folder", state,
         "it serves no tablet from here: " + (state + "/Orvane").toStdString() + " leads through " +
             state.toStdString() + ", which can be changed by other users",
         false},
    };
    XClient x(server->displayName());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QDir().mkpath(c.open));
        ASSERT_EQ(::chmod(c.open.toUtf8().constData(), 0777), 0);
        auto openFolder = environment;
        if (c.data) {
            openFolder.emplace_back("XDG_DATA_HOME", shared);
        }
        const QStringList monitorsBefore = monitors(display);
        host =
            startHost(QStringLiteral(ORVANE_APP_PATH), {"--launched-at-login"}, home, openFolder);
        ASSERT_NE(host, nullptr);
        ASSERT_TRUE(waitFor(
            host->process,
            [&] { return trayItems().size() == 1 && mappedWindow(display, "Orvane").has_value(); }))
            << contentsOf(host->log) << run("xwininfo", {"-root", "-tree"}, display).toStdString();
        // The folder's problem, as the launch found it.
        const std::string problem = c.reason.substr(c.reason.find(": ") + 2);
        EXPECT_NE(contentsOf(host->log).find(problem), std::string::npos) << contentsOf(host->log);

        // Start says why again, having made nothing.
        ASSERT_TRUE(pressUntil(
            host->process, [&] { pressPower(x); },
            [&] { return contentsOf(host->log).find("Start failed: ") != std::string::npos; },
            hostStartMillis))
            << contentsOf(host->log);
        const std::string log = contentsOf(host->log);
        const std::string failed = log.substr(log.find("Start failed: "));
        EXPECT_NE(failed.substr(0, failed.find('\n')).find(c.reason), std::string::npos) << log;
        EXPECT_EQ(log.find("keychain"), std::string::npos) << log;
        EXPECT_EQ(log.find("encoders"), std::string::npos) << log;
        EXPECT_EQ(monitors(display), monitorsBefore) << log;
        EXPECT_FALSE(QFileInfo::exists(shared + "/Orvane"));

        signal(host->process, SIGTERM);
        ASSERT_TRUE(host->process.waitForFinished(20'000));
        EXPECT_EQ(host->process.exitCode(), 0) << contentsOf(host->log);
        ASSERT_EQ(::chmod(c.open.toUtf8().constData(), 0700), 0);
        ASSERT_TRUE(waitUntil([&] { return trayItems().isEmpty(); }));
    }
}

// With a tray the main window's Ctrl+Q quits, as the popover's does: a first launch opens the
// window under a window manager, the key goes to it, and the program ends as a quit ends it.
TEST_F(AppX11E2e, CtrlQInTheMainWindowQuitsBesideATray) {
    XClient x(server->displayName());
    const auto manager = orvane::testing::WindowManager::start(server->displayName());
    if (!manager) {
        GTEST_SKIP() << "no openbox";
    }
    host = startHost(QStringLiteral(ORVANE_APP_PATH), {}, home, environment);
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(waitFor(host->process, [&] { return trayItems().size() == 1; }))
        << contentsOf(host->log);
    std::optional<QRect> window;
    ASSERT_TRUE(waitFor(host->process,
                        [&] {
                            window = mappedWindow(display, QStringLiteral("Welcome to Orvane"));
                            return window.has_value();
                        }))
        << contentsOf(host->log) << run("xwininfo", {"-root", "-tree"}, display).toStdString();
    x.warpPointer(static_cast<std::int16_t>(window->center().x()),
                  static_cast<std::int16_t>(window->top() + 8));
    // Until the window has the keyboard the key goes elsewhere: pressed until the program ends.
    ASSERT_TRUE(waitFor(
        host->process,
        [&] {
            if (host->process.state() == QProcess::NotRunning) {
                return true;
            }
            pressWith(x, controlKey, qKey);
            return host->process.waitForFinished(2000);
        },
        45'000))
        << contentsOf(host->log);
    EXPECT_EQ(host->process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(host->process.exitCode(), 0) << contentsOf(host->log);
    EXPECT_NE(contentsOf(host->log).find("quitting"), std::string::npos) << contentsOf(host->log);
}

// The main window never stays where no screen shows it, with a window manager and without one.
// A frame kept in an earlier session where only its corner showed on the main screen opens whole
// in that corner, and its Start is where the user expects it. Moved onto the tablet's display, the
// window comes back onto the main screen, whole, when its Stop takes the display away, and so it
// does when the quit does; the next launch opens it there.
TEST_F(AppX11E2e, TheMainWindowComesBackOntoTheMainScreen) {
    XClient x(server->displayName());
    const QStringList monitorsBefore = monitors(display);
    const std::optional<QRect> mainScreen = monitorRect(display, "DUMMY0");
    ASSERT_TRUE(mainScreen) << monitorsBefore.join('\n').toStdString();
    for (const bool managed : {true, false}) {
        SCOPED_TRACE(managed ? "openbox" : "no window manager");
        std::unique_ptr<orvane::testing::WindowManager> manager;
        if (managed && !(manager = orvane::testing::WindowManager::start(server->displayName()))) {
            GTEST_SKIP() << "no openbox";
        }
        QTemporaryDir home;
        ASSERT_TRUE(home.isValid());
        const auto variables = appEnvironment(display, bus, home.path());
        ASSERT_TRUE(QDir(home.path()).mkpath("config/Orvane"));
        QFile defaults(home.filePath("config/Orvane/defaults.json"));
        ASSERT_TRUE(defaults.open(QIODevice::WriteOnly));
        defaults.write(QStringLiteral("{\"welcomeShown.v1\": true, \"tabletEverConnected.v1\": "
                                      "true, \"windowFrame.main\": \"%1 %2 800 520\"}")
                           .arg(mainScreen->right() - 100)
                           .arg(mainScreen->bottom() - 60)
                           .toUtf8());
        defaults.close();
        const auto launch = [&] {
            host = startHost(QStringLiteral(ORVANE_APP_PATH), {}, home, variables);
            ASSERT_NE(host, nullptr);
            ASSERT_TRUE(waitFor(host->process, [&] { return trayItems().size() == 1; }))
                << contentsOf(host->log);
        };
        const auto mainWindow = [&] { return mappedWindow(display, QStringLiteral("Orvane")); };
        const auto onMainScreen = [&] {
            const auto window = mainWindow();
            return window && mainScreen->contains(*window);
        };
        // Streaming once the host captures its display: a first start makes and takes away a
        // display of its own (the move-over reading) before the one it streams.
        const auto captures = [&] {
            const std::string log = contentsOf(host->log);
            std::size_t found = 0;
            for (auto at = log.find("] capturing display "); at != std::string::npos;
                 at = log.find("] capturing display ", at + 1)) {
                ++found;
            }
            return found;
        };
        // Counted: a monitor's millimetres may come out one apart once the screen has grown and
        // shrunk again.
        const auto stopped = [&] { return monitors(display).size() == monitorsBefore.size(); };
        // The window's Start or Stop, in the middle of its width 373 down, clicked until `done`
        // holds: a click that meets the window before it takes clicks, or the last steps of a
        // stop, is not taken.
        const auto pressInWindow = [&](const std::function<bool()>& done) {
            return pressUntil(
                host->process,
                [&] {
                    if (const auto window = mainWindow()) {
                        click(x, window->topLeft() + QPoint(window->width() / 2, 373));
                    }
                },
                done, hostStartMillis);
        };
        // Starts streaming and moves the window onto the tablet's display.
        const auto ontoTheTablet = [&] {
            const std::size_t capturedBefore = captures();
            ASSERT_TRUE(pressInWindow([&] {
                return captures() > capturedBefore &&
                       monitors(display).size() > monitorsBefore.size();
            })) << contentsOf(host->log);
            const auto tablet =
                monitorRect(display, addedOutput(monitorsBefore, monitors(display)));
            ASSERT_TRUE(tablet) << monitors(display).join('\n').toStdString();
            const QString id =
                run("xdotool", {"search", "--onlyvisible", "--name", "^Orvane$"}, display)
                    .split('\n', Qt::SkipEmptyParts)
                    .value(0);
            ASSERT_FALSE(id.isEmpty())
                << run("xwininfo", {"-root", "-tree"}, display).toStdString();
            ASSERT_TRUE(waitFor(host->process, [&] {
                run("xdotool",
                    {"windowmove", id, QString::number(tablet->x() + 300),
                     QString::number(tablet->y() + 200)},
                    display);
                const auto window = mainWindow();
                return window && tablet->contains(*window);
            })) << run("xwininfo", {"-root", "-tree"}, display).toStdString();
        };

        launch();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(waitFor(host->process, [&] { return mainWindow().has_value(); }))
            << contentsOf(host->log);
        // Moved in whole, into the corner it hung out of.
        const QRect opened = *mainWindow();
        EXPECT_TRUE(mainScreen->contains(opened)) << opened.x() << ", " << opened.y();
        EXPECT_LE((opened.bottomRight() - mainScreen->bottomRight()).manhattanLength(), 40)
            << opened.x() << ", " << opened.y();

        ontoTheTablet();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(pressInWindow(stopped)) << contentsOf(host->log);
        EXPECT_TRUE(waitFor(host->process, onMainScreen))
            << run("xwininfo", {"-root", "-tree"}, display).toStdString();

        ontoTheTablet();
        if (HasFatalFailure()) {
            return;
        }
        signal(host->process, SIGTERM);
        ASSERT_TRUE(host->process.waitForFinished(20'000)) << contentsOf(host->log);
        EXPECT_EQ(host->process.exitCode(), 0) << contentsOf(host->log);
        EXPECT_TRUE(stopped());
        launch();
        if (HasFatalFailure()) {
            return;
        }
        EXPECT_TRUE(waitFor(host->process, onMainScreen))
            << run("xwininfo", {"-root", "-tree"}, display).toStdString();
        signal(host->process, SIGTERM);
        ASSERT_TRUE(host->process.waitForFinished(20'000)) << contentsOf(host->log);
        ASSERT_TRUE(waitUntil([&] { return trayItems().isEmpty(); }));
    }
}

// Maximises or un-maximises a client as a pager or the user's title-bar button does.
void setMaximised(XClient& x, xcb_window_t window, bool maximised) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atomOf(x, "_NET_WM_STATE");
    event.data.data32[0] = maximised ? 1 : 0;
    event.data.data32[1] = atomOf(x, "_NET_WM_STATE_MAXIMIZED_VERT");
    event.data.data32[2] = atomOf(x, "_NET_WM_STATE_MAXIMIZED_HORZ");
    event.data.data32[3] = 2;
    xcb_send_event(x.c(), 0, x.root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    x.sync();
}

std::string described(const std::optional<QRect>& frame) {
    if (!frame) {
        return "none";
    }
    return QStringLiteral("%1×%2 at %3,%4")
        .arg(frame->width())
        .arg(frame->height())
        .arg(frame->x())
        .arg(frame->y())
        .toStdString();
}

// With a window manager. The main window moved onto the tablet's display comes to the main
// screen once the tablet has been killed and stayed away, while the display stays for it.
// Maximised on the tablet's display, it comes back maximised on Stop and, un-maximised, stands
// whole on the main screen. Maximised at the quit, it is kept with its normal frame and opens
// maximised at the next launch; un-maximised, it stands whole on the main screen again.
TEST_F(AppX11E2e, WindowsComeHomeFromALostTabletAndAMaximisedWindowKeepsItsNormalFrame) {
    XClient x(server->displayName());
    const auto manager = orvane::testing::WindowManager::start(server->displayName());
    if (!manager) {
        GTEST_SKIP() << "no openbox";
    }
    const QStringList monitorsBefore = monitors(display);
    const std::optional<QRect> mainScreen = monitorRect(display, "DUMMY0");
    ASSERT_TRUE(mainScreen) << monitorsBefore.join('\n').toStdString();
    ASSERT_TRUE(QDir(home.path()).mkpath("config/Orvane"));
    const QString defaultsPath = home.filePath("config/Orvane/defaults.json");
    {
        QFile defaults(defaultsPath);
        ASSERT_TRUE(defaults.open(QIODevice::WriteOnly));
        defaults.write("{\"welcomeShown.v1\": true, \"tabletEverConnected.v1\": true}");
    }
    const auto launch = [&] {
        host = startHost(QStringLiteral(ORVANE_APP_PATH), {}, home, environment);
        ASSERT_NE(host, nullptr);
        ASSERT_TRUE(waitFor(host->process, [&] { return trayItems().size() == 1; }))
            << contentsOf(host->log);
    };
    const auto mainWindow = [&] { return mappedWindow(display, QStringLiteral("Orvane")); };
    const auto windowID = [&] {
        return run("xdotool", {"search", "--onlyvisible", "--name", "^Orvane$"}, display)
            .split('\n', Qt::SkipEmptyParts)
            .value(0);
    };
    const auto isMaximised = [&](const QString& id) {
        return run("xprop", {"-id", id, "_NET_WM_STATE"}, display)
            .contains("_NET_WM_STATE_MAXIMIZED_VERT");
    };
    // Where the main screen is now: a display placed left of it moves it in the root.
    const auto mainNow = [&] { return monitorRect(display, "DUMMY0").value_or(QRect()); };
    const auto wholeOnMain = [&] {
        const auto window = mainWindow();
        return window && mainNow().contains(*window);
    };
    const auto filling = [&](const QRect& area) {
        const auto window = mainWindow();
        return window && area.contains(*window) && window->width() >= area.width() - 20 &&
               window->height() >= area.height() - 80;
    };
    const auto streaming = [&] { return monitors(display).size() > monitorsBefore.size(); };
    const auto tabletRect = [&] {
        return monitorRect(display, addedOutput(monitorsBefore, monitors(display)));
    };
    const auto ontoTheTablet = [&] {
        const auto tablet = tabletRect();
        ASSERT_TRUE(tablet) << monitors(display).join('\n').toStdString();
        const QString id = windowID();
        ASSERT_FALSE(id.isEmpty()) << run("xwininfo", {"-root", "-tree"}, display).toStdString();
        ASSERT_TRUE(waitFor(host->process, [&] {
            run("xdotool",
                {"windowmove", id, QString::number(tablet->x() + 300),
                 QString::number(tablet->y() + 200)},
                display);
            const auto window = mainWindow();
            return window && tablet->contains(*window);
        })) << run("xwininfo", {"-root", "-tree"}, display).toStdString();
    };

    launch();
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_TRUE(waitFor(host->process, [&] { return mainWindow().has_value(); }))
        << contentsOf(host->log);
    ASSERT_TRUE(pressUntil(
        host->process, [&] { pressPower(x); }, streaming, hostStartMillis))
        << contentsOf(host->log);
    ASSERT_TRUE(waitFor(host->process, listening)) << contentsOf(host->log);
    QString tabletOut = home.filePath("tablet.out");
    auto tablet = startTablet(tabletOut);
    approveAndWatch(host->process, host->log, *tablet, tabletOut, x);
    if (HasFatalFailure()) {
        return;
    }
    // Below the main screen, where the root ends once the display is gone: a frame left at the
    // display's place is on no screen then.
    run("xrandr", {"--output", addedOutput(monitorsBefore, monitors(display)), "--below", "DUMMY0"},
        display);
    ASSERT_TRUE(waitFor(host->process, [&] {
        const auto tablet = tabletRect();
        return tablet && tablet->y() == mainNow().bottom() + 1;
    })) << monitors(display).join('\n').toStdString();

    // The tablet is killed: its display stays, and the window on it comes home.
    ontoTheTablet();
    if (HasFatalFailure()) {
        return;
    }
    const auto onTablet = mainWindow();
    tablet->kill();
    tablet->waitForFinished(10'000);
    EXPECT_TRUE(waitFor(host->process, wholeOnMain)) << described(mainWindow()) << "\n"
                                                     << contentsOf(host->log);
    std::printf("lost tablet: the window at %s on the tablet's display at %s, then %s on the "
                "main screen at %s\n",
                described(onTablet).c_str(), described(tabletRect()).c_str(),
                described(mainWindow()).c_str(), described(mainNow()).c_str());
    EXPECT_TRUE(streaming()) << "the display stays for the tablet";

    // Back, and the window maximised on its display: Stop brings it home maximised, and
    // un-maximised it stands whole on the main screen.
    tabletOut = home.filePath("tablet-back.out");
    tablet = startTablet(tabletOut);
    ASSERT_TRUE(waitFor(*tablet, [&] { return eventsIn(tabletOut, "videoFrame").size() >= 5; }))
        << contentsOf(host->log);
    ontoTheTablet();
    if (HasFatalFailure()) {
        return;
    }
    const QString id = windowID();
    const auto tabletArea = tabletRect();
    ASSERT_TRUE(tabletArea);
    const auto beforeMaximised = mainWindow();
    setMaximised(x, static_cast<xcb_window_t>(id.toUInt()), true);
    ASSERT_TRUE(waitFor(host->process, [&] { return filling(*tabletArea); }))
        << described(mainWindow());
    ASSERT_TRUE(pressUntil(
        host->process, [&] { pressPower(x); }, [&] { return !streaming(); }, 60'000))
        << contentsOf(host->log);
    tablet->waitForFinished(10'000);
    EXPECT_TRUE(waitFor(host->process, [&] { return filling(mainNow()) && isMaximised(id); }))
        << described(mainWindow());
    // The host takes the normal frame along once the window manager's moves are in.
    ASSERT_TRUE(waitFor(host->process, [&] {
        return contentsOf(host->log).find("a maximised window takes its normal frame along") !=
               std::string::npos;
    })) << contentsOf(host->log);
    QThread::msleep(500);
    setMaximised(x, static_cast<xcb_window_t>(id.toUInt()), false);
    EXPECT_TRUE(waitFor(host->process,
                        [&] {
                            const auto window = mainWindow();
                            return !isMaximised(id) && wholeOnMain() &&
                                   window->width() < mainScreen->width() - 100;
                        }))
        << described(mainWindow()) << contentsOf(host->log);
    std::printf("maximised on the tablet's display at %s from %s; after Stop, un-maximised at %s "
                "on the main screen at %s\n",
                described(tabletArea).c_str(), described(beforeMaximised).c_str(),
                described(mainWindow()).c_str(), described(mainNow()).c_str());
    const auto normal = mainWindow();

    // Maximised at the quit: kept with its normal frame and opened maximised.
    setMaximised(x, static_cast<xcb_window_t>(id.toUInt()), true);
    ASSERT_TRUE(waitFor(host->process, [&] { return filling(mainNow()); }))
        << described(mainWindow());
    signal(host->process, SIGTERM);
    ASSERT_TRUE(host->process.waitForFinished(20'000)) << contentsOf(host->log);
    const auto kept = nlohmann::json::parse(contentsOf(defaultsPath), nullptr, false);
    ASSERT_TRUE(kept.is_object()) << contentsOf(defaultsPath);
    EXPECT_EQ(kept.value("windowFrame.main.maximized", false), true) << contentsOf(defaultsPath);
    const QStringList keptFrame =
        QString::fromStdString(kept.value("windowFrame.main", "")).split(' ');
    ASSERT_GE(keptFrame.size(), 4) << contentsOf(defaultsPath);
    EXPECT_LT(keptFrame[2].toInt(), mainScreen->width() - 100) << contentsOf(defaultsPath);
    std::printf("kept at the quit: %s\n", kept.dump().c_str());
    ASSERT_TRUE(waitUntil([&] { return trayItems().isEmpty(); }));

    launch();
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_TRUE(waitFor(host->process,
                        [&] {
                            const QString again = windowID();
                            return !again.isEmpty() && isMaximised(again) && filling(mainNow());
                        }))
        << described(mainWindow()) << contentsOf(host->log);
    const QString again = windowID();
    QThread::msleep(500);
    setMaximised(x, static_cast<xcb_window_t>(again.toUInt()), false);
    EXPECT_TRUE(waitFor(host->process,
                        [&] {
                            const auto window = mainWindow();
                            return !isMaximised(again) && wholeOnMain() &&
                                   window->size() == normal->size();
                        }))
        << described(mainWindow()) << " for " << described(normal);
    signal(host->process, SIGTERM);
    ASSERT_TRUE(host->process.waitForFinished(20'000)) << contentsOf(host->log);
    ASSERT_TRUE(waitUntil([&] { return trayItems().isEmpty(); }));
}

} // namespace

namespace {

// A desktop whose tray comes late, or never.
// A fresh home has seen no tablet: the main window opens with the first-run guide, under its
// title.
const QString welcomeTitle = QStringLiteral("Welcome to Orvane");

class AppX11WithoutTrayE2e : public AppX11E2e {
protected:
    bool withTray() const override { return false; }
};

// At login the program often starts before the panel. Until a tray shows it, the launch behaves
// as on a desktop without one: its window opens. The tray that comes gets the item, whose
// popover opens; from then on closing the window leaves the host running.
TEST_F(AppX11WithoutTrayE2e, ATrayThatComesAfterALoginLaunchGetsTheItem) {
    XClient x(server->displayName());
    host = startHost(QStringLiteral(ORVANE_APP_PATH), {"--launched-at-login"}, home, environment);
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(
        waitFor(host->process, [&] { return mappedWindow(display, welcomeTitle).has_value(); }))
        << contentsOf(host->log) << run("xwininfo", {"-root", "-tree"}, display).toStdString();
    EXPECT_TRUE(trayItems().isEmpty());

    ASSERT_TRUE(bus.control("StartTray").arguments().value(0).toBool());
    ASSERT_TRUE(waitFor(host->process, [&] { return !trayItems().isEmpty(); }))
        << contentsOf(host->log);
    const QStringList sizes = bus.control("TrayIconSizes").arguments().value(0).toStringList();
    ASSERT_FALSE(sizes.isEmpty());
    EXPECT_FALSE(sizes.front().endsWith(":0")) << sizes.join(' ').toStdString();

    const auto window = windowNamed(display, welcomeTitle);
    ASSERT_TRUE(window.has_value());
    closeWindow(x, *window);
    ASSERT_TRUE(waitFor(host->process, [&] { return !mappedWindow(display, welcomeTitle); }))
        << contentsOf(host->log);
    bus.control("ActivateTray", {0, 0});
    ASSERT_TRUE(waitFor(host->process, [&] {
        return mappedWindow(display, "Orvane status").has_value();
    })) << contentsOf(host->log);
    EXPECT_EQ(host->process.state(), QProcess::Running);

    signal(host->process, SIGTERM);
    ASSERT_TRUE(host->process.waitForFinished(20'000));
    EXPECT_EQ(host->process.exitCode(), 0) << contentsOf(host->log);
}

// An XEmbed tray (a selection owner on the X server) that comes after the launch gets the item
// too; from then on closing the window leaves the host running, and a second launch brings the
// window back.
TEST_F(AppX11WithoutTrayE2e, AnXEmbedTrayThatComesLaterGetsTheItem) {
    XClient x(server->displayName());
    host = startHost(QStringLiteral(ORVANE_APP_PATH), {"--launched-at-login"}, home, environment);
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(waitFor(host->process, [&] {
        return mappedWindow(display, welcomeTitle).has_value();
    })) << contentsOf(host->log);

    const char* selectionName = "_NET_SYSTEM_TRAY_S0";
    orvane::platform::XcbReply<xcb_intern_atom_reply_t> selection(xcb_intern_atom_reply(
        x.c(),
        xcb_intern_atom(x.c(), 0, static_cast<std::uint16_t>(std::strlen(selectionName)),
                        selectionName),
        nullptr));
    ASSERT_TRUE(selection);
    const xcb_window_t tray = xcb_generate_id(x.c());
    xcb_create_window(x.c(), XCB_COPY_FROM_PARENT, tray, x.root(), 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_set_selection_owner(x.c(), tray, selection->atom, XCB_CURRENT_TIME);
    x.sync();
    ASSERT_TRUE(waitFor(host->process, [&] {
        return contentsOf(host->log).find("an XEmbed tray shows the item") != std::string::npos;
    })) << contentsOf(host->log);

    const auto window = windowNamed(display, welcomeTitle);
    ASSERT_TRUE(window.has_value());
    closeWindow(x, *window);
    ASSERT_TRUE(waitFor(host->process, [&] { return !mappedWindow(display, welcomeTitle); }))
        << contentsOf(host->log);
    {
        QTemporaryDir secondHome; // its own log file; the same user's folders
        auto sameUser = environment;
        sameUser.emplace_back("XDG_DATA_HOME", home.filePath("data"));
        sameUser.emplace_back("XDG_CONFIG_HOME", home.filePath("config"));
        auto second = startHost(QStringLiteral(ORVANE_APP_PATH), {}, secondHome, sameUser);
        ASSERT_NE(second, nullptr);
        ASSERT_TRUE(second->process.waitForFinished(20'000));
        EXPECT_EQ(second->process.exitCode(), 0) << contentsOf(second->log);
    }
    ASSERT_TRUE(waitFor(host->process, [&] {
        return mappedWindow(display, welcomeTitle).has_value();
    })) << contentsOf(host->log);
    xcb_destroy_window(x.c(), tray);
    x.sync();

    signal(host->process, SIGTERM);
    ASSERT_TRUE(host->process.waitForFinished(20'000));
    EXPECT_EQ(host->process.exitCode(), 0) << contentsOf(host->log);
}

// With no tray at all the window is the way in, also at login, and closing it quits.
TEST_F(AppX11WithoutTrayE2e, WithoutATrayTheWindowOpensAtLoginAndClosingItQuits) {
    XClient x(server->displayName());
    host = startHost(QStringLiteral(ORVANE_APP_PATH), {"--launched-at-login"}, home, environment);
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(
        waitFor(host->process, [&] { return mappedWindow(display, welcomeTitle).has_value(); }))
        << contentsOf(host->log) << run("xwininfo", {"-root", "-tree"}, display).toStdString();
    const auto window = windowNamed(display, welcomeTitle);
    ASSERT_TRUE(window.has_value());
    closeWindow(x, *window);
    ASSERT_TRUE(host->process.waitForFinished(30'000)) << contentsOf(host->log);
    EXPECT_EQ(host->process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(host->process.exitCode(), 0) << contentsOf(host->log);
    EXPECT_NE(contentsOf(host->log).find("quitting"), std::string::npos) << contentsOf(host->log);
}

} // namespace

namespace {

// The X server dies (a logout, a crash) while a tablet streams: the tablet is told that sharing
// stopped, within ten seconds, and the program quits as it does when asked to and ends with
// status 0, its lock let go. With its window open and a SIGTERM once the tablet has been told
// (if the program still runs), and in the tray only with a SIGTERM right after the server died.
// Each case on an Xorg of its own; the home is kept, so that the second launch has its encoders
// measured and the tablet paired.
TEST(AppX11E2eServerDeath, TheTabletIsToldAndTheProgramEndsCleanly) {
    testApplication();
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    enum class Term { onceTold, atOnce };
    struct Case {
        const char* name;
        bool windowOpen;
        Term term;
    };
    const Case cases[] = {{"window open, SIGTERM once the tablet is told", true, Term::onceTold},
                          {"in the tray, SIGTERM right after the death", false, Term::atOnce}};
    for (const auto& [name, windowOpen, term] : cases) {
        SCOPED_TRACE(name);
        auto dying = TestXServer::start(TestXServer::Kind::xorgDummy);
        if (!dying) {
            GTEST_SKIP() << "no Xorg with the dummy driver: " << TestXServer::lastFailure();
        }
        PrivateBus bus;
        ASSERT_TRUE(bus.isRunning());
        ASSERT_TRUE(bus.startFakeServices({"--tray"}));
        const QString display = QString::fromStdString(dying->displayName());
        auto host = startHost(QStringLiteral(ORVANE_APP_PATH),
                              windowOpen ? QStringList{} : QStringList{"--launched-at-login"}, home,
                              appEnvironment(display, bus, home.path()));
        ASSERT_NE(host, nullptr);
        {
            XClient x(dying->displayName());
            const QStringList monitorsBefore = monitors(display);
            ASSERT_TRUE(waitFor(host->process, [&] {
                return !bus.control("TrayItems").arguments().value(0).toStringList().isEmpty();
            })) << contentsOf(host->log);
            // The power control starts streaming.
            ASSERT_TRUE(pressUntil(
                host->process, [&] { pressPowerInPopover(bus, x, display, host->log); },
                [&] { return monitors(display).size() > monitorsBefore.size(); }, hostStartMillis))
                << contentsOf(host->log);
            ASSERT_TRUE(waitFor(host->process, listening)) << contentsOf(host->log);
        }
        const QString tabletOut = home.filePath("dying.out");
        QFile::remove(tabletOut);
        auto tablet =
            startTablet(home.filePath("tablet"), "app-e2e-dying", "Dying Tablet", tabletOut);
        {
            XClient x(dying->displayName());
            approveAndWatch(host->process, host->log, *tablet, tabletOut, x);
            if (HasFatalFailure()) {
                return;
            }
        }

        // A first launch in a fresh home opens its window with the first-run guide.
        if (windowOpen) {
            ASSERT_TRUE(mappedWindow(display, welcomeTitle).has_value());
        }
        ASSERT_EQ(::kill(dying->pid(), SIGKILL), 0);
        if (term == Term::atOnce) {
            signal(host->process, SIGTERM);
        }
        ASSERT_TRUE(tablet->waitForFinished(10'000))
            << contentsOf(tabletOut) << contentsOf(host->log);
        const auto ends = eventsIn(tabletOut, "sessionEnd");
        ASSERT_EQ(ends.size(), 1U) << contentsOf(tabletOut) << contentsOf(host->log);
        EXPECT_EQ(ends.front()["reason"], "sharingStopped");
        if (term == Term::onceTold && host->process.state() != QProcess::NotRunning) {
            signal(host->process, SIGTERM);
        }
        ASSERT_TRUE(host->process.waitForFinished(5'000)) << contentsOf(host->log);
        EXPECT_EQ(host->process.exitStatus(), QProcess::NormalExit) << contentsOf(host->log);
        EXPECT_EQ(host->process.exitCode(), 0) << contentsOf(host->log);
        const std::string log = contentsOf(host->log);
        EXPECT_NE(log.find("quitting"), std::string::npos) << log;
        EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
        // The lock went with it, as it goes at a quit.
        EXPECT_TRUE(QDir(home.filePath(".local/state/Orvane")).exists());
        EXPECT_EQ(QDir(home.filePath(".local/state/Orvane")).entryList({"host-*.lock"}),
                  QStringList{});
        dying.reset();
    }
}

} // namespace

namespace {

// A quit signal at any moment of a launch, or while the host makes its virtual display, ends in
// the clean quit: status 0, and the X server as it was before, with no output that the host drove
// and the screen at its size. A launch's moments count from when the program's own code runs:
// it raises its limit on open files first thing, and before that the loader and the libraries
// set themselves up, when no program can take a signal. A start's moments count from the click
// on the popover's power control; those of the resume after a relaunch from when the host's first
// display shows on the server (the move-over reading's in a home that never streamed, else the
// streamed one), so that each falls in the same step however fast the machine is.

using namespace std::chrono_literals;

// The monitors RandR lists now (one per driven output or monitor), asked directly: a display the
// host makes shows within milliseconds.
int monitorCount(XClient& x) {
    orvane::platform::XcbReply<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(x.c(), xcb_randr_get_monitors(x.c(), x.root(), 1), nullptr));
    return reply ? static_cast<int>(reply->nMonitors) : -1;
}

// The screen's size as xrandr gives it ("2048 x 1536").
QString screenSize(const QString& display) {
    const QString first = run("xrandr", {"--current"}, display).section('\n', 0, 0);
    return QRegularExpression("current (\\d+ x \\d+)").match(first).captured(1);
}

class AppX11QuitE2e : public AppX11E2e {
protected:
    enum class Home {
        // Never streamed: the first start reads the move-over display before its own.
        fresh,
        // As after earlier launches: the move-over reading is done.
        used,
    };
    // Waits for the moment and then calls `quit`, which sends SIGTERM; false when the moment
    // never came.
    using Moment = std::function<bool(HostProgram&, XClient&, const std::function<void()>& quit)>;

    void SetUp() override {
        AppX11E2e::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // Each case is held to the server as the test found it: a case that leaves a display
        // fails, and the next launch takes the display away.
        XClient x(server->displayName());
        monitorsBefore = monitors(display);
        sizeBefore = screenSize(display);
        monitorCountBefore = monitorCount(x);
    }

    // Launches the host with `arguments` in a home of its own, quits it at `moment` and checks
    // the quit.
    void quitAt(const std::string& name, const QStringList& arguments, Home kind,
                const Moment& moment) {
        SCOPED_TRACE(name);
        XClient x(server->displayName());
        QTemporaryDir caseHome;
        ASSERT_TRUE(caseHome.isValid());
        if (kind == Home::used) {
            QDir(caseHome.path()).mkpath("data/Orvane");
            QFile choices(caseHome.filePath("data/Orvane/tablet-display-choices.json"));
            ASSERT_TRUE(choices.open(QIODevice::WriteOnly));
            choices.write(R"({"version":1,"moveOver":{"done":true,"eligible":[],)"
                          R"("points":[2560,1600],"backing":[2560,1600],)"
                          R"("origin":{"anchor":"0","edge":"right","offset":0}}})");
        }
        const rlim_t starting = startingFileLimit();
        host = startHost(QStringLiteral(ORVANE_APP_PATH), arguments, caseHome,
                         appEnvironment(display, bus, caseHome.path()), EncoderFigures::kept,
                         [starting] {
                             rlimit limit{};
                             ::getrlimit(RLIMIT_NOFILE, &limit);
                             limit.rlim_cur = starting;
                             ::setrlimit(RLIMIT_NOFILE, &limit);
                         });
        ASSERT_NE(host, nullptr);
        QElapsedTimer sinceSignal;
        const auto quit = [&] {
            sinceSignal.start();
            signal(host->process, SIGTERM);
        };
        ASSERT_TRUE(moment(*host, x, quit)) << contentsOf(host->log);
        ASSERT_TRUE(sinceSignal.isValid());
        ASSERT_TRUE(host->process.waitForFinished(20'000)) << contentsOf(host->log);
        signalToExit.push_back(sinceSignal.elapsed());
        EXPECT_EQ(host->process.exitStatus(), QProcess::NormalExit) << contentsOf(host->log);
        EXPECT_EQ(host->process.exitCode(), 0) << contentsOf(host->log);
        EXPECT_EQ(monitors(display), monitorsBefore) << contentsOf(host->log);
        EXPECT_EQ(screenSize(display), sizeBefore) << contentsOf(host->log);
        EXPECT_EQ(contentsOf(host->log).find("Sanitizer"), std::string::npos)
            << contentsOf(host->log);
        // The next launch must be a first instance again.
        ASSERT_TRUE(waitUntil([&] { return trayItems().isEmpty(); }));
        host.reset();
    }

    // `after` past the program's own code beginning to run.
    static Moment launchPlus(std::chrono::milliseconds after) {
        return [after](HostProgram& launched, XClient&, const std::function<void()>& quit) {
            const rlim_t starting = startingFileLimit();
            QElapsedTimer waited;
            waited.start();
            while (!ownCodeRuns(launched.process.processId(), starting)) {
                if (waited.elapsed() > 20'000 || launched.process.state() != QProcess::Running) {
                    return false;
                }
                QThread::usleep(200);
            }
            QThread::msleep(static_cast<unsigned long>(after.count()));
            quit();
            return true;
        };
    }

    // `after` past the host's first display showing on the server.
    Moment displayPlus(std::chrono::milliseconds after) {
        return [this, after](HostProgram& launched, XClient& x, const std::function<void()>& quit) {
            QElapsedTimer waited;
            waited.start();
            while (monitorCount(x) <= monitorCountBefore) {
                // The host's figures are kept: its display shows within seconds.
                if (waited.elapsed() > 60'000 || launched.process.state() != QProcess::Running) {
                    return false;
                }
                QThread::usleep(500);
            }
            QThread::msleep(static_cast<unsigned long>(after.count()));
            quit();
            return true;
        };
    }

    // `after` past the click on the popover's power control.
    Moment startPlus(std::chrono::milliseconds after) {
        return [this, after](HostProgram& launched, XClient& x, const std::function<void()>& quit) {
            if (!waitFor(launched.process, [&] { return trayItems().size() == 1; })) {
                return false;
            }
            // The popover goes with the host.
            pressInPopover(bus, x, display, powerControl, launched.log, true, [&] {
                QThread::msleep(static_cast<unsigned long>(after.count()));
                quit();
            });
            return !HasFatalFailure();
        };
    }

    QStringList monitorsBefore;
    QString sizeBefore;
    int monitorCountBefore = 0;
    // Signal-to-exit times of the cases, in milliseconds.
    std::vector<qint64> signalToExit;
};

TEST_F(AppX11QuitE2e, ASignalAtAnyMomentOfTheLaunchOrTheResumeQuitsCleanly) {
    // A launch at login shows nothing but its tray item; a signal before its event loop runs
    // ends it as soon as it can, having made nothing.
    for (const auto after : {0ms, 50ms, 100ms, 200ms, 400ms}) {
        quitAt("launch + " + std::to_string(after.count()) + " ms", {"--launched-at-login"},
               Home::used, launchPlus(after));
    }
    // The resume after a relaunch starts streaming at once: a signal while it reads the
    // move-over display, while its own display settles (half a second) and while the session
    // starts on it.
    quitAt("resume, move-over display + 0 ms", {"--resume-stream"}, Home::fresh, displayPlus(0ms));
    quitAt("resume, move-over display + 300 ms", {"--resume-stream"}, Home::fresh,
           displayPlus(300ms));
    for (const auto after : {0ms, 200ms, 450ms, 800ms}) {
        quitAt("resume, display + " + std::to_string(after.count()) + " ms", {"--resume-stream"},
               Home::used, displayPlus(after));
    }
    RecordProperty("slowestSignalToExitMs",
                   static_cast<int>(*std::max_element(signalToExit.begin(), signalToExit.end())));
}

TEST_F(AppX11QuitE2e, ASignalWhileAStartMakesTheDisplayQuitsCleanly) {
    for (const auto after : {50ms, 100ms, 200ms, 300ms, 500ms}) {
        quitAt("Start + " + std::to_string(after.count()) + " ms", {"--launched-at-login"},
               Home::used, startPlus(after));
    }
    RecordProperty("slowestSignalToExitMs",
                   static_cast<int>(*std::max_element(signalToExit.begin(), signalToExit.end())));
}

} // namespace
