/*
 * Paints a solid base and two soft radial glows over it, either as a widget or into a rectangle
 * that another window supplies.
 */
#include "Orvane/ui-kit/AuroraBackground.hpp"

#include "Orvane/ui-kit/BrandPalette.hpp"

#include <QPainter>
#include <QRadialGradient>

namespace orvane {
namespace {

void glow(QPainter& painter, const QRectF& rect, QPointF centre, double radius, QColor colour) {
    QRadialGradient gradient(centre, radius);
    QColor clear = colour;
    // The outer stop keeps the hue at zero alpha, and the gradient's default padding continues it
    // beyond the radius, so filling the whole rectangle leaves no edge.
    clear.setAlpha(0);
    gradient.setColorAt(0, colour);
    gradient.setColorAt(1, clear);
    painter.fillRect(rect, gradient);
}

} // namespace

AuroraBackground::AuroraBackground(QWidget* parent)
    : QWidget(parent) {
    // Qt then skips erasing the widget before painting, which requires the opaque base fill in
    // paint to cover it all.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void AuroraBackground::paint(QPainter& painter, const QRectF& rect, const QWidget* drawnIn) {
    const auto appearance = appearanceOf(drawnIn);
    painter.save();
    painter.fillRect(rect, BrandPalette::background.resolve(appearance));
    const double w = rect.width();
    const double h = rect.height();
    // Centres scale with the rectangle but radii do not: at 1000 by 600 this glow sits at (350,
    // 468).
    glow(painter, rect, rect.topLeft() + QPointF(0.35 * w, 0.78 * h), 420,
         BrandPalette::accent.resolve(appearance, 0.22));
    glow(painter, rect, rect.topLeft() + QPointF(0.92 * w, 0.05 * h), 460,
         BrandPalette::secondaryAccent.resolve(appearance, 0.24));
    painter.restore();
}

void AuroraBackground::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, rect(), this);
}

} // namespace orvane
