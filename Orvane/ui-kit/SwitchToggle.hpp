#pragma once

#include <QAbstractButton>

namespace orvane {

// A switch: a checkable capsule with a knob, the accent when on.
class SwitchToggle : public QAbstractButton {
public:
    explicit SwitchToggle(const QString& accessibleName, QWidget* parent = nullptr);
    QSize sizeHint() const override { return QSize(38, 22); }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace orvane
