#pragma once

#include "Orvane/ui-kit/BrandPalette.hpp"

#include <QAbstractButton>
#include <string>

namespace orvane {

// The small capsule button of secondary actions: its title (after an optional symbol) in the
// label font and the caller's colour, padded 12 by 6, on a translucent capsule with a 1-point
// border. Drawn at 0.4 when disabled, else 0.7 while pressed; the whole capsule takes clicks.
class GlassButton : public QAbstractButton {
public:
    GlassButton(const QString& title, ColorToken foreground, QWidget* parent = nullptr);

    void setForeground(ColorToken foreground);
    ColorToken foreground() const { return foreground_; }
    // A symbol before the title, or none for an empty name.
    void setSymbol(std::string name);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    // 1, 0.7 or 0.4 as the button is drawn now.
    double drawnOpacity() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ColorToken foreground_;
    std::string symbol_;
};

} // namespace orvane
