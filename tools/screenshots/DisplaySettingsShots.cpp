// The display-settings window in its states: no tablet, a connected tablet in landscape and in
// portrait, a drag of the tablet with its alignment guide, a screen drag, a screen the keyboard
// has moved to and the rotation menu open, in the light and the dark appearance; a tablet whose
// name is hostile; and the header with short, long and hostile names, with and without the
// link's chip, on one board per appearance. The controller runs over a scripted host on virtual
// time; the link comes from a host state over a tablet that connects on in-memory connections.

#include "Orvane/settings/OriginResolution.hpp"
#include "Orvane/ui-settings/DisplaySettingsView.hpp"
#include "Orvane/ui-settings/MenuPicker.hpp"
#include "Orvane/ui-settings/ScreenArrangementView.hpp"
#include "Orvane/ui-settings/SettingsRows.hpp"
#include "Platform/shell/RecordingApplicationShell.hpp"
#include "Platform/shell/RecordingDesktopLook.hpp"
#include "tests/Orvane/ui-settings/SettingsFakes.hpp"
#include "tests/support/MainWindowRig.hpp"

#include <QAbstractItemView>
#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QTemporaryDir>
#include <cstdio>
#include <memory>

namespace orvane {
namespace {

using platform::Appearance;
using transport::WireRotation;

constexpr std::uint32_t tabletDisplay = 50;

struct Scene : testing::ControllerRig {
    Scene(bool withTablet, WireRotation rotation, Appearance appearance,
          std::string tabletName = "Galaxy Tab S9",
          std::optional<Transport> link = Transport::wifi) {
        const RealMode landscape{{1280, 800}, {2560, 1600}};
        const RealMode portrait{{800, 1280}, {1600, 2560}};
        const bool upright =
            rotation == WireRotation::rotated90 || rotation == WireRotation::rotated270;
        const RealMode mode = upright ? portrait : landscape;
        reader->all = {
            MacScreen{1,
                      "K1",
                      "Built-in Display",
                      Rect{0, 0, 1512, 982},
                      true,
                      ScreenFixedReason::main,
                      {}},
            MacScreen{2, "K2", "Studio Display", Rect{1512, -200, 1920, 1080}, false, {}, {}},
            MacScreen{tabletDisplay,
                      "K50",
                      "Tablet",
                      Rect{3432, 0, static_cast<double>(mode.points.width),
                           static_cast<double>(mode.points.height)},
                      false,
                      {},
                      {}},
        };
        // The display keeps its landscape mode and turns it.
        reader->states[tabletDisplay] = DisplayState{landscape, Point{3432, 0}, upright ? 90 : 0};
        if (withTablet) {
            ConnectedTabletDisplay tablet;
            tablet.deviceId = "tab-1";
            tablet.name = std::move(tabletName);
            tablet.ticket = AdmissionTicket{1};
            tablet.rotationChannel = RotationChannel::open();
            tablet.applied.rotation = rotation;
            tablet.applied.picture = upright ? PixelSize{1600, 2560} : PixelSize{2560, 1600};
            tablet.applied.mode = mode;
            tablet.applied.offeredLadderIndices = {0, 1, 2, 3};
            host->tablet = tablet;
        } else {
            host->tablet.reset();
        }
        look.setAppearance(appearance);
        controller->reload();
        if (withTablet && link && folder.isValid()) {
            hostRig = std::make_unique<testsupport::MainWindowRig>(
                std::vector<TrustedDevice>{testsupport::pairedTablet("tab-1", "Tablet", 10)},
                folder.path().toStdString());
            hostRig->connect("tab-1", *link);
        }
        view = std::make_unique<DisplaySettingsView>(DisplaySettingsView::Collaborators{
            .controller = controller,
            .hostState = hostRig ? hostRig->model : nullptr,
            .entry = {},
            .openWindows = windows,
            .look = look,
            .language = [] { return std::string("en"); },
        });
        view->adjustSize();
        view->show();
        QApplication::processEvents();
    }
    ~Scene() {
        view.reset();
        if (hostRig) {
            hostRig->disconnect();
        }
        runtime.advance(std::chrono::seconds(30));
    }

    platform::RecordingApplicationShell shell;
    OpenAppWindows windows{shell};
    platform::RecordingDesktopLook look;
    QTemporaryDir folder;
    std::unique_ptr<testsupport::MainWindowRig> hostRig;
    std::unique_ptr<DisplaySettingsView> view;
};

void sendMouse(QWidget* target, QEvent::Type type, QPointF local, Qt::MouseButtons buttons) {
    QMouseEvent event(type, local, target->mapToGlobal(local), Qt::LeftButton, buttons,
                      Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

// Presses the element and moves it by `by` drawn points, without letting go.
void dragBy(QWidget* element, QPointF by) {
    const QPointF start = QRectF(element->rect()).center();
    sendMouse(element, QEvent::MouseButtonPress, start, Qt::LeftButton);
    sendMouse(element, QEvent::MouseMove, start + by / 2, Qt::LeftButton);
    sendMouse(element, QEvent::MouseMove, start + by, Qt::LeftButton);
    QApplication::processEvents();
}

// A 2560 × 1600 main screen with a 1920 × 1200 screen at its right and the tablet below the main
// one; the host moves the tablet's display where a position resolves, as it does.
void sideBySide(Scene& scene) {
    const MacScreen main{1, "K1", "Main", Rect{0, 0, 2560, 1600}, false, ScreenFixedReason::main,
                         {}};
    const MacScreen second{2, "K2", "Second", Rect{2560, 0, 1920, 1200}, false, {}, {}};
    scene.reader->all = {
        main, second,
        MacScreen{tabletDisplay, "K50", "Tablet", Rect{640, 1600, 1280, 800}, false, {}, {}}};
    scene.reader->states[tabletDisplay] =
        DisplayState{RealMode{{1280, 800}, {2560, 1600}}, Point{640, 1600}, 0};
    auto* reader = scene.reader.get();
    scene.host->moveResult =
        [reader, main, second](const TabletPosition& position) -> std::optional<TabletPosition> {
        const auto origin =
            resolveOrigin(position, 1280, 800, {{"K1", main.bounds, 1}, {"K2", second.bounds, 2}});
        if (!origin) {
            return std::nullopt;
        }
        reader->states[tabletDisplay].origin = origin->origin;
        reader->all[2].bounds = Rect{origin->origin.x, origin->origin.y, 1280, 800};
        return position;
    };
    scene.controller->reload();
    scene.view->adjustSize();
    QApplication::processEvents();
}

} // namespace

int renderDisplaySettings(const QString& folder) {
    int written = 0;
    // `popup`: a menu open over the widget, drawn where it stands.
    const auto save = [&](QWidget& widget, const QString& name, QWidget* popup = nullptr) {
        QApplication::processEvents();
        // Sized to its content as the window is, now that it is polished.
        if (popup == nullptr) {
            widget.adjustSize();
        }
        QApplication::processEvents();
        const double ratio = 2;
        QImage image((QSizeF(widget.size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.fill(Qt::transparent);
        widget.render(&image, QPoint(), QRegion(),
                      QWidget::DrawWindowBackground | QWidget::DrawChildren);
        if (popup != nullptr) {
            popup->render(&image, widget.mapFromGlobal(popup->mapToGlobal(QPoint())), QRegion(),
                          QWidget::DrawWindowBackground | QWidget::DrawChildren);
        }
        const QString path =
            folder + QStringLiteral("/display-settings-") + name + QStringLiteral(".png");
        if (image.save(path)) {
            std::printf("%s\n", qPrintable(path));
            ++written;
        }
    };
    {
        std::string name = "Tab\u202Egnp.exe";
        for (int i = 0; i < 200; ++i) {
            name += "\nline";
        }
        Scene scene(true, WireRotation::standard, Appearance::light, name);
        save(*scene.view, QStringLiteral("hostile-name-light"));
    }
    // The header with names of every kind, without a link, over Wi-Fi and over USB: each
    // header's strip of the window, one under the other.
    {
        std::string marks = "A";
        for (int i = 0; i < 500; ++i) {
            marks += "\u0301";
        }
        std::string lines = "Tab\u202Egnp.exe";
        for (int i = 0; i < 200; ++i) {
            lines += "\nline";
        }
        const std::string names[] = {
            "Tab",
            "Reference Tablet",
            "Galaxy Tab S9 Ultra of the Reference Design Laboratory, Unit 7",
            std::string(300, 'W'),
            marks,
            lines};
        const std::optional<Transport> links[] = {std::nullopt, Transport::wifi, Transport::usb};
        for (const Appearance appearance : {Appearance::light, Appearance::dark}) {
            std::vector<QImage> strips;
            for (const auto& link : links) {
                for (const std::string& name : names) {
                    Scene scene(true, WireRotation::standard, appearance, name, link);
                    scene.view->adjustSize();
                    QApplication::processEvents();
                    const QRect strip(0, 0, scene.view->width(),
                                      scene.view->canvas()->geometry().top() - 4);
                    QImage image(strip.size() * 2, QImage::Format_ARGB32_Premultiplied);
                    image.setDevicePixelRatio(2);
                    image.fill(Qt::transparent);
                    scene.view->render(&image, QPoint(), QRegion(strip),
                                       QWidget::DrawWindowBackground | QWidget::DrawChildren);
                    strips.push_back(image);
                }
            }
            const QSize one = strips.front().size();
            QImage board(one.width(), one.height() * static_cast<int>(strips.size()),
                         QImage::Format_ARGB32_Premultiplied);
            board.fill(Qt::transparent);
            QPainter painter(&board);
            for (std::size_t i = 0; i < strips.size(); ++i) {
                QImage strip = strips[i];
                strip.setDevicePixelRatio(1);
                painter.drawImage(0, static_cast<int>(i) * one.height(), strip);
            }
            painter.end();
            const QString path = folder + QStringLiteral("/display-settings-headers") +
                                 (appearance == Appearance::light ? QStringLiteral("-light.png")
                                                                  : QStringLiteral("-dark.png"));
            if (board.save(path)) {
                std::printf("%s\n", qPrintable(path));
                ++written;
            }
        }
    }
    {
        // Dragged from below the main screen to below the second one, level with where it was:
        // it lands on the second screen's bottom edge, where the canvas draws it.
        Scene scene(true, WireRotation::standard, Appearance::light);
        sideBySide(scene);
        save(*scene.view, QStringLiteral("side-by-side-light"));
        ScreenArrangementView* canvas = scene.view->canvas();
        QWidget* element = canvas->tabletElement();
        const double scale = canvas->layout().scale;
        dragBy(element, QPointF(2240 * scale, 0));
        save(*scene.view, QStringLiteral("side-by-side-tablet-drag-light"));
        const QPointF end = QRectF(element->rect()).center() + QPointF(2240 * scale, 0);
        sendMouse(element, QEvent::MouseButtonRelease, end, Qt::NoButton);
        scene.runtime.runUntilIdle();
        QApplication::processEvents();
        save(*scene.view, QStringLiteral("side-by-side-tablet-dropped-light"));
    }
    for (const Appearance appearance : {Appearance::light, Appearance::dark}) {
        const QString suffix =
            appearance == Appearance::light ? QStringLiteral("-light") : QStringLiteral("-dark");
        {
            Scene scene(false, WireRotation::standard, appearance);
            save(*scene.view, QStringLiteral("no-tablet") + suffix);
        }
        {
            Scene scene(true, WireRotation::standard, appearance);
            save(*scene.view, QStringLiteral("landscape") + suffix);
        }
        {
            // A desktop with no display settings to open: the line under the row.
            Scene scene(true, WireRotation::standard, appearance);
            scene.view->systemSettingsButton()->click();
            save(*scene.view, QStringLiteral("no-desktop-display-settings") + suffix);
        }
        {
            Scene scene(true, WireRotation::rotated90, appearance);
            save(*scene.view, QStringLiteral("portrait") + suffix);
        }
        {
            // Dragged up towards the top of the Studio Display: the guide shows where the tops
            // line up.
            Scene scene(true, WireRotation::standard, appearance);
            ScreenArrangementView* canvas = scene.view->canvas();
            const double scale = canvas->layout().scale;
            dragBy(canvas->tabletElement(), QPointF(0, -195 * scale));
            save(*scene.view, QStringLiteral("tablet-drag") + suffix);
        }
        {
            Scene scene(true, WireRotation::standard, appearance);
            ScreenArrangementView* canvas = scene.view->canvas();
            const double scale = canvas->layout().scale;
            dragBy(canvas->screenElement(2), QPointF(0, 196 * scale));
            save(*scene.view, QStringLiteral("screen-drag") + suffix);
        }
        {
            // The keyboard moved to the Studio Display: its focus ring.
            Scene scene(true, WireRotation::standard, appearance);
            QApplication::setActiveWindow(scene.view.get());
            scene.view->setAttribute(Qt::WA_KeyboardFocusChange);
            scene.view->canvas()->screenElement(2)->setFocus(Qt::TabFocusReason);
            save(*scene.view, QStringLiteral("keyboard-focus") + suffix);
        }
        {
            // The rotation menu open over the window, in the window's colours.
            Scene scene(true, WireRotation::rotated90, appearance);
            MenuPicker* picker = scene.view->rotationRow()->picker();
            picker->showPopup();
            QApplication::processEvents();
            save(*scene.view, QStringLiteral("rotation-menu") + suffix, picker->view()->window());
            picker->hidePopup();
        }
    }
    return written;
}

} // namespace orvane
