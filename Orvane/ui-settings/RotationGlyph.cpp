/*
 * Draws a small tablet outline with a bar and a dot, and keeps a ready-made image for each of four
 * rotations. image() renders them through draw() on first use, and draw() takes its shapes from
 * geometryOf().
 */
#include "Orvane/ui-settings/RotationGlyph.hpp"

#include "Orvane/ui-kit/Drawing.hpp"

#include <QPainter>
#include <QPen>
#include <algorithm>
#include <array>

namespace orvane::RotationGlyph {
namespace {

using transport::WireRotation;

struct Geometry {
    QSizeF outline;
    QRectF bar; // left, top, width (height 1.8)
    QPointF dot;
};

// Coordinates lie in the 24 × 24 box. For standard the outline's top is 12 - 14 / 2 = 5, so the
// dot at (12, 5) sits on that edge; the other rotations put it on the right, bottom or left edge.
// The bar stays 3 below the top. A value outside the enumerators gets the standard shape.
Geometry geometryOf(WireRotation rotation) {
    switch (rotation) {
    case WireRotation::rotated90:
        return {{14, 20}, {8, 5, 8, 1.8}, {19, 12}};
    case WireRotation::rotated180:
        return {{20, 14}, {5, 8, 14, 1.8}, {12, 19}};
    case WireRotation::rotated270:
        return {{14, 20}, {8, 5, 8, 1.8}, {5, 12}};
    case WireRotation::standard:
        break;
    }
    return {{20, 14}, {5, 8, 14, 1.8}, {12, 5}};
}

// image() indexes its pictures by the enumerator's numeric value, so this order has to follow
// those values.
constexpr std::array<WireRotation, 4> allRotations{WireRotation::standard, WireRotation::rotated90,
                                                   WireRotation::rotated180,
                                                   WireRotation::rotated270};

} // namespace

void draw(QPainter& painter, WireRotation rotation, const QRectF& rect, const QColor& colour) {
    const double side = std::min(rect.width(), rect.height());
    if (side <= 0) {
        return;
    }
    const Geometry geometry = geometryOf(rotation);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The 24 × 24 box, scaled about its centre to the centre of the offered rectangle.
    painter.translate(rect.center());
    // Points pass through the transforms from last to first: (12, 12) moves to the origin, is
    // scaled, then lands on the rectangle's centre. An 18 × 18 rectangle gives a scale of 0.75.
    painter.scale(side / 24, side / 24);
    painter.translate(-12, -12);

    QPen pen(colour, 1.6, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const QRectF outline(12 - geometry.outline.width() / 2, 12 - geometry.outline.height() / 2,
                         geometry.outline.width(), geometry.outline.height());
    painter.drawPath(Drawing::roundedRect(outline, 2.5));

    // Without this the outline's pen would also thicken the bar and the dot by 0.8 on each side.
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawPath(Drawing::roundedRect(geometry.bar, 0.9));
    painter.drawEllipse(geometry.dot, 1.6, 1.6);
    painter.restore();
}

const QImage& image(WireRotation rotation) {
    static const std::array<QImage, 4> images = [] {
        std::array<QImage, 4> rendered;
        for (std::size_t i = 0; i < allRotations.size(); ++i) {
            QImage picture(36, 36, QImage::Format_ARGB32_Premultiplied);
            // Set before the painter opens, so that the 18-unit drawing fills the 36 pixels.
            picture.setDevicePixelRatio(2);
            picture.fill(Qt::transparent);
            QPainter painter(&picture);
            draw(painter, allRotations[i], QRectF(0, 0, 18, 18), Qt::black);
            rendered[i] = picture;
        }
        return rendered;
    }();
    // A value past the table yields a null image. Both results are static, so the returned
    // reference stays valid after the call.
    const auto index = static_cast<std::size_t>(rotation);
    static const QImage fallback;
    return index < images.size() ? images[index] : fallback;
}

} // namespace orvane::RotationGlyph
