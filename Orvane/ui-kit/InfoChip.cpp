/*
 * A fixed-size capsule label that paints an optional symbol and a text in one of two colour
 * schemes. The setters store the new value and request a repaint, and the paint event resolves the
 * colours afresh each time. symbolSide feeds both sizeHint and paintEvent, which keeps the room
 * reserved for the symbol equal to the room it takes.
 */
#include "Orvane/ui-kit/InfoChip.hpp"

#include "Orvane/ui-kit/BrandPalette.hpp"
#include "Orvane/ui-kit/Drawing.hpp"
#include "Platform/shell/Symbols.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <cmath>

namespace orvane {
namespace {

constexpr double horizontalPadding = 8;
constexpr double verticalPadding = 2;
constexpr double spacing = 3;

} // namespace

InfoChip::InfoChip(const QString& text, std::string symbol, bool prominent, QWidget* parent)
    : QWidget(parent)
    , text_(text)
    , symbol_(std::move(symbol))
    , prominent_(prominent) {
    setFont(BrandPalette::makeFont(11, FontWeight::semibold));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(text);
}

void InfoChip::setText(const QString& text) {
    text_ = text;
    // Kept in step with the text, so assistive tools do not read out the old one.
    setAccessibleName(text);
    // A new text changes the hinted width, and under the Fixed policy the chip gets its new size
    // only once the layout asks again.
    updateGeometry();
    update();
}

void InfoChip::setProminent(bool prominent) {
    // Both schemes use the same font and padding, so the size stays as it is.
    prominent_ = prominent;
    update();
}

double InfoChip::symbolSide() const {
    // The small image scale: a little under the text's height.
    return symbol_.empty() ? 0 : std::round(QFontMetricsF(font()).height() * 0.8);
}

QSize InfoChip::sizeHint() const {
    const QFontMetricsF metrics(font());
    double width = metrics.horizontalAdvance(text_) + 2 * horizontalPadding;
    if (!symbol_.empty()) {
        // A text 30 wide and 14 high asks for 46 by 18; a symbol of side 11 makes it 60 by 18.
        width += symbolSide() + spacing;
    }
    return QSize(static_cast<int>(std::ceil(width)),
                 static_cast<int>(std::ceil(metrics.height() + 2 * verticalPadding)));
}

void InfoChip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const auto appearance = appearanceOf(this);
    const QRectF box = rect();
    painter.fillPath(Drawing::capsule(box), prominent_
                                                ? BrandPalette::accent.resolve(appearance)
                                                : BrandPalette::accent.resolve(appearance, 0.14));
    // The prominent fill is already the full accent, so a border in that colour would not show.
    if (!prominent_) {
        Drawing::strokeInside(painter, box, box.height() / 2,
                              BrandPalette::accent.resolve(appearance, 0.4));
    }
    const QColor colour = prominent_ ? BrandPalette::onAccent.resolve(appearance)
                                     : BrandPalette::accent.resolve(appearance);
    QRectF content =
        box.adjusted(horizontalPadding, verticalPadding, -horizontalPadding, -verticalPadding);
    if (!symbol_.empty()) {
        const double side = symbolSide();
        // The symbol is lower than the text, so it is centred on the content's height: with
        // content from 2 to 16 and side 11 it starts at 3.5.
        platform::drawSymbol(painter, symbol_,
                             QRectF(content.left(), content.center().y() - side / 2, side, side),
                             colour);
        content.setLeft(content.left() + side + spacing);
    }
    painter.setFont(font());
    painter.setPen(colour);
    painter.drawText(content, Qt::AlignLeft | Qt::AlignVCenter, text_);
}

} // namespace orvane
