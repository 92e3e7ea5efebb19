#pragma once

// Where the tray's popover goes, and keeping it there: beside the tray item on the side away
// from the panel, placed at the size it is shown with, and placed again when it grows off the
// screen's free area while shown. Main thread only.

#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;

namespace orvane {

// The popover's top left: under an item on a top panel, above one on a bottom panel, right of
// one on a left panel, left of one on a right panel (the panel is the side of `available` that
// the item lies beyond, else the one it is nearest to), centred on the item along the panel;
// around the pointer when the tray gives no geometry; always inside `available`.
QPoint popoverPosition(QSize size, QRect itemGeometry, QPoint pointer, QRect available);

class PopoverPlacer : public QObject {
public:
    explicit PopoverPlacer(QWidget& popover);

    // Keeps this anchor and places the popover at its size now.
    void place(QRect itemGeometry, QPoint pointer, QRect available);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget& popover_;
    QRect item_;
    QPoint pointer_;
    QRect available_;
    bool anchored_ = false;
};

} // namespace orvane
