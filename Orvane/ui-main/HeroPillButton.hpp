#pragma once

#include <QAbstractButton>
#include <string>

namespace orvane {

// The main window's principal action: a 200 × 46 capsule with the title (after an optional
// symbol) in 17-point semibold. Filled: the accent with a two-shadow glow while enabled;
// outlined: the background at 0.85 with a border. Drawn at 0.4 when disabled (without glow),
// else 0.85 while pressed. The widget keeps a margin of `glowMargin` around the capsule for the
// glow; only the capsule takes clicks.
class HeroPillButton : public QAbstractButton {
public:
    static constexpr int pillWidth = 200;
    static constexpr int pillHeight = 46;
    static constexpr int glowMargin = 24;

    HeroPillButton(const QString& title, bool filled, QWidget* parent = nullptr);

    void setFilled(bool filled);
    bool filled() const { return filled_; }
    void setSymbol(std::string name);

    // The capsule inside the widget.
    QRectF pillRect() const;
    double drawnOpacity() const;
    bool glows() const { return filled_ && isEnabled(); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    bool filled_;
    std::string symbol_;
};

} // namespace orvane
