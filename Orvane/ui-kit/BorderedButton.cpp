/*
 * Draws a push button sized to its title. The size hint adds padding to the measured text, and
 * each paint reads the appearance, pressed and enabled states afresh, so a change of state needs
 * only a repaint.
 */
#include "Orvane/ui-kit/BorderedButton.hpp"

#include "Orvane/ui-kit/BrandPalette.hpp"
#include "Orvane/ui-kit/Drawing.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <cmath>

namespace orvane {
namespace {

constexpr double horizontalPadding = 8;
constexpr double verticalPadding = 3;
constexpr double radius = 5;

} // namespace

BorderedButton::BorderedButton(const QString& title, QWidget* parent)
    : QAbstractButton(parent) {
    setText(title);
    setFont(BrandPalette::makeFont(11, FontWeight::regular));
    // Layouts neither stretch nor shrink the button, so it stays at its size hint.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(title);
}

QSize BorderedButton::sizeHint() const {
    const QFontMetricsF metrics(font());
    // Rounding up keeps a fractional text width from being cut: an advance of 40.3 plus 16 of
    // padding is 56.3, giving 57 pixels.
    return QSize(
        static_cast<int>(std::ceil(metrics.horizontalAdvance(text()) + 2 * horizontalPadding)),
        static_cast<int>(std::ceil(metrics.height() + 2 * verticalPadding)));
}

void BorderedButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const auto appearance = appearanceOf(this);
    const QRectF box = rect();
    const double opacity = isEnabled() ? 1.0 : 0.4;
    Drawing::paintWithOpacity(painter, box, opacity, [&](QPainter& p) {
        p.fillPath(Drawing::roundedRect(box, radius),
                   BrandPalette::textPrimary.resolve(appearance, isDown() ? 0.26 : 0.14));
        Drawing::strokeInside(p, box, radius, BrandPalette::border.resolve(appearance));
        p.setFont(font());
        p.setPen(BrandPalette::textPrimary.resolve(appearance));
        p.drawText(box, Qt::AlignCenter, text());
    });
    // The ring is painted outside the opacity call above, so the 0.4 for a disabled button is not
    // applied to it there.
    if (Drawing::showsFocus(this)) {
        Drawing::paintFocusRing(painter, this, box, radius);
    }
}

} // namespace orvane
