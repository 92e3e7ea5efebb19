// The display-settings window end to end: the real program on Xorg with the dummy driver, two of
// its outputs enabled as the computer's own screens, streaming to the reference tablet. The window
// opens from the popover and shows both screens and the tablet where the canvas's miniature
// layout puts them; XTest drags on the real window move the tablet's output to the other side
// without a reconnect and move a computer screen, whose undo restores the outputs; a rotation
// chosen in the row has the tablet come back in portrait. Another program's window on the
// tablet's display goes with it all along. A quit while a screen move waits for the
// screens to settle ends the program at once. The tests wait for events and pixels, never for a
// time.

#include "Orvane/ui-settings/DisplayLayout.hpp"
#include "Orvane/ui-settings/ScreenArrangementView.hpp"
#include "Platform/displays/X11Connection.hpp"
#include "tests/Platform/x11/WindowManager.hpp"
#include "tests/Platform/x11/XClient.hpp"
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
#include <QImage>
#include <QRect>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <X11/keysym.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sstream>
#include <xcb/randr.h>
#include <xcb/xtest.h>

namespace {

using orvane::DisplayLayout;
using orvane::LayoutScreen;
using orvane::LayoutTablet;
using orvane::Rect;
using orvane::testing::TestXServer;
using orvane::testing::XClient;
using namespace orvane::testsupport;

// Each enabled output's rectangle on the root, as xrandr reports it.
std::map<QString, QRect> outputs(const QString& display) {
    std::map<QString, QRect> found;
    const QRegularExpression pattern(
        "^(\\S+) connected (?:primary )?(\\d+)x(\\d+)\\+(-?\\d+)\\+(-?\\d+)");
    for (const QString& line : run("xrandr", {}, display).split('\n')) {
        const auto match = pattern.match(line);
        if (match.hasMatch()) {
            found[match.captured(1)] = QRect(match.captured(4).toInt(), match.captured(5).toInt(),
                                             match.captured(2).toInt(), match.captured(3).toInt());
        }
    }
    return found;
}

// What the root window shows in `area`.
QImage grab(XClient& x, const QRect& area) {
    xcb_generic_error_t* error = nullptr;
    orvane::platform::XcbReply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        x.c(),
        xcb_get_image(x.c(), XCB_IMAGE_FORMAT_Z_PIXMAP, x.root(),
                      static_cast<std::int16_t>(area.x()), static_cast<std::int16_t>(area.y()),
                      static_cast<std::uint16_t>(area.width()),
                      static_cast<std::uint16_t>(area.height()), ~0U),
        &error));
    free(error);
    if (!reply) {
        return {};
    }
    // B, G, R, X bytes: what QImage's RGB32 holds on a little-endian machine.
    const QImage view(xcb_get_image_data(reply.get()), area.width(), area.height(),
                      area.width() * 4, QImage::Format_RGB32);
    return view.copy();
}

// Where the CRTC that drives `output` stands on the root, read from the server at once (xrandr
// probes the outputs first, which can take long); none when the output drives none.
std::optional<QPoint> crtcOrigin(XClient& x, const QString& output) {
    using orvane::platform::XcbReply;
    XcbReply<xcb_randr_get_screen_resources_current_reply_t> resources(
        xcb_randr_get_screen_resources_current_reply(
            x.c(), xcb_randr_get_screen_resources_current(x.c(), x.root()), nullptr));
    if (!resources) {
        return std::nullopt;
    }
    const auto* ids = xcb_randr_get_screen_resources_current_outputs(resources.get());
    const int count = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
    for (int i = 0; i < count; ++i) {
        XcbReply<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(
            x.c(), xcb_randr_get_output_info(x.c(), ids[i], resources->config_timestamp), nullptr));
        if (!info || info->crtc == XCB_NONE) {
            continue;
        }
        const QString name = QString::fromLatin1(
            reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
            xcb_randr_get_output_info_name_length(info.get()));
        if (name != output) {
            continue;
        }
        XcbReply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
            x.c(), xcb_randr_get_crtc_info(x.c(), info->crtc, resources->config_timestamp),
            nullptr));
        return crtc ? std::optional<QPoint>(QPoint(crtc->x, crtc->y)) : std::nullopt;
    }
    return std::nullopt;
}

void drag(XClient& x, QPoint from, QPoint to) {
    x.warpPointer(static_cast<std::int16_t>(from.x()), static_cast<std::int16_t>(from.y()));
    xcb_test_fake_input(x.c(), XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    x.sync();
    constexpr int steps = 12;
    for (int step = 1; step <= steps; ++step) {
        const QPoint at = from + (to - from) * step / steps;
        xcb_test_fake_input(x.c(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x.root(),
                            static_cast<std::int16_t>(at.x()), static_cast<std::int16_t>(at.y()),
                            0);
        x.sync();
    }
    xcb_test_fake_input(x.c(), XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    x.sync();
}

// The keycode the server's keymap gives `keysym`; 0 when none does.
std::uint8_t keycodeOf(XClient& x, xcb_keysym_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(x.c());
    const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    orvane::platform::XcbReply<xcb_get_keyboard_mapping_reply_t> reply(
        xcb_get_keyboard_mapping_reply(
            x.c(), xcb_get_keyboard_mapping(x.c(), setup->min_keycode, count), nullptr));
    if (!reply) {
        return 0;
    }
    const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(reply.get());
    const int perKey = reply->keysyms_per_keycode;
    for (int key = 0; key < count; ++key) {
        for (int column = 0; column < perKey; ++column) {
            if (symbols[key * perKey + column] == keysym) {
                return static_cast<std::uint8_t>(setup->min_keycode + key);
            }
        }
    }
    return 0;
}

// ---- Reading the window's pixels ----------------------------------------------------------------

// The colour of row `y` when every pixel from `x0` to `x1` has it.
std::optional<QRgb> uniformRow(const QImage& image, int y, int x0, int x1) {
    if (y < 0 || y >= image.height()) {
        return std::nullopt;
    }
    const QRgb first = image.pixel(x0, y);
    for (int x = x0 + 1; x <= x1; ++x) {
        if (image.pixel(x, y) != first) {
            return std::nullopt;
        }
    }
    return first;
}

// Where the arrangement canvas lies in the window's picture: the one rectangle of the canvas's
// height whose top and bottom rows are drawn in one colour that the window's margin does not
// have. Its corners are rounded, so rows are compared away from them.
std::optional<QRect> findCanvas(const QImage& image) {
    constexpr int height = orvane::ScreenArrangementView::canvasHeight;
    const int x0 = 48;
    const int x1 = image.width() - 49;
    for (int y = 1; y + height - 1 < image.height(); ++y) {
        const auto top = uniformRow(image, y, x0, x1);
        if (!top || *top == image.pixel(2, y) || uniformRow(image, y + height - 1, x0, x1) != top) {
            continue;
        }
        // The side edges, on rows where the tablet's glow may tint one of them but not all.
        int left = image.width() / 2;
        int right = image.width() / 2;
        for (const int row : {y + 20, y + height / 2, y + height - 21}) {
            for (int x = 0; x < left; ++x) {
                if (image.pixel(x, row) == *top) {
                    left = x;
                    break;
                }
            }
            for (int x = image.width() - 1; x > right; --x) {
                if (image.pixel(x, row) == *top) {
                    right = x;
                    break;
                }
            }
        }
        return QRect(left, y, right - left + 1, height);
    }
    return std::nullopt;
}

// Rows below `from` that are drawn in one colour, unlike the row above them (also drawn in one
// colour): the edges of panels and dividers, never text.
std::vector<int> edgesBelow(const QImage& image, int from) {
    std::vector<int> found;
    const int x0 = 48;
    const int x1 = image.width() - 49;
    for (int y = from + 1; y < image.height(); ++y) {
        const auto row = uniformRow(image, y, x0, x1);
        const auto above = uniformRow(image, y - 1, x0, x1);
        if (row && above && row != above) {
            found.push_back(y);
        }
    }
    return found;
}

int saturation(QRgb colour) {
    return std::max({qRed(colour), qGreen(colour), qBlue(colour)}) -
           std::min({qRed(colour), qGreen(colour), qBlue(colour)});
}

// The bounding box of the accent-coloured pixels in `area` (a link drawn in the accent, say).
std::optional<QRect> accentIn(const QImage& image, const QRect& area) {
    QRect found;
    for (int y = area.top(); y <= area.bottom() && y < image.height(); ++y) {
        for (int x = area.left(); x <= area.right() && x < image.width(); ++x) {
            if (saturation(image.pixel(x, y)) >= 80) {
                found |= QRect(x, y, 1, 1);
            }
        }
    }
    return found.isEmpty() ? std::nullopt : std::optional<QRect>(found);
}

// Where to click the popover's "Display Settings…" row: the last row of the card above Quit,
// whose centre lies 64 above the popover's bottom (Quit's 24 above it, "Open Orvane…"'s 88). Its
// icon, drawn in the accent, gives the exact height when one is found near there; a picture
// taken while the popover paints, or an icon drawn dim, then leaves the estimate rather than
// sending the click to a neighbouring row.
QPoint displaySettingsRow(XClient& x, const QRect& popover) {
    const QImage image = grab(x, popover);
    const int expected = image.height() - 1 - 64;
    // Runs of rows with an accent pixel in the icons' column: {top, bottom}.
    std::vector<std::pair<int, int>> icons;
    bool inIcon = false;
    for (int y = 0; y < image.height(); ++y) {
        bool accent = false;
        for (int column = 16; column < 48 && column < image.width(); ++column) {
            accent = accent || saturation(image.pixel(column, y)) >= 80;
        }
        if (accent && !inIcon) {
            icons.push_back({y, y});
        }
        if (accent) {
            icons.back().second = y;
        }
        inIcon = accent;
    }
    int row = expected;
    int nearest = 13; // farther than this is another row's icon
    for (const auto& [top, bottom] : icons) {
        const int centre = (top + bottom) / 2;
        if (std::abs(centre - expected) < nearest) {
            nearest = std::abs(centre - expected);
            row = centre;
        }
    }
    return popover.topLeft() + QPoint(popover.width() / 2, row);
}

// ---- The miniature ------------------------------------------------------------------------------

// The miniature the canvas draws for the outputs: the computer's screens and the tablet's display.
DisplayLayout miniature(const std::map<QString, QRect>& outputs, const QString& tabletOutput,
                        const QRect& canvas) {
    std::vector<LayoutScreen> screens;
    std::optional<LayoutTablet> tablet;
    std::uint32_t id = 1;
    for (const auto& [name, rect] : outputs) {
        const Rect bounds{double(rect.x()), double(rect.y()), double(rect.width()),
                          double(rect.height())};
        if (name == tabletOutput) {
            tablet = LayoutTablet{bounds, rect.height() > rect.width()
                                              ? orvane::transport::WireRotation::rotated90
                                              : orvane::transport::WireRotation::standard};
        } else {
            screens.push_back({id++, name.toStdString(), bounds, false});
        }
    }
    constexpr double inset = orvane::ScreenArrangementView::inset;
    return DisplayLayout::compute(screens, tablet, canvas.width() - 2 * inset,
                                  orvane::ScreenArrangementView::areaHeight);
}

// A drawn frame of the miniature in the window.
QRectF inWindow(const Rect& frame, const QRect& canvas) {
    constexpr double inset = orvane::ScreenArrangementView::inset;
    return {canvas.left() + inset + frame.x, canvas.top() + inset + frame.y, frame.width,
            frame.height};
}

class DisplaySettingsX11E2e : public ::testing::Test {
protected:
    void SetUp() override {
        server = TestXServer::start(TestXServer::Kind::xorgDummy);
        if (!server) {
            GTEST_SKIP() << "no Xorg with the dummy driver: " << TestXServer::lastFailure();
        }
        testApplication();
        ASSERT_TRUE(home.isValid());
        ASSERT_TRUE(bus.isRunning());
        ASSERT_TRUE(bus.startFakeServices({"--tray"}));
        display = QString::fromStdString(server->displayName());
        // The second computer screen: DUMMY1 right of DUMMY0.
        run("xrandr", {"--addmode", "DUMMY1", "1024x768"}, display);
        run("xrandr", {"--output", "DUMMY1", "--mode", "1024x768", "--right-of", "DUMMY0"},
            display);
        ASSERT_TRUE(outputs(display).contains("DUMMY1"))
            << run("xrandr", {}, display).toStdString();
        environment = appEnvironment(display, bus, home.path());
    }

    // A tablet with a display section, so that it may rotate.
    std::unique_ptr<QProcess> startTablet(const QString& out) {
        return orvane::testsupport::startTablet(
            home.filePath("tablet"), "settings-e2e", "Settings Tablet", out,
            {"--display", "2560:1600:2400:1500:0xFFFF,0xFFFF,0xFFFF"});
    }

    // The output of the tablet's virtual display: the one that is not the computer's.
    QString tabletOutputIn(const std::map<QString, QRect>& all) const {
        for (const auto& [name, rect] : all) {
            if (!computerScreens.contains(name)) {
                return name;
            }
        }
        return {};
    }

    // The window keeps its screen when screens move, so it is looked up again each time.
    void findWindowAgain() {
        if (auto now = mappedWindow(display, "Display Settings")) {
            window = now;
        }
    }

    // Whether the window shows the outputs as they are now: the canvas found, and the face of
    // each of the `screens` computer screens and of the tablet at its place in the miniature.
    // Keeps what it read.
    bool showsOutputs(XClient& x, std::size_t screens = 2) {
        findWindowAgain();
        picture = grab(x, *window);
        canvas = findCanvas(picture);
        if (!canvas) {
            return false;
        }
        const auto now = outputs(display);
        layout = miniature(now, tabletOutputIn(now), *canvas);
        if (layout.screens.size() != screens || !layout.tablet) {
            return false;
        }
        if (!drawnAt(layout.tablet->frame, true)) {
            return false;
        }
        for (const auto& screen : layout.screens) {
            if (!drawnAt(screen.frame, false)) {
                return false;
            }
        }
        return true;
    }

    // Each face is drawn in the accent's gradient; only the tablet glows, so a little above it
    // the canvas is tinted and above a screen it is not.
    bool drawnAt(const Rect& frame, bool glows) const {
        const auto [face, above] = probes(frame);
        return saturation(picture.pixel(face)) >= 60 &&
               (saturation(picture.pixel(above)) >= 12) == glows;
    }

    std::pair<QPoint, QPoint> probes(const Rect& frame) const {
        const QRectF drawn = inWindow(frame, *canvas);
        return {QPoint(static_cast<int>(drawn.center().x()),
                       static_cast<int>(drawn.top() + 0.4 * drawn.height())),
                QPoint(static_cast<int>(drawn.center().x()), static_cast<int>(drawn.top() - 5))};
    }

    // What the probes read, for a failure's message.
    std::string probed() const {
        if (!canvas) {
            return "no canvas found\n";
        }
        std::ostringstream text;
        const auto line = [&](const std::string& name, const Rect& frame) {
            const auto [face, above] = probes(frame);
            text << name << " at " << frame.x << "," << frame.y << " " << frame.width << "x"
                 << frame.height << ": face " << saturation(picture.pixel(face)) << ", above "
                 << saturation(picture.pixel(above)) << "\n";
        };
        if (layout.tablet) {
            line("tablet", layout.tablet->frame);
        }
        for (const auto& screen : layout.screens) {
            line(screen.name, screen.frame);
        }
        return text.str();
    }

    Rect screenFrame(const std::string& name) const {
        for (const auto& screen : layout.screens) {
            if (screen.name == name) {
                return screen.frame;
            }
        }
        return {};
    }

    // The application's windows that are mapped now.
    QStringList visibleWindows() const {
        return run("xdotool", {"search", "--onlyvisible", "--class", "orvane"}, display)
            .split('\n', Qt::SkipEmptyParts);
    }

    std::string freshShot(XClient& x, const QString& name) {
        picture = grab(x, *window);
        return saveShot(name);
    }

    std::string saveShot(const QString& name) {
        const QString path = home.filePath("window-" + name + ".png");
        picture.save(path);
        return "the window: " + path.toStdString();
    }

    // From the launch at login to the display-settings window open over a streaming tablet,
    // which was allowed with Return; the window and the tablet's events file are kept.
    void streamAndOpenTheWindow(XClient& x) {
        const auto before = outputs(display);
        host =
            startHost(QStringLiteral(ORVANE_APP_PATH), {"--launched-at-login"}, home, environment);
        ASSERT_NE(host, nullptr);
        ASSERT_TRUE(waitFor(host->process, [&] {
            return !bus.control("TrayItems").arguments().value(0).toStringList().isEmpty();
        })) << contentsOf(host->log);

        ASSERT_TRUE(pressUntil(
            host->process, [&] { pressPowerInPopover(bus, x, display, host->log); },
            [&] { return outputs(display).size() > before.size(); }, hostStartMillis))
            << contentsOf(host->log);
        ASSERT_TRUE(waitFor(host->process, listening)) << contentsOf(host->log);
        tabletOut = home.filePath("tablet.out");
        tablet = startTablet(tabletOut);
        approveAndWatch(host->process, host->log, *tablet, tabletOut, x);
        if (HasFatalFailure()) {
            return;
        }
        openTheWindow(x);
    }

    // Opens the display-settings window from the popover.
    void openTheWindow(XClient& x) {
        // The popover's "Display Settings…" row, the second of the card above Quit, found where
        // two pictures of the popover a moment apart agree (on a busy machine it may still be
        // painting). A press that opened nothing, the popover having moved under it, is made
        // again.
        const auto settledRow = [&x](const QRect& popover) {
            QPoint row = displaySettingsRow(x, popover);
            for (int look = 0; look < 20; ++look) {
                QThread::msleep(100);
                const QPoint again = displaySettingsRow(x, popover);
                if (again == row) {
                    break;
                }
                row = again;
            }
            return row;
        };
        const auto opened = [&] {
            return (window = mappedWindow(display, "Display Settings")).has_value();
        };
        for (int press = 0; press < 3 && !opened(); ++press) {
            pressInPopover(bus, x, display, settledRow, host->log, true);
            waitFor(host->process, opened, 15'000);
        }
        ASSERT_TRUE(opened()) << contentsOf(host->log)
                              << run("xwininfo", {"-root", "-tree"}, display).toStdString();
    }

    std::unique_ptr<TestXServer> server;
    QStringList computerScreens{"DUMMY0", "DUMMY1"};
    QString tabletOut;
    std::unique_ptr<QProcess> tablet;
    std::optional<QRect> window;
    QImage picture;
    std::optional<QRect> canvas;
    DisplayLayout layout;
    QTemporaryDir home;
    PrivateBus bus;
    QString display;
    std::vector<std::pair<QString, QString>> environment;
    std::unique_ptr<HostProgram> host;
};

TEST_F(DisplaySettingsX11E2e, TabletMoveRotationAndScreenUndoThroughTheWindow) {
    XClient x(server->displayName());
    streamAndOpenTheWindow(x);
    if (HasFatalFailure()) {
        return;
    }

    // The window shows both screens and the tablet where the miniature puts them.
    const auto started = outputs(display);
    ASSERT_EQ(started.size(), 3U);
    const QString tabletOutput = tabletOutputIn(started);
    ASSERT_LT(started.at(tabletOutput).x(), started.at("DUMMY0").x())
        << "the tablet starts left of the main screen";
    // The window opens where the root window begins (there is no window manager to place it),
    // here on the tablet's display: it is put on the main screen, where it stays whatever the
    // tablet does.
    {
        const QString id =
            run("xdotool", {"search", "--onlyvisible", "--name", "^Display Settings$"}, display)
                .split('\n', Qt::SkipEmptyParts)
                .value(0);
        ASSERT_FALSE(id.isEmpty()) << run("xwininfo", {"-root", "-tree"}, display).toStdString();
        const QPoint onMain = started.at("DUMMY0").topLeft() + QPoint(100, 100);
        run("xdotool", {"windowmove", id, QString::number(onMain.x()), QString::number(onMain.y())},
            display);
        ASSERT_TRUE(waitFor(host->process, [&] {
            findWindowAgain();
            return window->topLeft() == onMain;
        })) << run("xwininfo", {"-root", "-tree"}, display).toStdString();
    }
    ASSERT_TRUE(waitFor(host->process, [&] { return showsOutputs(x); }))
        << saveShot("start") << probed();

    // Another program's window on the tablet's display, 100 across and 80 down from its corner.
    // It goes wherever the display goes, whole on it.
    const QRect tabletAtStart = started.at(tabletOutput);
    const xcb_window_t onTablet = xcb_generate_id(x.c());
    xcb_create_window(x.c(), XCB_COPY_FROM_PARENT, onTablet, x.root(),
                      static_cast<std::int16_t>(tabletAtStart.x() + 100),
                      static_cast<std::int16_t>(tabletAtStart.y() + 80), 400, 300, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_map_window(x.c(), onTablet);
    x.sync();
    const auto placeOf = [&x](xcb_window_t window) {
        orvane::platform::XcbReply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(x.c(), xcb_get_geometry(x.c(), window), nullptr));
        return geometry ? QRect(geometry->x, geometry->y, geometry->width, geometry->height)
                        : QRect();
    };

    // The tablet dragged right of DUMMY1: its output moves there, the stream goes on.
    {
        const QRectF tabletFrame = inWindow(layout.tablet->frame, *canvas);
        const QRectF dummy1 = inWindow(screenFrame("DUMMY1"), *canvas);
        const QPoint from = window->topLeft() + tabletFrame.center().toPoint();
        const QPoint by =
            QPointF(dummy1.right() + 3 - tabletFrame.left(), dummy1.top() - tabletFrame.top())
                .toPoint();
        const std::size_t framesBefore = eventsIn(tabletOut, "videoFrame").size();
        drag(x, from, from + by);
        ASSERT_TRUE(waitFor(host->process,
                            [&] {
                                const auto now = outputs(display);
                                return now.contains(tabletOutput) &&
                                       now.at(tabletOutput).left() == now.at("DUMMY1").right() + 1;
                            }))
            << run("xrandr", {}, display).toStdString() << contentsOf(host->log);
        const auto moved = outputs(display);
        EXPECT_EQ(moved.at("DUMMY1").left(), moved.at("DUMMY0").right() + 1);
        ASSERT_TRUE(waitFor(host->process, [&] {
            return eventsIn(tabletOut, "videoFrame").size() > framesBefore + 10;
        })) << contentsOf(tabletOut);
        EXPECT_EQ(eventsIn(tabletOut, "hello").size(), 1U) << contentsOf(tabletOut);
        EXPECT_TRUE(eventsIn(tabletOut, "sessionEnd").empty()) << contentsOf(tabletOut);
        EXPECT_EQ(tablet->state(), QProcess::Running);
        ASSERT_TRUE(waitFor(host->process, [&] { return showsOutputs(x); }))
            << saveShot("moved") << probed();
        EXPECT_EQ(placeOf(onTablet).topLeft(),
                  outputs(display).at(tabletOutput).topLeft() + QPoint(100, 80))
            << run("xwininfo", {"-root", "-tree"}, display).toStdString();
    }

    // A rotation chosen in the row's picker: the tablet is disconnected and, back, streams in
    // portrait on a portrait output.
    {
        const std::vector<int> edges = edgesBelow(picture, canvas->bottom() + 1);
        ASSERT_FALSE(edges.empty()) << saveShot("rows");
        // The rows panel's top edge, and the divider under the rotation row.
        const int panelTop = edges.front();
        const auto divider =
            std::find_if(edges.begin(), edges.end(), [&](int y) { return y > panelTop + 1; });
        ASSERT_NE(divider, edges.end()) << saveShot("rows");
        // The picker, as wide as its longest entry (well over 150), ends 12 before the panel's
        // right edge.
        const QPoint picker =
            window->topLeft() + QPoint(canvas->right() - 12 - 75, (panelTop + *divider) / 2);
        const QStringList shown = visibleWindows();
        // On a loaded machine the click's release can reach the menu after its guard against
        // the opening click has run out and pick the rotation in effect, which closes the menu
        // and changes nothing: click again then.
        bool opened = false;
        for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
            click(x, picker);
            opened = waitFor(
                host->process, [&] { return visibleWindows().size() > shown.size(); }, 15'000);
        }
        ASSERT_TRUE(opened) << "no rotation menu; " << freshShot(x, "no-menu");
        press(x, keycodeOf(x, XK_Down));
        press(x, returnKey);

        ASSERT_TRUE(tablet->waitForFinished(45'000)) << contentsOf(tabletOut);
        tabletOut = home.filePath("tablet-again.out");
        tablet = startTablet(tabletOut);
        const auto decoded = [&] {
            std::vector<nlohmann::json> found;
            for (auto& frame : eventsIn(tabletOut, "videoFrame")) {
                if (frame.contains("decodedWidth")) {
                    found.push_back(std::move(frame));
                }
            }
            return found;
        };
        ASSERT_TRUE(waitFor(host->process, [&] { return decoded().size() >= 5; }))
            << contentsOf(tabletOut) << contentsOf(host->log);
        for (const auto& frame : decoded()) {
            EXPECT_GT(frame["decodedHeight"].get<int>(), frame["decodedWidth"].get<int>()) << frame;
        }
        const auto portrait = outputs(display);
        const QRect output = portrait.at(tabletOutputIn(portrait));
        EXPECT_GT(output.height(), output.width());
        EXPECT_TRUE(output.contains(placeOf(onTablet)))
            << run("xwininfo", {"-root", "-tree"}, display).toStdString();
        ASSERT_TRUE(waitFor(host->process, [&] { return showsOutputs(x); }))
            << saveShot("portrait") << probed();
    }

    // DUMMY1 dragged left of DUMMY0 moves there; the Undo under the canvas puts every output
    // back where it was.
    {
        const auto beforeMove = outputs(display);
        findWindowAgain();
        const QPoint onMain = window->topLeft() - beforeMove.at("DUMMY0").topLeft();
        ASSERT_TRUE(beforeMove.at("DUMMY0").contains(window->center()));
        const QRectF main = inWindow(screenFrame("DUMMY0"), *canvas);
        const QRectF side = inWindow(screenFrame("DUMMY1"), *canvas);
        // Taken near its right edge, so that the pointer stays on the root window.
        const QPoint from = window->topLeft() + QPoint(static_cast<int>(side.right()) - 6,
                                                       static_cast<int>(side.center().y()));
        const QPoint by =
            QPointF(main.left() - 3 - side.right(), main.top() - side.top()).toPoint();
        drag(x, from, from + by);
        ASSERT_TRUE(waitFor(host->process,
                            [&] {
                                const auto now = outputs(display);
                                return now.at("DUMMY1").right() + 1 == now.at("DUMMY0").left();
                            }))
            << run("xrandr", {}, display).toStdString() << freshShot(x, "screen-drop")
            << contentsOf(host->log);

        // The window stayed with its screen, at the same place on it.
        ASSERT_TRUE(waitFor(host->process, [&] {
            findWindowAgain();
            return window->topLeft() - outputs(display).at("DUMMY0").topLeft() == onMain;
        })) << run("xwininfo", {"-root", "-tree"}, display).toStdString();

        std::optional<QRect> undo;
        ASSERT_TRUE(waitFor(host->process, [&] {
            findWindowAgain();
            picture = grab(x, *window);
            canvas = findCanvas(picture);
            return canvas &&
                   (undo = accentIn(picture, QRect(canvas->center().x(), canvas->bottom() + 2,
                                                   canvas->width() / 2, 40)));
        })) << saveShot("moved-screen");
        click(x, window->topLeft() + undo->center());
        ASSERT_TRUE(waitFor(host->process, [&] { return outputs(display) == beforeMove; }))
            << run("xrandr", {}, display).toStdString() << contentsOf(host->log);
        // Screens moved and put back, the tablet stayed connected all along, its window on it.
        EXPECT_EQ(tablet->state(), QProcess::Running);
        EXPECT_EQ(eventsIn(tabletOut, "hello").size(), 1U) << contentsOf(tabletOut);
        EXPECT_TRUE(eventsIn(tabletOut, "sessionEnd").empty()) << contentsOf(tabletOut);
        const auto back = outputs(display);
        EXPECT_TRUE(back.at(tabletOutputIn(back)).contains(placeOf(onTablet)))
            << run("xwininfo", {"-root", "-tree"}, display).toStdString();
    }
}

} // namespace

namespace {

// The window's "Open Desktop Display Settings…" row opens this desktop's own display settings,
// run with its arguments (no shell), or, on a bare window manager, a RandR tool; never a program
// that starts only inside another desktop (GNOME's, installed but refusing to run here). Where
// there is none, the window says so under the row: it grows by that line. The programs are
// stand-ins on the host's PATH that record their arguments.
TEST_F(DisplaySettingsX11E2e, TheDesktopsDisplaySettingsOpenOrTheWindowSaysThereAreNone) {
    XClient x(server->displayName());
    const auto manager = orvane::testing::WindowManager::start(server->displayName());
    if (!manager) {
        GTEST_SKIP() << "no openbox";
    }
    QTemporaryDir programs;
    ASSERT_TRUE(programs.isValid());
    const auto install = [&](const QString& name, int status) {
        QFile file(programs.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // PATH holds only this folder: the script uses the shell's own printf.
        file.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" +
                   programs.filePath(name + ".args").toUtf8() + "'\nexit " +
                   QByteArray::number(status) + "\n");
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                            QFileDevice::ExeOwner);
    };
    struct Case {
        const char* name;
        const char* desktop;
        QStringList installed;
        QString opens;
        QString arguments;
    };
    const Case cases[] = {
        {"a bare window manager with a RandR tool",
         "",
         {"gnome-control-center", "arandr"},
         "arandr",
         "\n"},
        {"GNOME", "GNOME", {"gnome-control-center", "arandr"}, "gnome-control-center", "display\n"},
        {"a bare window manager with nothing to open", "", {"gnome-control-center"}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString& entry : QDir(programs.path()).entryList(QDir::Files)) {
            QFile::remove(programs.filePath(entry));
        }
        for (const QString& name : c.installed) {
            // GNOME's refuses to start outside GNOME.
            install(name, name == "gnome-control-center" && QString(c.desktop) != "GNOME");
        }
        auto variables = environment;
        variables.emplace_back("PATH", programs.path());
        variables.emplace_back("XDG_CURRENT_DESKTOP", c.desktop);
        host = startHost(QStringLiteral(ORVANE_APP_PATH), {"--launched-at-login"}, home, variables);
        ASSERT_NE(host, nullptr);
        ASSERT_TRUE(waitFor(host->process, [&] {
            return !bus.control("TrayItems").arguments().value(0).toStringList().isEmpty();
        })) << contentsOf(host->log);
        openTheWindow(x);
        if (HasFatalFailure()) {
            return;
        }
        // The row fills the last panel, whose bottom lies 24 above the window's.
        const QRect opened = *window;
        const QPoint row(opened.center().x(), opened.bottom() - 24 - 28);
        const auto ran = [&](const QString& name) {
            return QFileInfo(programs.filePath(name + ".args")).size() > 0;
        };
        const auto grew = [&] {
            const auto now = mappedWindow(display, "Display Settings");
            return now && now->height() > opened.height();
        };
        // A click that meets the window before it takes clicks is made again.
        ASSERT_TRUE(waitFor(
            host->process,
            [&] {
                click(x, row);
                return waitUntil([&] { return c.opens.isEmpty() ? grew() : ran(c.opens); }, 3000);
            },
            45'000))
            << contentsOf(host->log) << freshShot(x, "system-settings");
        if (!c.opens.isEmpty()) {
            QFile arguments(programs.filePath(c.opens + ".args"));
            ASSERT_TRUE(arguments.open(QIODevice::ReadOnly));
            EXPECT_EQ(QString::fromUtf8(arguments.readAll()), c.arguments);
            EXPECT_FALSE(grew());
        }
        for (const QString& name : c.installed) {
            if (name != c.opens) {
                EXPECT_FALSE(ran(name)) << name.toStdString();
            }
        }
        signal(host->process, SIGTERM);
        ASSERT_TRUE(host->process.waitForFinished(20'000)) << contentsOf(host->log);
        EXPECT_EQ(host->process.exitCode(), 0) << contentsOf(host->log);
        ASSERT_TRUE(waitUntil([&] {
            return bus.control("TrayItems").arguments().value(0).toStringList().isEmpty();
        }));
    }
}

// A quit while a screen move reads the screens back ends the program at once. DUMMY2 overlaps
// the main screen, so no read-back after a move is sound and the move would wait its whole
// two seconds; the quit ends that wait. The test prints how long each step of the quit took.
TEST_F(DisplaySettingsX11E2e, AQuitDuringAScreenMoveEndsAtOnce) {
    run("xrandr", {"--addmode", "DUMMY2", "800x600"}, display);
    run("xrandr", {"--output", "DUMMY2", "--mode", "800x600", "--pos", "100x0"}, display);
    ASSERT_TRUE(outputs(display).contains("DUMMY2")) << run("xrandr", {}, display).toStdString();
    computerScreens.append("DUMMY2");
    XClient x(server->displayName());
    streamAndOpenTheWindow(x);
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_TRUE(waitFor(host->process, [&] { return showsOutputs(x, 3); }))
        << saveShot("start") << probed();

    // DUMMY1 dragged below the main screen: once it stands there, the move is reading back.
    const QString tabletOutput = tabletOutputIn(outputs(display));
    const std::optional<QPoint> sideBefore = crtcOrigin(x, "DUMMY1");
    ASSERT_TRUE(sideBefore);
    const QRectF main = inWindow(screenFrame("DUMMY0"), *canvas);
    const QRectF side = inWindow(screenFrame("DUMMY1"), *canvas);
    const QPoint from = window->topLeft() + QPoint(static_cast<int>(side.right()) - 6,
                                                   static_cast<int>(side.center().y()));
    const QPoint by = QPointF(main.left() - side.left(), main.bottom() + 3 - side.top()).toPoint();
    QElapsedTimer moving;
    moving.start();
    drag(x, from, from + by);
    ASSERT_TRUE(waitFor(host->process, [&] { return crtcOrigin(x, "DUMMY1") != sideBefore; }))
        << run("xrandr", {}, display).toStdString() << freshShot(x, "screen-drop")
        << contentsOf(host->log);
    const qint64 moveSeen = moving.elapsed();

    // The quit: the tablet is told, the virtual display goes and the program ends.
    QElapsedTimer quitting;
    quitting.start();
    signal(host->process, SIGTERM);
    std::optional<qint64> told;
    std::optional<qint64> displayGone;
    while (host->process.state() != QProcess::NotRunning && quitting.elapsed() < 20'000) {
        if (!told && !eventsIn(tabletOut, "sessionEnd").empty()) {
            told = quitting.elapsed();
        }
        if (!displayGone && !crtcOrigin(x, tabletOutput)) {
            displayGone = quitting.elapsed();
        }
        host->process.waitForFinished(5);
    }
    const qint64 ended = quitting.elapsed();
    std::printf("the move was seen %lld ms after the drag; after SIGTERM the tablet was told at "
                "%lld ms, the display was gone at %lld ms and the program ended at %lld ms\n",
                static_cast<long long>(moveSeen), static_cast<long long>(told.value_or(-1)),
                static_cast<long long>(displayGone.value_or(-1)), static_cast<long long>(ended));
    ASSERT_EQ(host->process.state(), QProcess::NotRunning) << contentsOf(host->log);
    EXPECT_EQ(host->process.exitCode(), 0) << contentsOf(host->log);
    // The quit told the tablet and took the display away; the times above are for a person to
    // read, not a test's to judge.
    EXPECT_TRUE(told && displayGone) << contentsOf(host->log);
    // The quit ended the move's wait (up to two seconds): the move gave up, unconfirmed, while
    // the program quit, rather than being left to run out.
    const std::string log = contentsOf(host->log);
    const auto quitAt = log.find("] quitting");
    ASSERT_NE(quitAt, std::string::npos) << log;
    EXPECT_NE(log.find("[com.orvane.mac:ScreenArrangement] screen move: refused", quitAt),
              std::string::npos)
        << log;
    ASSERT_TRUE(tablet->waitForFinished(10'000));
    const auto ends = eventsIn(tabletOut, "sessionEnd");
    ASSERT_EQ(ends.size(), 1U) << contentsOf(tabletOut);
    EXPECT_EQ(ends.front()["reason"], "sharingStopped");
}

} // namespace
