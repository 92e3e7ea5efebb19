#pragma once

#include "Orvane/ui-kit/BrandPalette.hpp"

#include <QLabel>

namespace orvane {

// A plain-text label in a colour token, resolved in the appearance it is drawn in. It sizes and
// wraps as a QLabel does.
class TokenLabel : public QLabel {
public:
    TokenLabel(const QString& text, ColorToken colour, const QFont& font,
               QWidget* parent = nullptr);

    void setColour(ColorToken colour);
    ColorToken colour() const { return colour_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ColorToken colour_;
};

} // namespace orvane
