/*
 * A capsule button that draws itself: title and symbol determine its fixed size, and its state
 * determines the opacity of the whole drawing. Painting goes through Drawing::paintWithOpacity as
 * one group, with colours resolved for the widget's current appearance. sizeHint and paintEvent
 * share the padding constants and must change together, or the title no longer fits its capsule.
 */
#include "Orvane/ui-kit/GlassButton.hpp"

#include "Orvane/ui-kit/Drawing.hpp"
#include "Platform/shell/Symbols.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <cmath>

namespace orvane {
namespace {

constexpr double horizontalPadding = 12;
constexpr double verticalPadding = 6;
constexpr double symbolSpacing = 6;

} // namespace

GlassButton::GlassButton(const QString& title, ColorToken foreground, QWidget* parent)
    : QAbstractButton(parent)
    , foreground_(foreground) {
    setText(title);
    setFont(BrandPalette::labelFont.font());
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(title);
}

// The colour has no effect on the size, so a repaint is enough; setSymbol must also have the
// layout ask for the new width.
void GlassButton::setForeground(ColorToken foreground) {
    foreground_ = foreground;
    update();
}

void GlassButton::setSymbol(std::string name) {
    symbol_ = std::move(name);
    updateGeometry();
    update();
}

QSize GlassButton::sizeHint() const {
    const QFontMetricsF metrics(font());
    double width = metrics.horizontalAdvance(text()) + 2 * horizontalPadding;
    if (!symbol_.empty()) {
        // The symbol gets a square as high as the text. A title 50 wide and 16 high asks for 74 by
        // 28, or 96 by 28 with a symbol.
        width += metrics.height() + symbolSpacing;
    }
    return QSize(static_cast<int>(std::ceil(width)),
                 static_cast<int>(std::ceil(metrics.height() + 2 * verticalPadding)));
}

double GlassButton::drawnOpacity() const {
    // Disabled is tested first and so wins over pressed.
    if (!isEnabled()) {
        return 0.4;
    }
    return isDown() ? 0.7 : 1.0;
}

void GlassButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const auto appearance = appearanceOf(this);
    const QRectF box = rect();
    Drawing::paintWithOpacity(painter, box, drawnOpacity(), [&](QPainter& p) {
        p.fillPath(Drawing::capsule(box), Drawing::ultraThinMaterial(appearance));
        Drawing::strokeInside(p, box, box.height() / 2, BrandPalette::border.resolve(appearance));
        const QColor colour = foreground_.resolve(appearance);
        QRectF content =
            box.adjusted(horizontalPadding, verticalPadding, -horizontalPadding, -verticalPadding);
        if (!symbol_.empty()) {
            // The height left inside the padding; at the hinted size this is the text height that
            // sizeHint allowed for.
            const double side = content.height();
            platform::drawSymbol(p, symbol_, QRectF(content.left(), content.top(), side, side),
                                 colour);
            content.setLeft(content.left() + side + symbolSpacing);
        }
        p.setFont(font());
        p.setPen(colour);
        p.drawText(content, Qt::AlignLeft | Qt::AlignVCenter, text());
    });
    // Painted after the group and outside it, so a pressed button dims while its focus ring keeps
    // full strength.
    if (Drawing::showsFocus(this)) {
        Drawing::paintFocusRing(painter, this, box, box.height() / 2);
    }
}

} // namespace orvane
