#pragma once

#include <QAbstractButton>
#include <QVariantAnimation>

class QHBoxLayout;

namespace orvane {

// A full-width row of the popover: its content (the caller's widgets in `contentLayout`) padded
// 8 by 4 on a rounded highlight (radius 8) of the accent at 0.22 while pressed, 0.12 while the
// pointer is over it, else none. Hovering fades in and out over 0.12 s; a press shows at once.
// The whole row takes the pointer and clicks.
class PopoverRowButton : public QAbstractButton {
public:
    explicit PopoverRowButton(QWidget* parent = nullptr);

    QHBoxLayout* contentLayout() const { return layout_; }

    bool isHovering() const { return hovering_; }
    // The highlight's opacity as drawn now.
    double highlightOpacity() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void childEvent(QChildEvent* event) override;
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }

private:
    void setHovering(bool hovering);

    QHBoxLayout* layout_;
    bool hovering_ = false;
    double hoverOpacity_ = 0;
    QVariantAnimation fade_;
};

} // namespace orvane
