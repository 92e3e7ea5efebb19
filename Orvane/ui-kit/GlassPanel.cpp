/*
 * A card that hosts one content widget in a layout without margins and paints a translucent
 * rounded background behind it.
 */
#include "Orvane/ui-kit/GlassPanel.hpp"

#include "Orvane/ui-kit/BrandPalette.hpp"
#include "Orvane/ui-kit/Drawing.hpp"

#include <QPainter>
#include <QVBoxLayout>

namespace orvane {

GlassPanel::GlassPanel(QWidget* content, QWidget* parent)
    : QWidget(parent)
    , layout_(new QVBoxLayout(this)) {
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    setContent(content);
}

void GlassPanel::setContent(QWidget* content) {
    // Adding a widget to the layout makes the panel its parent, so the panel owns its content and
    // disposes of the old one here. deleteLater waits for the event loop, which lets a handler of
    // the old content trigger the replacement. Null leaves the panel empty.
    if (content_) {
        layout_->removeWidget(content_);
        content_->deleteLater();
    }
    content_ = content;
    if (content_) {
        layout_->addWidget(content_);
    }
}

void GlassPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto appearance = appearanceOf(this);
    const QRectF box = rect();
    painter.fillPath(Drawing::roundedRect(box, cornerRadius),
                     BrandPalette::surface.resolve(appearance, 0.85));
    Drawing::strokeInside(painter, box, cornerRadius, BrandPalette::border.resolve(appearance));
}

} // namespace orvane
