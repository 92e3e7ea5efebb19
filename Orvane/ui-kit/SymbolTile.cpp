/*
 * A fixed-size decorative tile that paints an accent-coloured symbol on a faint rounded square of
 * the same colour, resolved at each paint.
 */
#include "Orvane/ui-kit/SymbolTile.hpp"

#include "Orvane/ui-kit/BrandPalette.hpp"
#include "Orvane/ui-kit/Drawing.hpp"
#include "Platform/shell/Symbols.hpp"

#include <QPainter>

namespace orvane {

SymbolTile::SymbolTile(std::string symbol, QWidget* parent)
    : QWidget(parent)
    , symbol_(std::move(symbol)) {
    setFixedSize(side, side);
    setAccessibleName(QString());
    // The tile only decorates its row, so keyboard navigation passes over it.
    setFocusPolicy(Qt::NoFocus);
}

void SymbolTile::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto appearance = appearanceOf(this);
    const QRectF box = rect();
    painter.fillPath(Drawing::roundedRect(box, 8), BrandPalette::accent.resolve(appearance, 0.12));
    // Centres the symbol: (28 - 17) / 2 leaves 5.5 on each side.
    const double inset = (side - symbolSide) / 2;
    platform::drawSymbol(painter, symbol_, box.adjusted(inset, inset, -inset, -inset),
                         BrandPalette::accent.resolve(appearance));
}

} // namespace orvane
