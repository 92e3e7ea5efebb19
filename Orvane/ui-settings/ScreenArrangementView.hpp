#pragma once

// The arrangement canvas of the display-settings window: a miniature of the computer's screens
// and the tablet's display, drawn from the controller's fields. The tablet and every movable
// screen are elements that take a drag (from 2 points of movement on; cancelled by a focus loss
// or the window going inactive), the arrow keys (a held key moves step by step and commits once,
// on release), accessibility adjustments and, for a screen, the "Move to side" menu. Drops go to
// the controller (the tablet) or the arrangement panel (a screen) in global points. Main thread
// only.

#include "Orvane/ui-settings/DisplayLayout.hpp"
#include "Orvane/ui-settings/DisplaySettingsController.hpp"
#include "Platform/shell/DesktopLook.hpp"

#include <QMenu>
#include <QPointer>
#include <QRectF>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

// ---- Drawn elements -----------------------------------------------------------------------------

namespace ArrangementDrawing {

// The stand of a monitor or the base of a laptop, in drawn points.
QRectF standRect(const DrawnScreen& screen);
void drawStand(QPainter& painter, const DrawnScreen& screen, platform::Appearance appearance);
void drawMacScreen(QPainter& painter, const DrawnScreen& screen, const QRectF& frame,
                   platform::Appearance appearance);
// The camera dot's circle for a tablet drawn in `frame`.
QRectF cameraDot(const QRectF& frame, transport::WireRotation rotation);
void drawTablet(QPainter& painter, const QRectF& frame, transport::WireRotation rotation,
                const std::optional<std::string>& name, bool isDragging,
                platform::Appearance appearance);
// The rectangle grown equally on both sides to at least 44 × 44.
QRectF hitFrame(const QRectF& drawn);
// How far edges line up by themselves: min(3 / scale, 16) global points, 0 without a scale.
double reach(double scale);

} // namespace ArrangementDrawing

// ---- Side choice menu ---------------------------------------------------------------------------

struct SideMenuItem {
    int id = 0;
    QString title;
    std::function<void()> choose;
};

namespace SideChoiceMenu {
// Runs the first item whose id is `id`; nothing when none has it.
void choose(const std::vector<SideMenuItem>& items, int id);
// Pops the menu up at `point` (in `window`'s coordinates, y downward); every item enabled. None
// for an empty list or without a window. The menu deletes itself when it closes.
QMenu* popUp(const std::vector<SideMenuItem>& items, const QString& title, QWidget* window,
             QPoint point);
} // namespace SideChoiceMenu

// ---- The canvas -------------------------------------------------------------------------------

class ArrangementElement;

struct TabletDragPreview {
    Point origin;
    Point contactStart;
    Point contactEnd;
    std::optional<AlignmentGuide> guide;
};

struct ScreenDragPreview {
    DrawnScreen screen;
    ScreenDropPlan plan;
};

class ScreenArrangementView : public QWidget {
public:
    static constexpr int canvasHeight = 250;
    static constexpr double inset = 16;
    static constexpr double areaHeight = 218;
    // Drags start after this much movement, in points.
    static constexpr double dragThreshold = 2;

    ScreenArrangementView(std::shared_ptr<DisplaySettingsController> controller,
                          std::function<std::string()> language, QWidget* parent = nullptr);
    ~ScreenArrangementView() override;
    ScreenArrangementView(const ScreenArrangementView&) = delete;
    ScreenArrangementView& operator=(const ScreenArrangementView&) = delete;

    void setTabletName(std::optional<std::string> name);

    // The drag state the settings view reads back; `onDragStateChanged` runs after it changed.
    bool isDragging() const { return isDragging_; }
    std::optional<std::uint32_t> draggedScreen() const { return draggedScreen_; }
    std::function<void()> onDragStateChanged;

    // ---- What the canvas shows (for the view, tests and pictures) ------------------------------
    const DisplayLayout& layout() const { return layout_; }
    // The tablet's picture as drawn now (after a following move and the drag offset), drawn
    // points; none without a tablet.
    std::optional<QRectF> tabletPicture() const;
    // A screen's picture as drawn now.
    std::optional<QRectF> screenPicture(std::uint32_t displayID) const;
    std::optional<TabletDragPreview> tabletPreview() const;
    std::optional<ScreenDragPreview> screenPreview() const;
    // The keyboard focus ring around the picture of the element that has focus, in drawn points;
    // none unless the keyboard moved focus there.
    struct FocusRing {
        QRectF rect;
        double radius = 0;
    };
    static constexpr double focusRingWidth = 2;
    std::optional<FocusRing> focusRing() const;
    ArrangementElement* tabletElement() const;
    ArrangementElement* screenElement(std::uint32_t displayID) const;
    std::vector<SideMenuItem> sideMenuItems(std::uint32_t displayID) const;
    // The last side menu popped up (it deletes itself when it closes).
    QMenu* sideMenu() const { return sideMenu_; }
    // The drawing area's origin in the canvas.
    QPointF areaOrigin() const { return {inset, inset}; }

    QSize sizeHint() const override { return {452, canvasHeight}; }

    // ---- Input from the elements ---------------------------------------------------------------
    void press(ArrangementElement& element, QPointF globalPosition);
    void move(ArrangementElement& element, QPointF globalPosition);
    void release(ArrangementElement& element);
    void cancelDrag();
    // Phases: key down, repeat, up. True when the key was handled.
    enum class KeyPhase { down, repeat, up };
    bool key(ArrangementElement& element, int key, Qt::KeyboardModifiers modifiers, KeyPhase phase);
    void focusLeft(ArrangementElement& element);
    void openSideMenu(std::uint32_t displayID);
    void contextMenu(std::uint32_t displayID, QPoint globalPosition);
    // Accessibility.
    QString accessibleName(const ArrangementElement& element) const;
    QString accessibleValue(const ArrangementElement& element) const;
    void adjust(const ArrangementElement& element, int direction);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refresh();
    void syncElements();
    void setDragState(bool isDragging, std::optional<std::uint32_t> draggedScreen);
    void commitTabletNudge();
    std::function<void()> reloading() const;
    std::optional<QRectF> tabletRect() const;
    QPointF tabletOffset() const;
    QPointF screenOffset(std::uint32_t displayID) const;
    QPointF toDrawn(Point global) const;
    Point toGlobal(QPointF drawn) const;
    double currentReach() const { return ArrangementDrawing::reach(layout_.scale); }
    const MacScreen* macScreen(std::uint32_t displayID) const;
    const DrawnScreen* drawnScreen(std::uint32_t displayID) const;

    std::shared_ptr<DisplaySettingsController> controller_;
    std::function<std::string()> language_;
    std::optional<std::string> tabletName_;
    DisplayLayout layout_;

    bool isDragging_ = false;
    std::optional<std::uint32_t> draggedScreen_;
    QPointF dragTranslation_;
    QPointF screenTranslation_;
    // The press of a gesture that has not moved 2 points yet, and whether it has.
    QPointer<ArrangementElement> pressed_;
    QPointF pressPosition_;
    bool gestureActive_ = false;

    QPointer<ArrangementElement> tablet_;
    std::map<std::uint32_t, QPointer<ArrangementElement>> screens_;
    QPointer<QMenu> sideMenu_;

    std::vector<std::function<void()>> unobserve_;
};

// One element of the canvas that takes input: the tablet or a screen. Transparent: the canvas
// draws the picture; the element is its hit frame, focus and accessibility.
class ArrangementElement : public QWidget {
public:
    enum class Kind { tablet, screen };

    ArrangementElement(ScreenArrangementView& canvas, Kind kind, std::uint32_t displayID,
                       bool movable);

    Kind kind() const { return kind_; }
    std::uint32_t displayID() const { return displayID_; }
    bool isMovable() const { return movable_; }
    void setMovable(bool movable);
    ScreenArrangementView& canvas() const { return canvas_; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    ScreenArrangementView& canvas_;
    Kind kind_;
    std::uint32_t displayID_;
    bool movable_;
};

} // namespace orvane
