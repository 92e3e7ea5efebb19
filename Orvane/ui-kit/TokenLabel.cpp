/*
 * Draws the label's text itself, so the colour token is resolved against the widget's current
 * appearance at paint time, while text, font, alignment and wrapping stay in QLabel's own
 * properties.
 */
#include "Orvane/ui-kit/TokenLabel.hpp"

#include <QPainter>

namespace orvane {

TokenLabel::TokenLabel(const QString& text, ColorToken colour, const QFont& font, QWidget* parent)
    : QLabel(text, parent)
    , colour_(colour) {
    setTextFormat(Qt::PlainText);
    setFont(font);
}

void TokenLabel::setColour(ColorToken colour) {
    colour_ = colour;
    // The colour does not affect the size, so a repaint is enough.
    update();
}

void TokenLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(font());
    painter.setPen(colour_.resolve(appearanceOf(this)));
    int flags = static_cast<int>(alignment());
    if (wordWrap()) {
        flags |= Qt::TextWordWrap;
    }
    painter.drawText(contentsRect(), flags, text());
}

} // namespace orvane
