#pragma once

// Driving the real application on a private X server as a user does: the X tools that read what
// the server holds (xwininfo, xrandr), XTest clicks, drags and keys, the popover opened through
// the tray host stand-in, and a wait that polls without a time of its own.

#include "tests/Platform/x11/XClient.hpp"
#include "tests/e2e/ProcessEvents.hpp"
#include "tests/support/PrivateBus.hpp"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTcpSocket>
#include <QThread>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <utility>
#include <vector>
#include <xcb/xtest.h>

namespace orvane::testsupport {

// Keycodes of the X server's default keymap.
constexpr std::uint8_t returnKey = 36;
constexpr std::uint8_t controlKey = 37;
constexpr std::uint8_t qKey = 24;
constexpr std::uint8_t aKey = 38;
constexpr std::uint8_t altKey = 64;

inline QString run(const QString& program, const QStringList& arguments, const QString& display) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", display);
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    process.waitForFinished(10'000);
    return QString::fromUtf8(process.readAllStandardOutput());
}

// The mapped top-level window of that name: its rectangle on the root.
inline std::optional<QRect> mappedWindow(const QString& display, const QString& name) {
    const QString tree = run("xwininfo", {"-root", "-tree"}, display);
    const QRegularExpression line("^\\s*(0x[0-9a-f]+) \"" + QRegularExpression::escape(name) +
                                  "\":");
    for (const QString& entry : tree.split('\n')) {
        const auto match = line.match(entry);
        if (!match.hasMatch()) {
            continue;
        }
        const QString info = run("xwininfo", {"-id", match.captured(1)}, display);
        if (!info.contains("IsViewable")) {
            continue;
        }
        const auto number = [&info](const char* label) {
            const QRegularExpression pattern(QString(label) + ":\\s+(-?\\d+)");
            return pattern.match(info).captured(1).toInt();
        };
        return QRect(number("Absolute upper-left X"), number("Absolute upper-left Y"),
                     number("Width"), number("Height"));
    }
    return std::nullopt;
}

// The monitors the X server lists (one per active output or RandR monitor).
inline QStringList monitors(const QString& display) {
    QStringList found = run("xrandr", {"--listmonitors"}, display).split('\n', Qt::SkipEmptyParts);
    if (!found.isEmpty()) {
        found.removeFirst(); // "Monitors: N"
    }
    return found;
}

// Whether something accepts connections on the stream port.
inline bool listening() {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), 9000);
    const bool connected = socket.waitForConnected(500);
    socket.abort();
    return connected;
}

inline void click(testing::XClient& x, QPoint point) {
    x.warpPointer(static_cast<std::int16_t>(point.x()), static_cast<std::int16_t>(point.y()));
    xcb_test_fake_input(x.c(), XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(x.c(), XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    x.sync();
}

inline void press(testing::XClient& x, std::uint8_t keycode) {
    xcb_test_fake_input(x.c(), XCB_KEY_PRESS, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(x.c(), XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    x.sync();
}

// `key` pressed while `modifier` is held.
inline void pressWith(testing::XClient& x, std::uint8_t modifier, std::uint8_t key) {
    xcb_test_fake_input(x.c(), XCB_KEY_PRESS, modifier, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(x.c(), XCB_KEY_PRESS, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(x.c(), XCB_KEY_RELEASE, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(x.c(), XCB_KEY_RELEASE, modifier, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    x.sync();
}

// Opens the popover through the tray host stand-in, clicks at the point `where` gives for the
// popover's rectangle, runs `afterClick` at once, and closes the popover again unless the click
// `closesPopover` (opening a window does), so that the keyboard is free for the windows and
// dialogs. The host's log (the file `log`) is shown when the popover does not come.
inline void pressInPopover(PrivateBus& bus, testing::XClient& x, const QString& display,
                           const std::function<QPoint(const QRect&)>& where, const QString& log,
                           bool closesPopover = false,
                           const std::function<void()>& afterClick = {}) {
    bus.control("ActivateTray", {0, 0});
    // The popover fits itself to its content again after it shows (on a busy machine a while
    // after), and once more when the tablet's facts arrive; a click aimed before it shrinks
    // lands on a row further down (Quit, say). Its rectangle counts once it has held still for
    // a second, and the aim counts when the rectangle was still the same after it was taken.
    std::optional<QPoint> target;
    ASSERT_TRUE(waitUntil([&] {
        const auto popover = mappedWindow(display, "Orvane status");
        if (!popover) {
            return false;
        }
        QElapsedTimer still;
        still.start();
        while (still.elapsed() < 1000) {
            QThread::msleep(50);
            if (mappedWindow(display, "Orvane status") != popover) {
                return false;
            }
        }
        const QPoint aimed = where(*popover);
        if (mappedWindow(display, "Orvane status") != popover) {
            return false;
        }
        target = aimed;
        return true;
    })) << contentsOf(log);
    click(x, *target);
    if (afterClick) {
        afterClick();
    }
    if (!closesPopover) {
        bus.control("ActivateTray", {0, 0});
    }
    ASSERT_TRUE(waitUntil([&] { return !mappedWindow(display, "Orvane status"); }));
}

// Where the popover's power control is. The power card lies under the header: 12 of padding, a
// header of about 20, 12 of spacing, then 68 of card.
inline QPoint powerControl(const QRect& popover) {
    return popover.topLeft() + QPoint(100, 70);
}

// Presses the popover's power control.
inline void pressPowerInPopover(PrivateBus& bus, testing::XClient& x, const QString& display,
                                const QString& log) {
    pressInPopover(bus, x, display, powerControl, log);
}

// Presses the popover's power control until `done` holds (a start shown, a stop told), within
// `limitMillis`. A press that meets the popover before it takes clicks, or the last steps of a
// stop (the control is disabled until they end), is not taken; a start or a stop shows within
// seconds, so the control is pressed again only after 20 s without it.
inline bool pressUntil(QProcess& host, const std::function<void()>& pressPower,
                       const std::function<bool()>& done, int limitMillis) {
    return waitFor(
        host,
        [&] {
            pressPower();
            return waitUntil(done, 20'000);
        },
        limitMillis);
}

// The soft limit on open files each host starts with, below the hard one it raises it to; a
// host started with it shows when its own code runs (ownCodeRuns).
inline rlim_t startingFileLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return std::min<rlim_t>(512, limit.rlim_max / 2);
}

// For startHost's `inChild`: the process starts with startingFileLimit().
inline void startWithStartingFileLimit() {
    const rlim_t starting = startingFileLimit();
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = starting;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Whether the program has raised its limit on open files: its own code runs. Before that the
// loader and the libraries set themselves up.
inline bool ownCodeRuns(qint64 pid, rlim_t starting) {
    QFile limits(QString("/proc/%1/limits").arg(pid));
    if (!limits.open(QIODevice::ReadOnly)) {
        return false;
    }
    for (const QByteArray& line : limits.readAll().split('\n')) {
        if (line.startsWith("Max open files")) {
            // "Max open files  SOFT  HARD  files"
            const QList<QByteArray> fields = line.simplified().split(' ');
            return fields.size() >= 5 && fields[3].toULongLong() != starting;
        }
    }
    return false;
}

// The application's environment on the X server `display` and the private `bus`, with `home` as
// its home and a runtime folder of its own there, made here for its owner alone.
inline std::vector<std::pair<QString, QString>>
appEnvironment(const QString& display, const PrivateBus& bus, const QString& home) {
    QDir(home).mkpath("run");
    const QString runtimeFolder = QDir(home).filePath("run");
    QFile::setPermissions(runtimeFolder,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // libxkbcommon-x11 hands strndup atom names that are not NUL-terminated within their
    // length; strict string checks read past them. That is the library's, not the host's.
    const QString sanitizer = qEnvironmentVariable("ASAN_OPTIONS");
    return {
        {"ASAN_OPTIONS", (sanitizer.isEmpty() ? "" : sanitizer + ":") + "strict_string_checks=0"},
        {"DISPLAY", display},
        {"DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(bus.address())},
        {"XDG_RUNTIME_DIR", runtimeFolder},
        // Where the single-instance lock lives.
        {"HOME", home},
        {"QT_QPA_PLATFORM", "xcb"},
        {"QT_SCALE_FACTOR", "1"}};
}

// The reference tablet on the stream port, with a decoder for H.264 and its certificates in
// `certificates`, as `deviceId` named `name`, writing its events to `out`; `extra` arguments
// after those.
inline std::unique_ptr<QProcess> startTablet(const QString& certificates, const QString& deviceId,
                                             const QString& name, const QString& out,
                                             const QStringList& extra = {}) {
    auto tablet = std::make_unique<QProcess>();
    tablet->setProgram(QStringLiteral(ORVANE_TABLET_PATH));
    tablet->setArguments(QStringList{"--port", "9000", "--cert-dir", certificates, "--device-id",
                                     deviceId, "--device-name", name, "--decode", "--auto-report",
                                     "1", "--auto-report-after-frames", "1", "--decoder",
                                     "0:h264:1:40000000:3/52/0xFFFF,2/52/0xFFFF,1/52/0xFFFF"} +
                         extra);
    tablet->setStandardOutputFile(out);
    tablet->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tablet->start();
    EXPECT_TRUE(tablet->waitForStarted(5000));
    return tablet;
}

inline xcb_atom_t atomOf(testing::XClient& x, const char* name) {
    platform::XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        x.c(), xcb_intern_atom(x.c(), 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// The pairing question on screen: the viewable dialog called "Orvane" (the main window may share
// its name, but is no dialog).
inline std::optional<xcb_window_t> questionWindow(testing::XClient& x) {
    const QString display = QString::fromStdString(x.connection().displayName());
    const xcb_atom_t type = atomOf(x, "_NET_WM_WINDOW_TYPE");
    const xcb_atom_t dialog = atomOf(x, "_NET_WM_WINDOW_TYPE_DIALOG");
    const QString tree = run("xwininfo", {"-root", "-tree"}, display);
    const QRegularExpression line("^\\s*(0x[0-9a-f]+) \"Orvane\":");
    for (const QString& entry : tree.split('\n')) {
        const auto match = line.match(entry);
        bool ok = false;
        const auto window = static_cast<xcb_window_t>(match.captured(1).toUInt(&ok, 16));
        if (!match.hasMatch() || !ok ||
            !run("xwininfo", {"-id", match.captured(1)}, display).contains("IsViewable")) {
            continue;
        }
        platform::XcbReply<xcb_get_property_reply_t> types(xcb_get_property_reply(
            x.c(), xcb_get_property(x.c(), 0, window, type, XCB_ATOM_ATOM, 0, 16), nullptr));
        if (!types || types->format != 32) {
            continue;
        }
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(types.get()));
        const int count = xcb_get_property_value_length(types.get()) / 4;
        if (std::find(atoms, atoms + count, dialog) != atoms + count) {
            return window;
        }
    }
    return std::nullopt;
}

// A new tablet asks for approval: once the question is up the user focuses it, lets a second go
// by and presses Alt+A (Allow's key: Return counts only after a click into the question); then
// ten frames of video. The question takes no key until it has had a quiet second since it got the
// keyboard, which a loaded host may notice late: while it stays up, the user tries again. The logs of both programs are shown when
// it does not come.
inline void approveAndWatch(QProcess& host, const QString& hostLog, QProcess& tablet,
                            const QString& tabletOut, testing::XClient& x) {
    const auto streaming = [&] {
        return eventsIn(tabletOut, "videoFrame").size() >= 10 ||
               tablet.state() == QProcess::NotRunning;
    };
    ASSERT_TRUE(waitFor(host,
                        [&] {
                            if (streaming()) {
                                return true;
                            }
                            const auto question = questionWindow(x);
                            if (!question) {
                                return false;
                            }
                            xcb_set_input_focus(x.c(), XCB_INPUT_FOCUS_PARENT, *question,
                                                XCB_CURRENT_TIME);
                            x.sync();
                            QThread::msleep(1500);
                            pressWith(x, altKey, aKey);
                            waitUntil([&] { return streaming() || !questionWindow(x); }, 5'000);
                            return streaming();
                        }))
        << contentsOf(hostLog) << contentsOf(tabletOut);
    ASSERT_GE(eventsIn(tabletOut, "videoFrame").size(), 10U) << contentsOf(tabletOut);
}

} // namespace orvane::testsupport
