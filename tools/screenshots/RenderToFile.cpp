/*
 * Paints a widget into a transparent image once pending events have run, saves it as a PNG, and
 * reports the outcome by stream and return value.
 */
#include "tools/screenshots/RenderToFile.hpp"

#include <QApplication>
#include <QImage>
#include <cstdio>

namespace orvane {

bool renderToFile(QWidget& widget, const QString& folder, const QString& name, double ratio) {
    QApplication::processEvents();
    // Sized in device pixels: a 100 × 50 widget at ratio 2 gives a 200 × 100 image.
    QImage image((QSizeF(widget.size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    widget.render(&image, QPoint(), QRegion(),
                  QWidget::DrawWindowBackground | QWidget::DrawChildren);
    const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
    if (image.save(path)) {
        std::printf("%s\n", qPrintable(path));
        return true;
    }
    std::fprintf(stderr, "could not write %s\n", qPrintable(path));
    return false;
}

} // namespace orvane
