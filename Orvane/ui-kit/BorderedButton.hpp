#pragma once

#include <QAbstractButton>

namespace orvane {

// The platform's bordered button at the small control size, in the brand's colours: the title
// in 11 points on a rounded rectangle (radius 5) of the primary text colour at 0.14 with a
// 1-point border; 0.4 when disabled, darker while pressed.
class BorderedButton : public QAbstractButton {
public:
    explicit BorderedButton(const QString& title, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace orvane
