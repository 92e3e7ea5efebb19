/*
 * Builds the common list row out of an icon tile, two stacked labels and an optional control, and
 * draws single symbols in a fixed square. layOutListRow only assembles: it installs the layout on
 * the caller's widget and hands back the second label, so the caller can change that text later.
 */
#include "Orvane/ui-kit/ListRow.hpp"

#include "Orvane/ui-kit/SymbolTile.hpp"
#include "Orvane/ui-kit/TokenLabel.hpp"
#include "Platform/shell/Symbols.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace orvane {

SymbolIcon::SymbolIcon(std::string symbol, ColorToken colour, int side, QWidget* parent)
    : QWidget(parent)
    , symbol_(std::move(symbol))
    , colour_(colour) {
    setFixedSize(side, side);
}

void SymbolIcon::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Resolved at each paint, so a changed appearance shows with the next redraw.
    platform::drawSymbol(painter, symbol_, rect(), colour_.resolve(appearanceOf(this)));
}

TokenLabel* layOutListRow(QWidget* row, std::string icon, const QString& title,
                          const QString& secondLine, ColorToken secondColour, QWidget* control) {
    // `row` must not have a layout yet, since Qt does not replace an existing one.
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(12);
    layout->addWidget(new SymbolTile(std::move(icon), row), 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->setContentsMargins(0, 0, 0, 0);
    texts->addWidget(
        new TokenLabel(title, BrandPalette::textPrimary, BrandPalette::labelFont.font(), row));
    auto* second = new TokenLabel(secondLine, secondColour, BrandPalette::captionFont.font(), row);
    second->setWordWrap(true);
    texts->addWidget(second);
    // The only stretch in the row: the texts take all spare width, which pushes the control to the
    // far end.
    layout->addLayout(texts, 1);
    if (control != nullptr) {
        control->setParent(row);
        layout->addWidget(control, 0, Qt::AlignVCenter);
    }
    return second;
}

} // namespace orvane
