#pragma once

#include <QWidget>
#include <string>

namespace orvane {

// A small capsule label for facts and states: an optional symbol and the text, 11-point
// semibold, padded 8 by 2. Prominent: on the accent; otherwise the accent on a faint accent
// capsule with an accent border at 0.4.
class InfoChip : public QWidget {
public:
    InfoChip(const QString& text, std::string symbol, bool prominent, QWidget* parent = nullptr);

    const QString& text() const { return text_; }
    void setText(const QString& text);
    void setProminent(bool prominent);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double symbolSide() const;

    QString text_;
    std::string symbol_;
    bool prominent_;
};

} // namespace orvane
