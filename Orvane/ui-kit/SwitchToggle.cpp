/*
 * A switch drawn from the checked state that QAbstractButton keeps: a coloured capsule with a
 * white knob at one end. Clicks and toggling are left to the base class; this code only paints.
 */
#include "Orvane/ui-kit/SwitchToggle.hpp"

#include "Orvane/ui-kit/BrandPalette.hpp"
#include "Orvane/ui-kit/Drawing.hpp"

#include <QPainter>

namespace orvane {

SwitchToggle::SwitchToggle(const QString& accessibleName, QWidget* parent)
    : QAbstractButton(parent) {
    setCheckable(true);
    setAccessibleName(accessibleName);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SwitchToggle::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto appearance = appearanceOf(this);
    const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
    painter.setOpacity(isEnabled() ? 1.0 : 0.4);
    if (isChecked()) {
        painter.fillPath(Drawing::capsule(box), BrandPalette::accent.resolve(appearance));
    } else {
        painter.fillPath(Drawing::capsule(box), BrandPalette::border.resolve(appearance));
    }
    // The knob keeps 2 points clear of the capsule. At 38 by 22 the box is 36 by 20 and the knob
    // 16 wide, starting at x = 3 when off and x = 19 when on.
    const double knob = box.height() - 4;
    const double x = isChecked() ? box.right() - 2 - knob : box.left() + 2;
    painter.setBrush(QColor(Qt::white));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QRectF(x, box.top() + 2, knob, knob));
    if (Drawing::showsFocus(this)) {
        // Lifts the dimming set above, so the ring is drawn at full strength.
        painter.setOpacity(1.0);
        Drawing::paintFocusRing(painter, this, rect(), height() / 2.0);
    }
}

} // namespace orvane
