#pragma once

#include <QWidget>

namespace orvane {

// The tinted background behind the main window, the popover and the display-settings window:
// the background colour with a teal glow low on the left and a blue one at the top right. It
// fills the whole widget; place it behind a window's content (as the window's own background or
// as the bottom layer).
class AuroraBackground : public QWidget {
public:
    explicit AuroraBackground(QWidget* parent = nullptr);

    // Paints the background into `rect` (used by windows that draw it themselves).
    static void paint(QPainter& painter, const QRectF& rect, const QWidget* drawnIn);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace orvane
