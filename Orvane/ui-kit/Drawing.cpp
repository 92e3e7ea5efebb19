/*
 * Shared painting helpers: rounded outlines, strokes kept inside their shape, a focus ring, a
 * blur, and two functions that paint through an off-screen layer. Those two take the drawing as a
 * callback, size an image to its bounds at the painter's pixel ratio, run the callback on that
 * image and draw the result back at the same place in points. When no layer is needed, the
 * callback runs on the caller's painter directly. A callback must therefore set its own pen, brush
 * and font, as a layer's painter takes over only the render hints.
 */
#include "Orvane/ui-kit/Drawing.hpp"

#include <QPaintDevice>
#include <QPainter>
#include <QWidget>
#include <algorithm>
#include <array>
#include <cmath>

namespace orvane::Drawing {
namespace {

// One box pass along rows (horizontal) or columns, over premultiplied ARGB.
void boxPass(QImage& image, int r, bool horizontal) {
    if (r <= 0) {
        return;
    }
    const int width = image.width();
    const int height = image.height();
    const int lines = horizontal ? height : width;
    const int length = horizontal ? width : height;
    std::vector<std::array<int, 4>> line(static_cast<std::size_t>(length));
    for (int l = 0; l < lines; ++l) {
        auto pixelAt = [&](int i) -> QRgb& {
            const int x = horizontal ? i : l;
            const int y = horizontal ? l : i;
            return reinterpret_cast<QRgb*>(image.scanLine(y))[x];
        };
        // The line is copied out first because the results overwrite the same pixels while later
        // windows still need the old values.
        for (int i = 0; i < length; ++i) {
            const QRgb p = pixelAt(i);
            line[static_cast<std::size_t>(i)] = {qAlpha(p), qRed(p), qGreen(p), qBlue(p)};
        }
        std::array<int, 4> sum{0, 0, 0, 0};
        const int window = 2 * r + 1;
        // Pixels beyond either end count as transparent, so the blur fades out at the image's
        // edge.
        auto at = [&](int i) -> const std::array<int, 4>& {
            static const std::array<int, 4> zero{0, 0, 0, 0};
            return i < 0 || i >= length ? zero : line[static_cast<std::size_t>(i)];
        };
        for (int i = -r; i <= r; ++i) {
            for (int c = 0; c < 4; ++c) {
                sum[static_cast<std::size_t>(c)] += at(i)[static_cast<std::size_t>(c)];
            }
        }
        for (int i = 0; i < length; ++i) {
            pixelAt(i) = qRgba(sum[1] / window, sum[2] / window, sum[3] / window, sum[0] / window);
            for (int c = 0; c < 4; ++c) {
                // Moves the window one pixel on: the pixel entering at the right is added, the one
                // leaving at the left is subtracted.
                sum[static_cast<std::size_t>(c)] += at(i + r + 1)[static_cast<std::size_t>(c)] -
                                                    at(i - r)[static_cast<std::size_t>(c)];
            }
        }
    }
}

} // namespace

double pixelRatio(const QPainter& painter) {
    const QTransform transform = painter.deviceTransform();
    // The length of the transformed horizontal unit vector, so a rotation does not change the
    // scale. The vertical scale is not looked at.
    const double scale = std::hypot(transform.m11(), transform.m12());
    const double device = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // The larger of the two is taken, not their product, and never less than 1, so a painter that
    // scales down still gets full-size layers.
    return std::max({device, scale, 1.0});
}

QColor ultraThinMaterial(platform::Appearance appearance) {
    return appearance == platform::Appearance::dark ? QColor(255, 255, 255, 18)
                                                    : QColor(255, 255, 255, 150);
}

QPainterPath roundedRect(const QRectF& rect, double radius) {
    QPainterPath path;
    // An oversized radius is cut to half the shorter side: 15 on a 40 by 20 rectangle becomes 10.
    const double r = std::clamp(radius, 0.0, std::min(rect.width(), rect.height()) / 2);
    path.addRoundedRect(rect, r, r);
    return path;
}

QPainterPath capsule(const QRectF& rect) {
    return roundedRect(rect, std::min(rect.width(), rect.height()) / 2);
}

bool showsFocus(const QWidget* widget) {
    // The attribute belongs to the top-level window, hence window(). A null widget gives false.
    return widget != nullptr && widget->hasFocus() &&
           widget->window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

void paintFocusRing(QPainter& painter, const QWidget* widget, const QRectF& rect, double radius) {
    // Draws the ring unconditionally, so callers ask showsFocus first; `widget` must not be null,
    // as its palette supplies the colour.
    strokeInside(painter, rect, radius, widget->palette().color(QPalette::Highlight), 2.0);
}

void strokeInside(QPainter& painter, const QRectF& rect, double radius, const QColor& color,
                  double width) {
    // A pen straddles its path, so the path moves in by half the width and its radius shrinks as
    // much. A 100 by 30 capsule of radius 15 with width 1 is stroked along 99 by 29 at 14.5.
    const double half = width / 2;
    const QRectF inset = rect.adjusted(half, half, -half, -half);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, width);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(roundedRect(inset, std::max(0.0, radius - half)));
    painter.restore();
}

void blur(QImage& image, double radius) {
    if (radius <= 0 || image.isNull()) {
        return;
    }
    // boxPass reads 32-bit pixels, and averaging is only right on premultiplied ones: otherwise
    // the colour of fully transparent pixels would bleed into the result.
    if (image.format() != QImage::Format_ARGB32_Premultiplied) {
        image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    }
    // Three box passes of this width approximate a Gaussian of sigma radius / 2.
    const double sigma = radius / 2;
    // Three boxes of width w have a variance of (w * w - 1) / 4 together; setting that to sigma
    // squared gives this width. A radius of 8 gives sigma 4, width 8.06 and r = 4, a window of 9
    // pixels.
    const double box = std::sqrt(4 * sigma * sigma + 1);
    const int r = std::max(1, static_cast<int>(std::lround((box - 1) / 2)));
    for (int pass = 0; pass < 3; ++pass) {
        boxPass(image, r, true);
        boxPass(image, r, false);
    }
}

void paintWithShadows(QPainter& painter, const QRectF& bounds,
                      const std::function<void(QPainter&)>& paint,
                      const std::vector<Shadow>& shadows) {
    double spread = 0;
    for (const auto& shadow : shadows) {
        if (shadow.color.alpha() > 0) {
            // The margin leaves room for the blur: at a radius of 8 pixels the three passes reach
            // 3 * 4 = 12 pixels, within the 16 given here.
            spread = std::max(spread, shadow.radius * 2);
        }
    }
    // With no visible shadow, or only unblurred ones, the painting goes straight to the painter.
    if (spread <= 0) {
        paint(painter);
        return;
    }
    const double ratio = pixelRatio(painter);
    const QRectF area = bounds.adjusted(-spread, -spread, spread, spread);
    const QSize pixels(static_cast<int>(std::ceil(area.width() * ratio)),
                       static_cast<int>(std::ceil(area.height() * ratio)));
    QImage layer(pixels, QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(ratio);
    layer.fill(Qt::transparent);
    {
        // The inner scope ends this painter before the layer is copied and drawn.
        QPainter p(&layer);
        p.setRenderHints(painter.renderHints());
        p.translate(-area.topLeft());
        paint(p);
    }
    for (const auto& shadow : shadows) {
        if (shadow.color.alpha() == 0) {
            continue;
        }
        QImage tinted = layer;
        {
            QPainter p(&tinted);
            // SourceIn keeps the layer's alpha and replaces its colour, scaling by the shadow
            // colour's own alpha. Painting on the copy detaches it, so `layer` stays intact for
            // the next shadow and the final draw.
            p.setCompositionMode(QPainter::CompositionMode_SourceIn);
            p.fillRect(QRectF(QPointF(0, 0), area.size()), shadow.color);
        }
        // Shadow radii are in points, while blur counts pixels.
        blur(tinted, shadow.radius * ratio);
        tinted.setDevicePixelRatio(ratio);
        painter.drawImage(area.topLeft(), tinted);
    }
    painter.drawImage(area.topLeft(), layer);
}

void paintWithOpacity(QPainter& painter, const QRectF& bounds, double opacity,
                      const std::function<void(QPainter&)>& paint) {
    if (opacity >= 1.0) {
        paint(painter);
        return;
    }
    const double ratio = pixelRatio(painter);
    // The layer is exactly as large as `bounds`; whatever the callback draws outside is cut off,
    // unlike on the direct path above.
    QImage layer(static_cast<int>(std::ceil(bounds.width() * ratio)),
                 static_cast<int>(std::ceil(bounds.height() * ratio)),
                 QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(ratio);
    layer.fill(Qt::transparent);
    {
        QPainter p(&layer);
        p.setRenderHints(painter.renderHints());
        p.translate(-bounds.topLeft());
        paint(p);
    }
    painter.save();
    // Multiplies with an opacity already set on the painter: 0.5 outside and 0.4 here give 0.2.
    painter.setOpacity(painter.opacity() * opacity);
    painter.drawImage(bounds.topLeft(), layer);
    painter.restore();
}

} // namespace orvane::Drawing
