/*
 * A row's highlight is driven by one stored opacity that the fade animation moves and painting
 * reads. Pointer enter and leave start a fade toward the hover value or zero, and each step of it
 * stores the new opacity and schedules a repaint. A press bypasses the fade, because painting asks
 * for the pressed opacity whenever the button is down.
 */
#include "Orvane/ui-main/PopoverRowButton.hpp"

#include "Orvane/ui-kit/BrandPalette.hpp"
#include "Orvane/ui-kit/Drawing.hpp"

#include <QChildEvent>
#include <QHBoxLayout>
#include <QPainter>

namespace orvane {
namespace {

constexpr double hoverOpacity = 0.12;
constexpr double pressedOpacity = 0.22;
constexpr int fadeMilliseconds = 120;

} // namespace

PopoverRowButton::PopoverRowButton(QWidget* parent)
    : QAbstractButton(parent)
    , layout_(new QHBoxLayout(this)) {
    layout_->setContentsMargins(8, 4, 8, 4);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    fade_.setDuration(fadeMilliseconds);
    fade_.setEasingCurve(QEasingCurve::OutCubic);
    QObject::connect(&fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        hoverOpacity_ = value.toDouble();
        update();
    });
}

double PopoverRowButton::highlightOpacity() const {
    return isDown() ? pressedOpacity : hoverOpacity_;
}

QSize PopoverRowButton::sizeHint() const {
    return layout_->sizeHint();
}

QSize PopoverRowButton::minimumSizeHint() const {
    return layout_->minimumSize();
}

void PopoverRowButton::setHovering(bool hovering) {
    if (hovering == hovering_) {
        return;
    }
    hovering_ = hovering;
    fade_.stop();
    fade_.setStartValue(hoverOpacity_);
    fade_.setEndValue(hovering ? hoverOpacity : 0.0);
    fade_.start();
}

void PopoverRowButton::enterEvent(QEnterEvent*) {
    setHovering(true);
}

void PopoverRowButton::leaveEvent(QEvent*) {
    setHovering(false);
}

void PopoverRowButton::showEvent(QShowEvent*) {
    // Each time the row is shown it starts without hover.
    fade_.stop();
    // Cleared directly because setHovering would start a fade; left true, it would also make the
    // next enter event count as no change.
    hovering_ = false;
    hoverOpacity_ = 0;
}

void PopoverRowButton::childEvent(QChildEvent* event) {
    // The content draws; the row takes the pointer.
    if (event->added() && event->child()->isWidgetType()) {
        // The layout is a child object too, so the cast depends on the widget test.
        static_cast<QWidget*>(event->child())->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    QAbstractButton::childEvent(event);
}

void PopoverRowButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double opacity = highlightOpacity();
    if (opacity > 0) {
        painter.fillPath(Drawing::roundedRect(rect(), 8),
                         BrandPalette::accent.resolve(appearanceOf(this), opacity));
    }
    if (Drawing::showsFocus(this)) {
        Drawing::paintFocusRing(painter, this, rect(), 8);
    }
}

} // namespace orvane
