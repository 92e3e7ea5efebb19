// The shell's look services offscreen: symbols, fonts, the desktop's appearance and the system
// settings links.

#include "Platform/shell/Fonts.hpp"
#include "Platform/shell/PortalDesktopLook.hpp"
#include "Platform/shell/QtApplicationShell.hpp"
#include "Platform/shell/RecordingDesktopLook.hpp"
#include "Platform/shell/Symbols.hpp"
#include "Platform/shell/SystemSettingsLinks.hpp"
#include "Platform/shell/WindowFrames.hpp"
#include "Platform/system/Log.hpp"
#include "Platform/system/MemoryUserDefaults.hpp"
#include "tests/support/QtTestSupport.hpp"
#include "tests/support/WidgetTestSupport.hpp"

#include <QApplication>
#include <QFile>
#include <QFontInfo>
#include <QPainter>
#include <QPalette>
#include <QScreen>
#include <QTemporaryDir>
#include <QWidget>
#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <string_view>

namespace orvane::platform {
namespace {

using testing::ElementsAre;

// Every symbol name the popover, the main window and the display-settings window draw.
const std::vector<std::string> symbolsInUse = {
    "antenna.radiowaves.left.and.right",
    "arrow.right.to.line",
    "arrow.triangle.2.circlepath",
    "arrow.up.right",
    "cable.connector",
    "chevron.right",
    "display",
    "ellipsis",
    "exclamationmark.triangle",
    "exclamationmark.triangle.fill",
    "gearshape",
    "ipad.landscape",
    "laptopcomputer",
    "macwindow",
    "plus",
    "power",
    "rectangle",
    "rotate.right",
    "textformat.size",
    "wifi",
    "xmark.circle",
};

// Widgets, fonts and palettes need a running QApplication in Qt, so the fixture asks for it before
// each test body. Classes derived from it must call this SetUp first.
class ShellTest : public testing::Test {
protected:
    void SetUp() override { testsupport::widgetApplication(); }
};

TEST_F(ShellTest, EverySymbolInUseResolvesAndDrawsInTheGivenColourOnly) {
    QStringList expected;
    for (const auto& name : symbolsInUse) {
        expected << QString::fromStdString(name);
    }
    // The two lists are compared position by position, so this one is sorted here and
    // symbolNames() has to return its names in the same order.
    expected.sort();
    EXPECT_EQ(symbolNames(), expected) << "no symbol without a use, none missing";

    const QColor tint(0x2B, 0xD4, 0xDB);
    for (const auto& name : symbolsInUse) {
        ASSERT_TRUE(hasSymbol(name)) << name;
        // ARGB32 keeps the colour unmultiplied by alpha, so a partly covered edge pixel can still
        // be compared with the tint itself.
        const QImage image = symbolImage(name, 24, tint).convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(image.size(), QSize(24, 24)) << name;
        int covered = 0;
        bool otherColour = false;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = QColor::fromRgba(image.pixel(x, y));
                // Faint edge pixels can lose colour precision through blending. Only those more
                // than half covered are counted and judged.
                if (pixel.alpha() > 128) {
                    ++covered;
                    QColor opaque = pixel;
                    // Alpha tells coverage here, not colour. It is raised to the tint's own 255 so
                    // that antialiasing is not mistaken for another colour; the 3 leaves room for
                    // rounding.
                    opaque.setAlpha(255);
                    otherColour |= !testsupport::sameColor(opaque, tint, 3);
                }
            }
        }
        // More than 10 of the 24 x 24 = 576 pixels must be covered, which catches a symbol that
        // has a name but an empty drawing.
        EXPECT_GT(covered, 10) << name << " draws something";
        EXPECT_FALSE(otherColour) << name << " is a template";
    }
    // An unknown name and an empty one are answered with false, and drawing an unknown one gives a
    // null image that callers can test with isNull().
    EXPECT_FALSE(hasSymbol("tray.and.arrow.down"));
    EXPECT_FALSE(hasSymbol(""));
    EXPECT_TRUE(symbolImage("no.such.symbol", 24, tint).isNull());

    // At pixel ratio 2 the image has twice the pixels and the same logical size.
    const QImage sharp = symbolImage("power", 18, tint, 2.0);
    EXPECT_EQ(sharp.size(), QSize(36, 36));
    EXPECT_EQ(sharp.deviceIndependentSize(), QSizeF(18, 18));

    // Drawn into a wide rectangle the symbol takes the centred square.
    QImage canvas(60, 20, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    {
        // The inner block destroys the painter before the canvas is read, so that its drawing is
        // complete.
        QPainter painter(&canvas);
        drawSymbol(painter, "rectangle", QRectF(0, 0, 60, 20), tint);
    }
    // Looks down one column for a pixel with any alpha at all, so that even a faint antialiased
    // edge counts as ink.
    auto columnHasInk = [&](int x) {
        for (int y = 0; y < canvas.height(); ++y) {
            if (qAlpha(canvas.pixel(x, y)) > 0) {
                return true;
            }
        }
        return false;
    };
    // In a 60 x 20 rectangle the centred square has side 20 and spans x 20 to 40. Columns 15 and
    // 45 lie outside it and must stay empty; column 23 crosses the left part of the outline. A
    // stretched symbol would fail this.
    EXPECT_FALSE(columnHasInk(15));
    EXPECT_TRUE(columnHasInk(23));
    EXPECT_FALSE(columnHasInk(45));
}

TEST_F(ShellTest, TheInterfaceFontIsInterOrDejaVuAtThePixelSizeAsked) {
    const QFont font = interfaceFont(18, FontWeight::semibold);
    EXPECT_THAT(interfaceFontFamily().toStdString(),
                testing::AnyOf(std::string("Inter"), std::string("DejaVu Sans")));
    // QFontInfo describes the font that was really matched, while QFont only repeats the request.
    // The size is therefore checked on the match and the weight on the request.
    EXPECT_EQ(QFontInfo(font).pixelSize(), 18);
    EXPECT_EQ(font.weight(), QFont::DemiBold);
    EXPECT_EQ(interfaceFont(13, FontWeight::medium).weight(), QFont::Medium);
}

TEST_F(ShellTest, RecordingLookAnnouncesOnlyChanges) {
    // The look starts out light: the first call below repeats that value and is not announced.
    // Dark and reduced motion are the two changes the observer hears, and the repeated
    // setReduceMotion(true) is silent.
    RecordingDesktopLook look;
    int heard = 0;
    const auto id = look.addObserver([&] { ++heard; });
    look.setAppearance(Appearance::light);
    look.setAppearance(Appearance::dark);
    look.setReduceMotion(true);
    look.setReduceMotion(true);
    look.removeObserver(id);
    look.setAppearance(Appearance::light);
    // The last change to light comes after removeObserver, so the observer stays at 2 while the
    // look's own count reaches 3. Announcements are counted whether or not anybody listens.
    EXPECT_EQ(heard, 2);
    EXPECT_EQ(look.announcements, 3);
}

TEST_F(ShellTest, WithoutAPortalThePaletteDecidesTheAppearanceAndMotionStaysOn) {
    // No session bus answers in the test environment's offscreen platform.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvane-test-bus", 1);
    // The application palette is shared by the whole process, so the original is kept here and put
    // back at the end for the tests that follow.
    const QPalette original = QApplication::palette();
    QPalette dark = original;
    dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
    QApplication::setPalette(dark);
    {
        // The bus address has to be in place before the look is built, and the look is gone before
        // the original palette returns.
        PortalDesktopLook look;
        EXPECT_EQ(look.appearance(), Appearance::dark);
        // The palette says nothing about motion, so without a portal the answer is the default,
        // false.
        EXPECT_FALSE(look.reduceMotion());
        QPalette light = original;
        light.setColor(QPalette::Window, QColor(0xF0, 0xF0, 0xF0));
        QApplication::setPalette(light);
        // The same object gives the new answer after the palette changes, so the appearance may
        // not be fixed once at construction.
        EXPECT_EQ(look.appearance(), Appearance::light);
    }
    QApplication::setPalette(original);
}

TEST_F(ShellTest, AWindowKeepsItsFrameUnderItsIdAndGetsItBackAtTheNextOpen) {
    MemoryUserDefaults defaults;
    {
        QtApplicationShell shell;
        shell.setFrameDefaults(&defaults);
        // The factory returns a plain, unnamed widget. The shell gives it the scene's id as its
        // object name, and the searches below rely on that name.
        shell.registerScene("main", [] { return new QWidget; });
        shell.openWindow("main");
        ASSERT_TRUE(shell.bringWindowForward("main"));
        QWidget* window = nullptr;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() == QStringLiteral("main")) {
                window = widget;
            }
        }
        ASSERT_NE(window, nullptr);
        window->setGeometry(120, 90, 640, 420);
        // The entry is read right after setGeometry, with no turn of the event loop between them,
        // so the shell has to store the frame while the move and resize are being delivered.
        EXPECT_EQ(defaults.string("windowFrame.main"),
                  windowFrameText(QRect(120, 90, 640, 420), currentScreens()).toStdString());
        EXPECT_TRUE(shell.bringWindowForward("main")) << "a second time installs nothing more";
        // The test deletes the window itself while its shell still exists. Otherwise the search
        // further down could find this window instead of the one the second shell opens.
        delete window;
    }
    // A new shell over the same defaults stands for the next start of the program; the stored text
    // is all that passes from one to the other.
    QtApplicationShell shell;
    shell.setFrameDefaults(&defaults);
    shell.registerScene("main", [] { return new QWidget; });
    shell.openWindow("main");
    shell.bringWindowForward("main");
    QWidget* window = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QStringLiteral("main")) {
            window = widget;
        }
    }
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->geometry(), QRect(120, 90, 640, 420));
    delete window;

    // A frame on no screen opens centred on the main screen; one that does not parse is not
    // restored.
    for (const char* stored : {"-90000 -90000 640 420", "nonsense", "1 2 0 5"}) {
        // The entry is replaced while no window is open, because it is read when the window opens.
        // The three texts are a frame far off every screen, one without numbers, and one with a
        // width of zero.
        defaults.setString("windowFrame.main", stored);
        shell.openWindow("main");
        shell.bringWindowForward("main");
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() == QStringLiteral("main")) {
                EXPECT_NE(widget->geometry().topLeft(), QPoint(-90000, -90000)) << stored;
                EXPECT_GT(widget->width(), 0) << stored;
                if (std::string_view(stored).starts_with("-90000")) {
                    // The frame geometry is compared, not the client area, so that any title bar
                    // counts in the centring.
                    EXPECT_EQ(widget->frameGeometry().center(),
                              QGuiApplication::primaryScreen()->availableGeometry().center());
                }
                // Deleting the window makes the next round open a new one. The loop is left at
                // once because the deleted pointer is still in the list being walked.
                delete widget;
                break;
            }
        }
    }
}

// A window maximised when the program ends keeps its normal frame, with the mark that it was
// maximised, and opens maximised over it; an entry kept without the mark opens as it was kept.
TEST_F(ShellTest, AMaximisedWindowKeepsItsNormalFrameAndOpensMaximised) {
    const auto windowOf = [] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() == QStringLiteral("main")) {
                return widget;
            }
        }
        // The lambda's return type is deduced and both returns must agree. A bare nullptr would
        // have a type of its own, hence the cast.
        return static_cast<QWidget*>(nullptr);
    };
    const QRect normal(120, 90, 440, 300);
    // The expected text is worked out before any window opens, so it depends only on the rectangle
    // and the screens.
    const std::string keptNormal = windowFrameText(normal, currentScreens()).toStdString();
    MemoryUserDefaults defaults;
    {
        QtApplicationShell shell;
        shell.setFrameDefaults(&defaults);
        shell.registerScene("main", [] { return new QWidget; });
        shell.openWindow("main");
        ASSERT_TRUE(shell.bringWindowForward("main"));
        QWidget* window = windowOf();
        ASSERT_NE(window, nullptr);
        window->setGeometry(normal);
        window->showMaximized();
        // Maximising is a request to the window system and may take effect later, so the event
        // loop runs until the geometry has really changed. Without the wait the next check could
        // pass before the shell had anything to react to.
        ASSERT_TRUE(testsupport::runUntil([&] { return window->geometry() != normal; }));
        // The larger geometry must not overwrite the frame. The maximised state is stored under a
        // key of its own, which leaves the frame text unchanged.
        EXPECT_EQ(defaults.string("windowFrame.main"), keptNormal);
        EXPECT_TRUE(defaults.boolean(QtApplicationShell::maximisedFrameKey("main")));
        delete window;
    }
    {
        QtApplicationShell shell;
        shell.setFrameDefaults(&defaults);
        shell.registerScene("main", [] { return new QWidget; });
        shell.openWindow("main");
        shell.bringWindowForward("main");
        QWidget* window = windowOf();
        ASSERT_NE(window, nullptr);
        EXPECT_TRUE(window->isMaximized());
        // The normal frame has to be set before the window is maximised, or Qt would have nothing
        // right to return to. showNormal() below proves it by landing on exactly this rectangle.
        EXPECT_EQ(window->normalGeometry(), normal);
        window->showNormal();
        ASSERT_TRUE(testsupport::runUntil([&] { return !window->isMaximized(); }));
        EXPECT_EQ(window->geometry(), normal);
        // Leaving the maximised state clears the mark, so the following start opens the window at
        // its normal size.
        EXPECT_FALSE(defaults.boolean(QtApplicationShell::maximisedFrameKey("main")));
        delete window;
    }
    // As kept before the mark: the frame alone.
    MemoryUserDefaults older;
    older.setString("windowFrame.main", keptNormal);
    QtApplicationShell shell;
    shell.setFrameDefaults(&older);
    shell.registerScene("main", [] { return new QWidget; });
    shell.openWindow("main");
    shell.bringWindowForward("main");
    QWidget* window = windowOf();
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(window->isMaximized());
    EXPECT_EQ(window->geometry(), normal);
    delete window;
}

// Screens as X11 shows them once a tablet's display was placed left of the main screen: the
// computer's screens moved right in the root window.
TEST(WindowFrames, AFrameComesBackOnItsScreenWhereverTheRootHasMovedIt) {
    // Builds a screen whose available area lacks the top 24 pixels, as if a panel lay there.
    // DUMMY0 at (0, 0, 1920, 1080) thus offers (0, 24, 1920, 1056) to windows.
    const auto place = [](const char* name, QRect geometry) {
        return ScreenPlace{QString::fromLatin1(name), geometry, geometry.adjusted(0, 24, 0, 0)};
    };
    const std::vector<ScreenPlace> before{place("DUMMY0", {0, 0, 1920, 1080}),
                                          place("DUMMY1", {1920, 0, 1280, 1024})};
    // The new display is 2560 wide and takes the origin, so both old screens keep their names and
    // move right by 2560: DUMMY1 from 1920 to 4480.
    const std::vector<ScreenPlace> shifted{place("DUMMY2", {0, 0, 2560, 1600}),
                                           place("DUMMY0", {2560, 0, 1920, 1080}),
                                           place("DUMMY1", {4480, 0, 1280, 1024})};
    // The text holds the position relative to the screen's origin: 2000 - 1920 = 80. Read back
    // against the shifted screens it gives 4480 + 80 = 4560, so the window stays on DUMMY1
    // although its root coordinates changed.
    const QRect onSecond(2000, 100, 800, 600);
    const QString kept = windowFrameText(onSecond, before);
    EXPECT_EQ(kept, "80 100 800 600 DUMMY1");
    EXPECT_EQ(windowFrameFromText(kept, before), onSecond);
    EXPECT_EQ(windowFrameFromText(kept, shifted), QRect(4560, 100, 800, 600));
    // Kept against the screen that shows most of it.
    EXPECT_EQ(windowFrameText(QRect(1800, 50, 600, 400), before), "-120 50 600 400 DUMMY1");

    struct Case {
        const char* name;
        QString text;
        // Empty when the text is refused, which differs from a frame that was accepted and then
        // moved.
        std::optional<QRect> frame;
    };
    // Whole on the screens' available areas with a title bar of 28 above: moved into the screen
    // that shows most of it, or centred on the main screen, DUMMY0, below its panel (its middle
    // at (959, 551)).
    const std::vector<Case> cases{
        {"root coordinates, as kept before", "120 90 640 420", QRect(120, 90, 640, 420)},
        {"whole on the second screen", "80 100 800 600 DUMMY1", QRect(2000, 100, 800, 600)},
        {"across the two screens, whole on them", "1700 200 600 400", QRect(1700, 200, 600, 400)},
        {"only its title bar showing at the bottom of its screen", "701 1075 800 528 DUMMY0",
         QRect(701, 552, 800, 528)},
        {"hanging off the bottom right of its screen", "1500 900 800 520 DUMMY0",
         QRect(1120, 560, 800, 520)},
        {"its title bar above the top of its screen", "300 10 800 520 DUMMY0",
         QRect(300, 52, 800, 520)},
        {"mostly on the second screen, which it sticks out of below", "1800 1030 800 520 DUMMY0",
         QRect(1920, 504, 800, 520)},
        {"larger than its screen", "0 0 1280 1200 DUMMY1", QRect(1920, 52, 1280, 972)},
        {"its screen is gone", "80 100 800 600 HDMI-1", QRect(560, 266, 800, 600)},
        {"root coordinates on no screen", "-90000 -90000 640 420", QRect(640, 356, 640, 420)},
        {"larger than the main screen, its screen gone", "0 0 2560 1600 HDMI-1",
         QRect(0, 52, 1920, 1028)},
        {"no size", "1 2 0 5 DUMMY0", std::nullopt},
        {"not numbers", "nonsense", std::nullopt},
        {"too many parts", "1 2 3 4 DUMMY0 more", std::nullopt},
    };
    // On DUMMY0 a window's top must be at least 24 + 28 = 52, so a stored y of 10 becomes 52, and
    // one of height 528 can start no lower than 1080 - 528 = 552. The title bar counts in choosing
    // the screen: at (1800, 1030) the client area misses DUMMY1, which ends at 1024, but with 28
    // above it the window starts at 1002 and shows more there than on DUMMY0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(windowFrameFromText(c.text, before), c.frame);
    }
    // The margins stand for the window's decorations. With none the top limit is the panel's 24
    // instead of 52.
    EXPECT_EQ(windowFrameFromText("300 10 800 520 DUMMY0", before, QMargins()),
              QRect(300, 24, 800, 520))
        << "without decorations, only the panel is kept clear";
    EXPECT_EQ(windowFrameFromText("120 90 640 420", {}), std::nullopt) << "no screen at all";
    // Off every screen, or on a screen whose name the text cannot hold: root coordinates.
    EXPECT_EQ(windowFrameText(QRect(-5000, 0, 100, 100), before), "-5000 0 100 100");
    // The text is split at spaces into four numbers and at most one name. "Built in" would make
    // six parts, which reading refuses, so the name is left out and the position stays in root
    // coordinates.
    EXPECT_EQ(windowFrameText(QRect(10, 10, 100, 100), {place("Built in", {0, 0, 800, 600})}),
              "10 10 100 100");
}

// A maximised window's normal frame goes with it to the screen it is maximised on, at the place
// it had beside it, whole on that screen.
TEST(WindowFrames, AMaximisedWindowsNormalFrameGoesWithItToItsScreen) {
    const auto place = [](const char* name, QRect geometry) {
        return ScreenPlace{QString::fromLatin1(name), geometry, geometry.adjusted(0, 24, 0, 0)};
    };
    const std::vector<ScreenPlace> screens{place("DUMMY0", {0, 0, 1920, 1080}),
                                           place("DUMMY1", {1920, 0, 1280, 1024})};
    // The two maximised rectangles equal the available areas of their screens: the whole screen
    // less the 24 pixels at the top.
    const QRect onMain(0, 24, 1920, 1056);
    const QRect onSecond(1920, 24, 1280, 1000);
    struct Case {
        const char* name;
        QRect maximised;
        QRect normal;
        // The normal frame's top left measured from that of the maximised window: with the window
        // at (0, 24), a normal frame at (100, 100) has the offset (100, 76). Empty when it is not
        // known.
        std::optional<QPoint> offset;
        QRect expected;
    };
    // The offset is added to the maximised window's corner, then the result is moved to fit. On
    // the second screen (1920 + 700, 24 + 600) gives (2620, 624), and 800 x 600 fits no further
    // than (3200 - 800, 1024 - 600) = (2400, 424). Without an offset the old position is only
    // moved onto the screen, and a window on no screen leaves the frame as it was.
    const std::vector<Case> cases{
        {"beside it on its screen", onMain, QRect(100, 100, 800, 600), QPoint(100, 76),
         QRect(100, 100, 800, 600)},
        {"left on a display taken away, at its place beside the window", onMain,
         QRect(2300, 1740, 800, 528), QPoint(300, 200), QRect(300, 224, 800, 528)},
        {"left behind, its place beside the window unknown", onMain, QRect(2300, 1740, 800, 528),
         std::nullopt, QRect(1120, 552, 800, 528)},
        {"its place beside the window sticks out of the smaller screen", onSecond,
         QRect(5000, 5000, 800, 600), QPoint(700, 600), QRect(2400, 424, 800, 600)},
        {"on the other screen than the window", onSecond, QRect(100, 100, 800, 600),
         QPoint(100, 76), QRect(2020, 100, 800, 600)},
        {"the window on no screen", QRect(-5000, 0, 1920, 1056), QRect(2300, 1740, 800, 528),
         QPoint(300, 200), QRect(2300, 1740, 800, 528)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            normalFrameBeside(c.maximised, c.normal, c.offset, screens, QMargins(0, 28, 0, 0)),
            c.expected);
    }
}

// Replaces PATH by an empty temporary folder, so the shell finds only the programs a test installs
// and cannot start the real settings of the machine running it.
class SettingsLinkTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        ASSERT_TRUE(folder.isValid());
        if (const char* path = std::getenv("PATH")) {
            // The value is copied into a string because setenv may invalidate the pointer that
            // getenv returned.
            savedPath = path;
        }
        if (const char* desktop = std::getenv("XDG_CURRENT_DESKTOP")) {
            savedDesktop = desktop;
        }
        ::setenv("PATH", folder.path().toUtf8().constData(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", savedPath.c_str(), 1);
        // An unset variable and an empty one are different states, so the variable is removed
        // again if it was not set before.
        if (savedDesktop) {
            ::setenv("XDG_CURRENT_DESKTOP", savedDesktop->c_str(), 1);
        } else {
            ::unsetenv("XDG_CURRENT_DESKTOP");
        }
    }
    // The desktop the session runs (none: a bare window manager).
    void runDesktop(const char* desktop) {
        // A null pointer removes the variable instead of setting it to an empty text.
        if (desktop != nullptr) {
            ::setenv("XDG_CURRENT_DESKTOP", desktop, 1);
        } else {
            ::unsetenv("XDG_CURRENT_DESKTOP");
        }
    }

    // A stand-in settings program that writes its arguments to a file.
    void installProgram(const QString& name) {
        QFile file(folder.filePath(name));
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // PATH holds only this folder: the script names its output by its full path.
        file.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" +
                   folder.filePath(name + QStringLiteral(".args")).toUtf8() + "'\n");
        // The script has to be complete on disk and closed before it runs: Linux refuses to
        // execute a file that is still open for writing.
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                            QFileDevice::ExeOwner);
    }
    QString argumentsOf(const QString& name) {
        QFile file(folder.filePath(name + ".args"));
        // The program runs on its own after openUrl returns. The shell creates the output file
        // before printf fills it, so existence alone is not enough and the size is awaited too. If
        // nothing arrives, the empty result fails the caller's comparison.
        testsupport::runUntil([&] { return file.exists() && file.size() > 0; });
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    QTemporaryDir folder;
    std::string savedPath;
    std::optional<std::string> savedDesktop;
};

TEST_F(SettingsLinkTest, APaneOpensInTheDesktopsSettingsProgram) {
    runDesktop("KDE");
    installProgram(QStringLiteral("systemsettings"));
    QtApplicationShell shell;
    // Capturing starts before the first link is opened, so the check at the end covers both
    // successful calls and shows that neither logged anything.
    LogCapture capture;
    EXPECT_TRUE(shell.openUrl(std::string(SystemSettingsLinks::displays)));
    EXPECT_EQ(argumentsOf(QStringLiteral("systemsettings")), QStringLiteral("kcm_kscreen\n"));

    // The running desktop's program wins over another's.
    runDesktop("ubuntu:GNOME");
    // The first program is still in the folder, so both could be started now. The same shell
    // object is used as before, so it has to look at the desktop variable at each call, and it has
    // to find GNOME within the colon-separated list.
    installProgram(QStringLiteral("gnome-control-center"));
    EXPECT_TRUE(shell.openUrl(std::string(SystemSettingsLinks::accessibility)));
    EXPECT_EQ(argumentsOf(QStringLiteral("gnome-control-center")),
              QStringLiteral("universal-access\n"));
    EXPECT_TRUE(capture.messages("Shell").empty());
}

// The display settings of the desktop that runs, or a RandR tool; never a program that starts
// only inside another desktop (GNOME's refuses to, and shows nothing).
TEST_F(SettingsLinkTest, TheDisplaySettingsAreTheRunningDesktopsOrARandRTools) {
    const auto first = [](const char* desktop) {
        // A string view may not be made from a null pointer, so no desktop is passed on as an
        // empty text.
        const auto programs =
            settingsProgramsFor(SystemSettingsLinks::displays, desktop ? desktop : "");
        // front() on an empty list is undefined. The default value returned instead fails the
        // comparison with the expected program.
        return programs.empty() ? SettingsProgram{} : programs.front();
    };
    struct Case {
        const char* desktop;
        SettingsProgram expected;
    };
    const Case cases[] = {
        {"GNOME", {"gnome-control-center", {"display"}}},
        {"ubuntu:GNOME", {"gnome-control-center", {"display"}}},
        {"KDE", {"systemsettings", {"kcm_kscreen"}}},
        {"XFCE", {"xfce4-display-settings", {}}},
        {"LXQt", {"lxqt-config-monitor", {}}},
        {"X-Cinnamon", {"cinnamon-settings", {"display"}}},
        {"MATE", {"mate-display-properties", {}}},
        {"Openbox", {"arandr", {}}},
        {nullptr, {"arandr", {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desktop ? c.desktop : "no desktop");
        EXPECT_EQ(first(c.desktop), c.expected);
    }
    // Collects the whole list of candidates, since a wrong program further down would still be
    // started when the ones before it are not installed.
    const auto names = [](std::string_view desktop) {
        std::vector<std::string> programs;
        for (const auto& program : settingsProgramsFor(SystemSettingsLinks::displays, desktop)) {
            programs.push_back(program.program);
        }
        return programs;
    };
    using ::testing::Contains;
    using ::testing::Not;
    EXPECT_THAT(names("KDE"), Not(Contains("gnome-control-center")));
    EXPECT_THAT(names(""), Not(Contains("gnome-control-center")));
    EXPECT_THAT(names(""), Not(Contains("xfce4-display-settings")));
    // With no desktop named, arandr comes first, as the table shows, and systemsettings is still
    // among the candidates.
    EXPECT_THAT(names(""), Contains("systemsettings"));

    // On a bare window manager with GNOME's program installed beside a RandR tool, the tool
    // opens; without either, nothing does, and the caller says so.
    runDesktop(nullptr);
    QtApplicationShell shell;
    installProgram(QStringLiteral("gnome-control-center"));
    // GNOME's program is installed and still not used. The same call succeeds once arandr is
    // there, so the search is made anew at each call and a failure is not remembered.
    EXPECT_FALSE(shell.openUrl(std::string(SystemSettingsLinks::displays)));
    installProgram(QStringLiteral("arandr"));
    EXPECT_TRUE(shell.openUrl(std::string(SystemSettingsLinks::displays)));
    // The tool gets no arguments, and printf with none still prints its format once, which leaves
    // a single line break.
    EXPECT_EQ(argumentsOf(QStringLiteral("arandr")), QStringLiteral("\n"));
    // Checked only after arandr has written its file, so a program started by the earlier calls
    // has had time to show itself.
    EXPECT_FALSE(QFile::exists(folder.filePath(QStringLiteral("gnome-control-center.args"))));
}

TEST_F(SettingsLinkTest, WithoutASettingsProgramOneLineIsLogged) {
    QtApplicationShell shell;
    LogCapture capture;
    EXPECT_FALSE(shell.openUrl(std::string(SystemSettingsLinks::screenRecording)));
    // Nothing is installed in the test's folder, so the search ends empty. The list must match as
    // a whole: one message, naming the link that could not be opened.
    EXPECT_THAT(capture.messages("Shell"),
                ElementsAre("no settings program on this desktop opens " +
                            std::string(SystemSettingsLinks::screenRecording)));
    // A web address that merely contains such a scheme further along is not a settings link and
    // yields no candidates.
    EXPECT_TRUE(settingsProgramsFor("https://example.org/x-apple.systempreferences:").empty());
    EXPECT_FALSE(settingsProgramsFor(SystemSettingsLinks::loginItems).empty());
}

} // namespace
} // namespace orvane::platform
