#pragma once

// The few drawing rules every view shares: rounded shapes (one helper for every corner), strokes
// of width 1 that lie inside their shape, soft shadows and glows, and group opacity.

#include "Platform/shell/DesktopLook.hpp"

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QRectF>
#include <functional>
#include <vector>

class QPainter;
class QWidget;

namespace orvane::Drawing {

// The platform's ultra-thin material: a faint veil over what lies behind.
QColor ultraThinMaterial(platform::Appearance appearance);

// A rounded rectangle; a radius of half the shorter side or more gives a capsule.
QPainterPath roundedRect(const QRectF& rect, double radius);
QPainterPath capsule(const QRectF& rect);

// The outline of `rect` rounded by `radius`, stroked with `width` wholly inside it.
void strokeInside(QPainter& painter, const QRectF& rect, double radius, const QColor& color,
                  double width = 1.0);

// Whether `widget` shows the keyboard focus: it has the focus and its window took it from the
// keyboard (Tab, a shortcut), as the platform's own controls show it; a click shows none.
bool showsFocus(const QWidget* widget);

// The platform's focus indicator on a control of the shape `rect` rounded by `radius`: a ring of
// width 2 in the desktop's highlight colour, lying wholly inside the shape.
void paintFocusRing(QPainter& painter, const QWidget* widget, const QRectF& rect, double radius);

struct Shadow {
    QColor color;  // with its opacity
    double radius; // blur radius in points
};

// Paints `paint` with its shadows below it, in order (each shadow is the painting's alpha,
// tinted and blurred, without offset). `bounds` is where `paint` draws; shadows spread beyond.
void paintWithShadows(QPainter& painter, const QRectF& bounds,
                      const std::function<void(QPainter&)>& paint,
                      const std::vector<Shadow>& shadows);

// Paints `paint` as one layer at `opacity`, so overlapping parts do not show through each other.
void paintWithOpacity(QPainter& painter, const QRectF& bounds, double opacity,
                      const std::function<void(QPainter&)>& paint);

// Pixels per point where `painter` draws (a widget rendered into a denser image shows the extra
// scale in the painter's device transform, not in its device).
double pixelRatio(const QPainter& painter);

// A Gaussian-like blur (three box passes) of an image's pixels, in place; `radius` in pixels.
void blur(QImage& image, double radius);

} // namespace orvane::Drawing
