/*
 * Turns device names into displayable strings and shows one in a single-line label that cuts it to
 * fit. NameLabel keeps the whole name in whole_ and measures and elides that at need, so a change
 * of width never loses text. The free functions go through shownName or isolatedName before a name
 * reaches Qt.
 */
#include "Orvane/ui-kit/NameLabel.hpp"

#include "Orvane/shared/DeviceName.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <algorithm>
#include <cmath>

namespace orvane {

namespace {

QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

QString wholeName(std::string_view name) {
    return fromUtf8(shownName(name));
}

QString nameInSentence(std::string_view name) {
    return fromUtf8(isolatedName(name));
}

QString elidedName(std::string_view name, const QFont& font, qreal room, Qt::TextElideMode mode) {
    // Negative room, as when margins exceed the width, counts as none.
    return QFontMetricsF(font).elidedText(wholeName(name), mode, std::max<qreal>(room, 0));
}

NameLabel::NameLabel(std::string_view name, ColorToken colour, const QFont& font, QWidget* parent)
    : TokenLabel(QString(), colour, font, parent) {
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setName(name);
}

void NameLabel::setName(std::string_view name) {
    // Set before updateGeometry, because both size hints measure whole_.
    whole_ = wholeName(name);
    setText(whole_);
    setToolTip(whole_);
    setAccessibleName(whole_);
    updateGeometry();
}

QSize NameLabel::sizeHint() const {
    const QFontMetricsF metrics(font());
    const QMargins margins = contentsMargins();
    const int text =
        std::min(static_cast<int>(std::ceil(metrics.horizontalAdvance(whole_))), hintWidthLimit);
    return QSize(text + margins.left() + margins.right(),
                 static_cast<int>(std::ceil(metrics.height())) + margins.top() + margins.bottom());
}

QSize NameLabel::minimumSizeHint() const {
    // Room for the ellipsis and a letter on either side of it.
    const QFontMetricsF metrics(font());
    const QSize whole = sizeHint();
    const int least = static_cast<int>(std::ceil(metrics.horizontalAdvance(QStringLiteral("W…W"))));
    // A name narrower than the sample needs no more than its own width, so the minimum never
    // exceeds the hint.
    return QSize(std::min(whole.width(), least), whole.height());
}

void NameLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(font());
    painter.setPen(colour().resolve(appearanceOf(this)));
    const QRect room = contentsRect();
    // Elided against the current width on each paint; the stored text stays whole for the tooltip
    // and accessible name.
    painter.drawText(room, static_cast<int>(alignment()) | Qt::TextSingleLine,
                     QFontMetricsF(font()).elidedText(whole_, Qt::ElideMiddle, room.width()));
}

} // namespace orvane
