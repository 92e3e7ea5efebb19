/*
 * Turns named SVG resources into single-colour images. Lookup, rasterising and drawing share one
 * mapping from name to resource path, and nothing is cached: each draw parses the SVG and renders
 * it again at the pixel density of its target.
 */
#include "Platform/shell/Symbols.hpp"

#include <QDir>
#include <QFile>
#include <QPainter>
#include <QSvgRenderer>
#include <algorithm>
#include <cmath>

namespace orvane::platform {
namespace {

QString resourcePath(std::string_view name) {
    return QStringLiteral(":/orvane/symbols/") +
           QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())) +
           QStringLiteral(".svg");
}

} // namespace

bool hasSymbol(std::string_view name) {
    return !name.empty() && QFile::exists(resourcePath(name));
}

QStringList symbolNames() {
    QStringList names;
    for (const auto& file : QDir(QStringLiteral(":/orvane/symbols")).entryList(QDir::Files)) {
        if (file.endsWith(QStringLiteral(".svg"))) {
            // Drops the four characters of ".svg", leaving the name that hasSymbol() accepts.
            names << file.chopped(4);
        }
    }
    names.sort();
    return names;
}

QImage symbolImage(std::string_view name, double side, const QColor& color,
                   double devicePixelRatio) {
    if (!hasSymbol(name) || side <= 0) {
        return {};
    }
    // Side 16 at ratio 1.25 gives 20 pixels; a side that rounds to 0 still gets one.
    const int pixels = std::max(1, static_cast<int>(std::lround(side * devicePixelRatio)));
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QSvgRenderer renderer(resourcePath(name));
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, pixels, pixels));
        // A template: the drawing's coverage, in the colour of the place it is drawn.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), color);
    }
    // Set only after drawing: the rectangles above are in raw pixels, which a painter on an image
    // with this ratio would scale again.
    image.setDevicePixelRatio(devicePixelRatio);
    return image;
}

void drawSymbol(QPainter& painter, std::string_view name, const QRectF& rect, const QColor& color) {
    const double side = std::min(rect.width(), rect.height());
    // A widget rendered into a denser image shows the extra scale in the device transform.
    const QTransform transform = painter.deviceTransform();
    // The length of the transformed x axis, so rotation doesn't hide the scale: doubled and turned
    // by 90°, m11 is 0 and m12 is 2, giving 2. The largest value is taken, not the product, which
    // could count one scale twice.
    const double ratio = std::max({painter.device() ? painter.device()->devicePixelRatioF() : 1.0,
                                   std::hypot(transform.m11(), transform.m12()), 1.0});
    const QImage image = symbolImage(name, side, color, ratio);
    // Also null when `rect` has no width or height.
    if (image.isNull()) {
        return;
    }
    const QRectF target(rect.center().x() - side / 2, rect.center().y() - side / 2, side, side);
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, image);
    painter.restore();
}

} // namespace orvane::platform
