/*
 * Brings widgets up without a display and turns them into pixels that a test can compare. A test
 * obtains the application first, since Qt allows no widget to be built before it, then renders a
 * widget to an image and checks single pixels against expected or blended colours. The application
 * is shared by the whole process; the other helpers keep no state.
 */
#include "tests/support/WidgetTestSupport.hpp"

#include <QApplication>
#include <QLayout>
#include <QWidget>
#include <cmath>
#include <cstdlib>

// Qt's font engine keeps a shaping cache for the life of the process; it is not ours to free.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6Gui.so\nleak:libfontconfig.so\n";
}

namespace orvane::testsupport {

QApplication& widgetApplication() {
    static QApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("QT_SCALE_FACTOR", "1", 1);
        // QApplication keeps references to argc and argv, so they need static storage that lasts
        // as long as it does.
        static int argc = 1;
        static char name[] = "orvane_widget_tests";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

QImage renderWidget(QWidget& widget) {
    widget.ensurePolished();
    if (QLayout* layout = widget.layout()) {
        layout->activate();
    }
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(1.0);
    image.fill(Qt::transparent);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image.convertToFormat(QImage::Format_ARGB32);
}

bool sameColor(const QColor& actual, const QColor& expected, int tolerance) {
    return std::abs(actual.red() - expected.red()) <= tolerance &&
           std::abs(actual.green() - expected.green()) <= tolerance &&
           std::abs(actual.blue() - expected.blue()) <= tolerance &&
           std::abs(actual.alpha() - expected.alpha()) <= tolerance;
}

QColor blend(const QColor& under, const QColor& over, double alpha) {
    auto mix = [alpha](int a, int b) {
        // Rounds to the nearest step: 0 and 255 at alpha 0.5 give 127.5, so 128.
        return static_cast<int>(std::lround(a * (1.0 - alpha) + b * alpha));
    };
    return QColor(mix(under.red(), over.red()), mix(under.green(), over.green()),
                  mix(under.blue(), over.blue()));
}

} // namespace orvane::testsupport
