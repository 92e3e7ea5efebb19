/*
 * Draws a capsule button of fixed size and accepts clicks on the capsule alone. The setters store
 * their value and ask for a repaint; paintEvent then reads fill, symbol, enabled and pressed state
 * afresh. Drawing and hit testing share pillRect, so the clickable shape follows the drawn one.
 */
#include "Orvane/ui-main/HeroPillButton.hpp"

#include "Orvane/ui-kit/BrandPalette.hpp"
#include "Orvane/ui-kit/Drawing.hpp"
#include "Platform/shell/Symbols.hpp"

#include <QFontMetricsF>
#include <QPainter>

namespace orvane {
namespace {

constexpr double symbolSpacing = 8;

} // namespace

HeroPillButton::HeroPillButton(const QString& title, bool filled, QWidget* parent)
    : QAbstractButton(parent)
    , filled_(filled) {
    setText(title);
    setFont(BrandPalette::makeFont(17, FontWeight::semibold));
    setCursor(Qt::PointingHandCursor);
    setFixedSize(sizeHint());
    setAccessibleName(title);
}

void HeroPillButton::setFilled(bool filled) {
    filled_ = filled;
    update();
}

void HeroPillButton::setSymbol(std::string name) {
    symbol_ = std::move(name);
    update();
}

QRectF HeroPillButton::pillRect() const {
    return QRectF(glowMargin, glowMargin, pillWidth, pillHeight);
}

double HeroPillButton::drawnOpacity() const {
    if (!isEnabled()) {
        return 0.4;
    }
    return isDown() ? 0.85 : 1.0;
}

QSize HeroPillButton::sizeHint() const {
    // The margin counts on both sides: 200 + 48 by 46 + 48 gives 248 × 94.
    return QSize(pillWidth + 2 * glowMargin, pillHeight + 2 * glowMargin);
}

bool HeroPillButton::hitButton(const QPoint& pos) const {
    // The position names a pixel by its top-left corner, so half a unit is added to test the
    // pixel's centre against the curve.
    return Drawing::capsule(pillRect()).contains(QPointF(pos) + QPointF(0.5, 0.5));
}

void HeroPillButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const auto appearance = appearanceOf(this);
    const QRectF pill = pillRect();
    auto body = [&](QPainter& p) {
        if (filled_) {
            p.fillPath(Drawing::capsule(pill), BrandPalette::accent.resolve(appearance));
        } else {
            p.fillPath(Drawing::capsule(pill), BrandPalette::background.resolve(appearance, 0.85));
            Drawing::strokeInside(p, pill, pill.height() / 2,
                                  BrandPalette::border.resolve(appearance));
        }
        const QColor colour = filled_ ? BrandPalette::onAccent.resolve(appearance)
                                      : BrandPalette::textPrimary.resolve(appearance);
        const QFontMetricsF metrics(font());
        const double textWidth = metrics.horizontalAdvance(text());
        // Without a symbol the side is 0, which also drops the spacing below, so the title is
        // centred alone. With one, symbol, gap and title are centred as a single row.
        const double side = symbol_.empty() ? 0 : metrics.height() * 0.95;
        const double total = textWidth + (side > 0 ? side + symbolSpacing : 0);
        double x = pill.center().x() - total / 2;
        if (side > 0) {
            platform::drawSymbol(p, symbol_, QRectF(x, pill.center().y() - side / 2, side, side),
                                 colour);
            x += side + symbolSpacing;
        }
        p.setFont(font());
        p.setPen(colour);
        p.drawText(QRectF(x, pill.top(), textWidth + 1, pill.height()),
                   Qt::AlignLeft | Qt::AlignVCenter, text());
    };
    std::vector<Drawing::Shadow> shadows;
    // When the button does not glow the list stays empty and the body is painted without shadows.
    if (glows()) {
        shadows = {{BrandPalette::accent.resolve(appearance, 0.55), 6},
                   {BrandPalette::accent.resolve(appearance, 0.3), 16}};
    }
    // The opacity wraps body and shadows together, so they fade as one picture. The focus ring is
    // painted afterwards, outside this call, and keeps its full strength.
    Drawing::paintWithOpacity(painter, rect(), drawnOpacity(), [&](QPainter& p) {
        Drawing::paintWithShadows(p, pill, body, shadows);
    });
    if (Drawing::showsFocus(this)) {
        Drawing::paintFocusRing(painter, this, pill, pill.height() / 2);
    }
}

} // namespace orvane
