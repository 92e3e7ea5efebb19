/*
 * Draws the computer's screens and the tablet on a canvas of fixed height and turns mouse,
 * keyboard, menu and assistive input into moves. A change in a watched controller field, or a
 * resize, runs refresh(), which computes a new layout, matches child widgets to the drawn items
 * and repaints. The child widgets paint nothing: they supply hit areas, focus and events and pass
 * these to the canvas, which holds the drag state. Offsets, landing outlines and guide lines are
 * derived from that state when needed. Positions pass between global display space and drawn space
 * through layout_, whose frames are relative to areaOrigin().
 */
#include "Orvane/ui-settings/ScreenArrangementView.hpp"

#include "Orvane/ui-kit/BrandPalette.hpp"
#include "Orvane/ui-kit/Drawing.hpp"
#include "Orvane/ui-settings/DisplaySettingsCopy.hpp"
#include "Orvane/ui-settings/DisplaySettingsRecords.hpp"
#include "Orvane/ui-settings/ScreenPositionText.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <algorithm>
#include <array>
#include <cmath>

namespace orvane {
namespace {

using transport::WireRotation;

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QRectF qrect(const Rect& rect) {
    return {rect.x, rect.y, rect.width, rect.height};
}

QLinearGradient faceGradient(const QRectF& face, Appearance appearance) {
    // From the secondary accent at the top-trailing corner to the accent at 0.85 at the
    // bottom-leading one.
    QLinearGradient gradient(face.topRight(), face.bottomLeft());
    gradient.setColorAt(0, BrandPalette::secondaryAccent.resolve(appearance));
    gradient.setColorAt(1, BrandPalette::accent.resolve(appearance, 0.85));
    return gradient;
}

// The face sits 3 points inside the frame, which leaves the bezel visible: a frame of 100 by 60
// gets a face of 94 by 54. A frame 6 points wide or high, or less, has no room for one and gets
// none.
void drawFace(QPainter& painter, const QRectF& frame, double radius, Appearance appearance) {
    const QRectF face = frame.adjusted(3, 3, -3, -3);
    if (face.width() <= 0 || face.height() <= 0) {
        return;
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(faceGradient(face, appearance));
    painter.drawPath(Drawing::roundedRect(face, radius));
}

void drawNameLabel(QPainter& painter, const QString& text, const QRectF& on,
                   Appearance appearance) {
    if (text.isEmpty()) {
        return;
    }
    const QFont font = BrandPalette::makeFont(10, FontWeight::semibold);
    const QFontMetricsF metrics(font);
    // Leaves 12 points for the capsule's padding and 4 for a gap to the frame. On a screen 100
    // wide the text gets at most 84 and the capsule at most 96. Very narrow frames clamp to 0 so
    // that the width never goes negative.
    const double maxTextWidth = std::max(0.0, on.width() - 12 - 4);
    const QString shown = metrics.elidedText(text, Qt::ElideRight, maxTextWidth);
    const double width = metrics.horizontalAdvance(shown) + 12;
    const double height = metrics.height() + 2;
    // Centred across the frame, with its lower edge 6 points above the frame's bottom.
    const QRectF capsule(on.center().x() - width / 2, on.bottom() - 6 - height, width, height);
    painter.setPen(Qt::NoPen);
    painter.setBrush(BrandPalette::background.resolve(appearance, 0.7));
    painter.drawPath(Drawing::capsule(capsule));
    painter.setFont(font);
    painter.setPen(BrandPalette::textPrimary.resolve(appearance));
    painter.drawText(capsule, Qt::AlignCenter, shown);
}

void setIndicatorPen(QPainter& painter, Appearance appearance) {
    QPen pen(BrandPalette::accent.resolve(appearance), 2, Qt::CustomDashLine, Qt::FlatCap,
             Qt::MiterJoin);
    // 4 on, 3 off, counted in pen widths.
    pen.setDashPattern({2, 1.5});
    pen.setMiterLimit(10);
    painter.setPen(pen);
    // The landing outline is drawn as a path, which would be filled with whatever brush was set
    // last.
    painter.setBrush(Qt::NoBrush);
}

// The order of the entries for each screen in the side menu. sideMenuItems() numbers its items in
// this order too.
constexpr std::array<ScreenEdge, 4> sideEdges{ScreenEdge::top, ScreenEdge::bottom, ScreenEdge::left,
                                              ScreenEdge::right};

DisplaySettingsArrangement sideFormat(ScreenEdge edge) {
    switch (edge) {
    case ScreenEdge::top:
        return DisplaySettingsArrangement::aboveFormat;
    case ScreenEdge::bottom:
        return DisplaySettingsArrangement::belowFormat;
    case ScreenEdge::left:
        return DisplaySettingsArrangement::leftOfFormat;
    case ScreenEdge::right:
        break;
    }
    return DisplaySettingsArrangement::rightOfFormat;
}

// ---- Accessibility ------------------------------------------------------------------------------

// One element for assistive technologies: the name, the spoken position, and for movable
// elements the increment and decrement adjustments and, for a screen, the side menu's actions.
class AccessibleElement final : public QAccessibleWidget {
public:
    explicit AccessibleElement(ArrangementElement* element)
        : QAccessibleWidget(element,
                            element->isMovable() ? QAccessible::Slider : QAccessible::StaticText) {}

    // Name and value are asked from the canvas at each query, so they follow the controller's
    // current state without being stored here.
    QString text(QAccessible::Text kind) const override {
        const auto* element = static_cast<const ArrangementElement*>(widget());
        switch (kind) {
        case QAccessible::Name:
            return element->canvas().accessibleName(*element);
        case QAccessible::Value:
            return element->canvas().accessibleValue(*element);
        default:
            return QAccessibleWidget::text(kind);
        }
    }

    // A fixed element offers no actions. For a screen the menu titles serve as action names, and
    // doAction() builds the same list again to find the item by its title.
    QStringList actionNames() const override {
        const auto* element = static_cast<const ArrangementElement*>(widget());
        if (!element->isMovable()) {
            return {};
        }
        QStringList names{increaseAction(), decreaseAction()};
        if (element->kind() == ArrangementElement::Kind::screen) {
            for (const SideMenuItem& item : element->canvas().sideMenuItems(element->displayID())) {
                names.push_back(item.title);
            }
        }
        return names;
    }

    void doAction(const QString& name) override {
        auto* element = static_cast<ArrangementElement*>(widget());
        if (!element->isMovable()) {
            return;
        }
        if (name == increaseAction()) {
            // The canvas turns the sign into a step and commits it at once, as there is no key
            // release to wait for.
            element->canvas().adjust(*element, +1);
        } else if (name == decreaseAction()) {
            element->canvas().adjust(*element, -1);
        } else if (element->kind() == ArrangementElement::Kind::screen) {
            const auto items = element->canvas().sideMenuItems(element->displayID());
            for (const SideMenuItem& item : items) {
                if (item.title == name) {
                    item.choose();
                    return;
                }
            }
        }
    }

    QStringList keyBindingsForAction(const QString&) const override { return {}; }
};

// Qt asks the installed factories in turn, so null for other objects leaves them to the next
// factory. Qt takes ownership of the interface returned here.
QAccessibleInterface* accessibleElementFactory(const QString&, QObject* object) {
    if (auto* element = dynamic_cast<ArrangementElement*>(object)) {
        return new AccessibleElement(element);
    }
    return nullptr;
}

void installAccessibility() {
    // The initialiser of a static local runs once, so the factory is installed a single time
    // however many canvases are created.
    static const bool installed = [] {
        QAccessible::installFactory(accessibleElementFactory);
        return true;
    }();
    (void)installed;
}

} // namespace

// ---- Drawn elements -----------------------------------------------------------------------------

namespace ArrangementDrawing {

// The stand hangs below the frame. For a frame of 200 by 100 a laptop gets a base of 220 by 5, and
// other screens get a stand 68 wide and 18 high: a neck of 14 and a foot of 4. The laptop base is
// at least 4 high, so that it stays visible under small frames.
QRectF standRect(const DrawnScreen& screen) {
    const QRectF frame = qrect(screen.frame);
    const double width = frame.width();
    const double height = frame.height();
    if (screen.kind == DrawnScreenKind::laptop) {
        const double standWidth = 1.1 * width;
        return {frame.center().x() - standWidth / 2, frame.bottom(), standWidth,
                std::max(0.05 * height, 4.0)};
    }
    const double standWidth = 0.34 * width;
    return {frame.center().x() - standWidth / 2, frame.bottom(), standWidth, 0.14 * height + 4};
}

void drawStand(QPainter& painter, const DrawnScreen& screen, Appearance appearance) {
    const QRectF stand = standRect(screen);
    // Written as a function of the painter so that the faded and the plain case share one drawing.
    const auto paint = [&](QPainter& p) {
        QLinearGradient gradient(stand.topLeft(), stand.bottomLeft());
        gradient.setColorAt(0, BrandPalette::textSecondary.resolve(appearance, 0.55));
        gradient.setColorAt(1, BrandPalette::border.resolve(appearance));
        p.setPen(Qt::NoPen);
        if (screen.kind == DrawnScreenKind::laptop) {
            // Square top corners, bottom corners rounded by 4.
            const QPainterPath base = Drawing::roundedRect(stand, 4);
            QPainterPath top;
            top.addRect(QRectF(stand.left(), stand.top(), stand.width(), stand.height() / 2));
            p.setBrush(gradient);
            // Uniting the rounded shape with a rectangle over its upper half fills in the two
            // upper corners and leaves the lower ones round.
            p.drawPath(base.united(top));
            return;
        }
        const double frameWidth = screen.frame.width;
        // The foot takes the lowest 4 points, the same 4 that standRect() adds to the height, and
        // the neck fills the rest.
        const double neckHeight = stand.height() - 4;
        p.setBrush(BrandPalette::border.resolve(appearance));
        p.drawRect(QRectF(stand.center().x() - 0.08 * frameWidth / 2, stand.top(),
                          0.08 * frameWidth, neckHeight));
        p.setBrush(gradient);
        p.drawPath(
            Drawing::roundedRect(QRectF(stand.left(), stand.bottom() - 4, stand.width(), 4), 2));
    };
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    if (screen.standFades) {
        Drawing::paintWithOpacity(painter, stand.adjusted(-1, -1, 1, 1), 0.3, paint);
    } else {
        paint(painter);
    }
    painter.restore();
}

// Paints from back to front: body, border, face, menu bar, name. The frame is passed apart from
// the screen because a dragged screen is drawn away from its place in the layout.
void drawMacScreen(QPainter& painter, const DrawnScreen& screen, const QRectF& frame,
                   Appearance appearance) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(BrandPalette::background.resolve(appearance));
    painter.drawPath(Drawing::roundedRect(frame, 6));
    Drawing::strokeInside(painter, frame, 6, BrandPalette::textSecondary.resolve(appearance, 0.7));
    drawFace(painter, frame, 3, appearance);
    // The menu bar.
    painter.setPen(Qt::NoPen);
    painter.setBrush(BrandPalette::background.resolve(appearance, 0.55));
    // Lies along the top of the face, inside the same 3-point bezel, with the width clamped for
    // frames narrower than 6.
    painter.drawRect(
        QRectF(frame.left() + 3, frame.top() + 3, std::max(0.0, frame.width() - 6), 4));
    drawNameLabel(painter, QString::fromStdString(screen.name), frame, appearance);
    painter.restore();
}

// The dot is 3 by 3 and touches the frame's edge. For a frame of 100 by 60 at the origin, the
// standard rotation centres it at (50, 1.5), and rotated90 at (98.5, 30), so it travels clockwise
// round the tablet.
QRectF cameraDot(const QRectF& frame, WireRotation rotation) {
    // Centred on one side, inside the 3-point bezel.
    QPointF centre;
    switch (rotation) {
    case WireRotation::rotated90:
        centre = {frame.right() - 1.5, frame.center().y()};
        break;
    case WireRotation::rotated180:
        centre = {frame.center().x(), frame.bottom() - 1.5};
        break;
    case WireRotation::rotated270:
        centre = {frame.left() + 1.5, frame.center().y()};
        break;
    case WireRotation::standard:
        centre = {frame.center().x(), frame.top() + 1.5};
        break;
    }
    return {centre.x() - 1.5, centre.y() - 1.5, 3, 3};
}

void drawTablet(QPainter& painter, const QRectF& frame, WireRotation rotation,
                const std::optional<std::string>& name, bool isDragging, Appearance appearance) {
    // Split into two steps so that the glows apply to the finished picture, and the drag opacity
    // to picture and glows together.
    const auto picture = [&](QPainter& p) {
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(BrandPalette::background.resolve(appearance));
        p.drawPath(Drawing::roundedRect(frame, 7));
        Drawing::strokeInside(p, frame, 7, BrandPalette::accent.resolve(appearance),
                              isDragging ? 2 : 1);
        drawFace(p, frame, 4, appearance);
        p.setPen(Qt::NoPen);
        p.setBrush(BrandPalette::textSecondary.resolve(appearance));
        p.drawEllipse(cameraDot(frame, rotation));
        if (name) {
            drawNameLabel(p, QString::fromStdString(*name), frame, appearance);
        }
    };
    const auto withGlows = [&](QPainter& p) {
        Drawing::paintWithShadows(p, frame, picture,
                                  {{BrandPalette::accent.resolve(appearance, 0.45), 6},
                                   {BrandPalette::accent.resolve(appearance, 0.25), 16}});
    };
    painter.save();
    if (isDragging) {
        // The area is 40 points larger on each side because the glows lie outside the frame.
        Drawing::paintWithOpacity(painter, frame.adjusted(-40, -40, 40, 40), 0.9, withGlows);
    } else {
        withGlows(painter);
    }
    painter.restore();
}

// Grows small items to at least 44 by 44 around their centre so that they stay easy to hit. An
// item of 30 by 60 at (100, 100) gets a hit area of 44 by 60 at (93, 100). Larger items keep their
// own size.
QRectF hitFrame(const QRectF& drawn) {
    const double width = std::max(drawn.width(), 44.0);
    const double height = std::max(drawn.height(), 44.0);
    return {drawn.center().x() - width / 2, drawn.center().y() - height / 2, width, height};
}

// Converts 3 drawn points into global points, with a ceiling of 16. A scale of 0.5 gives 6, and a
// scale of 0.1 would give 30 and is held to 16. Without a usable scale the reach is 0, which also
// avoids the division.
double reach(double scale) {
    return scale > 0 ? std::min(3 / scale, 16.0) : 0;
}

} // namespace ArrangementDrawing

// ---- Side choice menu ---------------------------------------------------------------------------

namespace SideChoiceMenu {

// Runs the first item with this id. An unknown id, or an item without a function, does nothing.
void choose(const std::vector<SideMenuItem>& items, int id) {
    for (const SideMenuItem& item : items) {
        if (item.id == id) {
            if (item.choose) {
                item.choose();
            }
            return;
        }
    }
}

// The point is in the window's coordinates. The menu opens without blocking and deletes itself on
// closing, so a caller must not keep the returned pointer as a plain one. Null means that no menu
// was opened.
QMenu* popUp(const std::vector<SideMenuItem>& items, const QString& title, QWidget* window,
             QPoint point) {
    if (items.empty() || window == nullptr) {
        return nullptr;
    }
    auto* menu = new QMenu(title, window);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (const SideMenuItem& item : items) {
        QAction* action = menu->addAction(item.title);
        action->setData(item.id);
        action->setEnabled(true);
        // The menu holds the items until it closes.
        QObject::connect(action, &QAction::triggered, menu,
                         [items, id = item.id] { choose(items, id); });
    }
    menu->popup(window->mapToGlobal(point));
    return menu;
}

} // namespace SideChoiceMenu

// ---- The canvas ---------------------------------------------------------------------------------

ScreenArrangementView::ScreenArrangementView(std::shared_ptr<DisplaySettingsController> controller,
                                             std::function<std::string()> language, QWidget* parent)
    : QWidget(parent)
    , controller_(std::move(controller))
    , language_(std::move(language)) {
    installAccessibility();
    setFixedHeight(canvasHeight);
    setMinimumWidth(120);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    DisplaySettingsController& c = *controller_;
    // Pairs each observation with the call that ends it. The callback holds a plain pointer to the
    // canvas, so the destructor has to run every entry in unobserve_. The field references stay
    // valid that long because controller_ shares ownership of the controller.
    const auto watch = [this](auto& field) {
        const auto id = field.observe([this] { refresh(); });
        unobserve_.push_back([&field, id] { field.unobserve(id); });
    };
    watch(c.screens);
    watch(c.tablet);
    watch(c.tabletFixedReason);
    watch(c.connection);
    watch(c.arrangement().preview);
    // The observers report later changes, so the first layout has to be made here.
    refresh();
}

ScreenArrangementView::~ScreenArrangementView() {
    // Comes first, so that no change in the controller can start a refresh while the elements are
    // being destroyed.
    for (const auto& unobserve : unobserve_) {
        unobserve();
    }
    // The elements call back into the canvas while they go (a focus loss commits a nudge).
    onDragStateChanged = nullptr;
    // The elements are deleted here, not left to QWidget's destructor, which would run after the
    // canvas's own members are gone.
    delete tablet_.data();
    for (auto& [id, element] : screens_) {
        delete element.data();
    }
}

void ScreenArrangementView::setTabletName(std::optional<std::string> name) {
    // The name plays no part in the layout, so a repaint is enough.
    if (name != tabletName_) {
        tabletName_ = std::move(name);
        update();
    }
}

// Builds the layout from the controller's drawn screens and drawn tablet, then brings the elements
// in line before the repaint. The order matters: syncElements() reads the frames in layout_.
// Pointers taken from drawnScreen() before this call must not be used after it.
void ScreenArrangementView::refresh() {
    std::vector<LayoutScreen> screens;
    for (const MacScreen& screen : controller_->drawnScreens()) {
        screens.push_back({screen.displayID, screen.name, screen.bounds, screen.isBuiltin});
    }
    // The inset is taken off both sides, and the width is clamped because a canvas narrower than
    // the two insets would give a negative one.
    layout_ = DisplayLayout::compute(screens, controller_->drawnTablet(),
                                     std::max(0.0, width() - 2 * inset), areaHeight);
    syncElements();
    update();
}

void ScreenArrangementView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    refresh();
}

void ScreenArrangementView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // When the window stops being active, a running drag ends without a drop and the picture
    // returns to its place.
    if (event->type() == QEvent::ActivationChange && window() != nullptr &&
        !window()->isActiveWindow()) {
        cancelDrag();
    }
}

// Looks in the controller's reported screens, while drawnScreen() looks in the computed layout.
// The pointer is valid until the controller replaces its list.
const MacScreen* ScreenArrangementView::macScreen(std::uint32_t displayID) const {
    for (const MacScreen& screen : controller_->screens.get()) {
        if (screen.displayID == displayID) {
            return &screen;
        }
    }
    return nullptr;
}

const DrawnScreen* ScreenArrangementView::drawnScreen(std::uint32_t displayID) const {
    for (const DrawnScreen& screen : layout_.screens) {
        if (screen.displayID == displayID) {
            return &screen;
        }
    }
    return nullptr;
}

void ScreenArrangementView::syncElements() {
    const QPointF origin = areaOrigin();
    // Screens, keyed by display id, so that focus and a running drag survive a refresh.
    std::map<std::uint32_t, QPointer<ArrangementElement>> kept;
    for (const DrawnScreen& drawn : layout_.screens) {
        const MacScreen* screen = macScreen(drawn.displayID);
        // A drawn screen that the controller does not list counts as fixed.
        const bool movable = screen != nullptr && isMovable(*screen, controller_->screens.get());
        QPointer<ArrangementElement> element;
        if (const auto found = screens_.find(drawn.displayID);
            found != screens_.end() && found->second) {
            element = found->second;
            element->setMovable(movable);
        } else {
            element = new ArrangementElement(*this, ArrangementElement::Kind::screen,
                                             drawn.displayID, movable);
        }
        // The hit area follows the layout frame and not the drag offset. A drag goes on
        // regardless, because Qt sends the moves to the widget that was pressed until the button
        // is released.
        element->setGeometry(
            ArrangementDrawing::hitFrame(qrect(drawn.frame).translated(origin)).toRect());
        // A child created after its parent is already visible stays hidden until it is shown.
        element->show();
        kept[drawn.displayID] = element;
        screens_.erase(drawn.displayID);
    }
    for (auto& [id, element] : screens_) {
        if (element) {
            if (draggedScreen_ == id) {
                cancelDrag();
            }
            delete element.data();
        }
    }
    screens_ = std::move(kept);

    // Includes the shift of a tablet that follows a dragged screen, so its hit area moves with it.
    const std::optional<QRectF> rect = tabletRect();
    if (!rect) {
        if (tablet_) {
            if (isDragging_) {
                cancelDrag();
            }
            delete tablet_.data();
        }
        return;
    }
    const bool movable = !controller_->tabletFixedReason.get().has_value();
    if (!tablet_) {
        // The display id is 0 because the tablet's element is told apart by its kind.
        tablet_ = new ArrangementElement(*this, ArrangementElement::Kind::tablet, 0, movable);
    }
    tablet_->setMovable(movable);
    tablet_->setGeometry(ArrangementDrawing::hitFrame(rect->translated(origin)).toRect());
    tablet_->show();
    // Matches the painting order, in which the tablet comes after the screens. Where enlarged hit
    // areas overlap, the tablet gets the press.
    tablet_->raise();
}

QPointF ScreenArrangementView::toDrawn(Point global) const {
    const Point drawn = layout_.toDrawn(global);
    return {drawn.x, drawn.y};
}

// Needs a positive scale. The preview functions and release() check for that before they call it.
Point ScreenArrangementView::toGlobal(QPointF drawn) const {
    return layout_.toGlobal(Point{drawn.x(), drawn.y()});
}

// Works out where the dragged screen would land now, from its layout frame plus the pointer's
// translation. There is no result without a drag, a usable scale, a drawn screen or a plan. It is
// computed anew on each call, so it always matches the current translation.
std::optional<ScreenDragPreview> ScreenArrangementView::screenPreview() const {
    if (!draggedScreen_ || layout_.scale <= 0) {
        return std::nullopt;
    }
    const DrawnScreen* drawn = drawnScreen(*draggedScreen_);
    if (drawn == nullptr) {
        return std::nullopt;
    }
    const Point origin = toGlobal(qrect(drawn->frame).topLeft() + screenTranslation_);
    auto plan = controller_->previewScreenDrag(*draggedScreen_, origin, currentReach());
    if (!plan) {
        return std::nullopt;
    }
    return ScreenDragPreview{*drawn, *plan};
}

std::optional<QRectF> ScreenArrangementView::tabletRect() const {
    if (!layout_.tablet) {
        return std::nullopt;
    }
    QRectF rect = qrect(layout_.tablet->frame);
    if (draggedScreen_) {
        // If the plan moves the tablet along with the screen, the tablet is shown at its planned
        // place. Its size stays that of the layout.
        if (const auto preview = screenPreview(); preview && preview->plan.tabletOrigin) {
            rect.moveTopLeft(toDrawn(*preview->plan.tabletOrigin));
        }
    }
    return rect;
}

// The landing is asked for at the tablet's frame plus the drag translation. The contact line runs
// where the landed tablet meets its anchor, so a landing without an anchor has no preview.
std::optional<TabletDragPreview> ScreenArrangementView::tabletPreview() const {
    const auto& tablet = controller_->tablet.get();
    const std::optional<QRectF> rect = tabletRect();
    if (!isDragging_ || !tablet || !rect || layout_.scale <= 0) {
        return std::nullopt;
    }
    const Point origin = toGlobal(rect->topLeft() + dragTranslation_);
    const auto landing = controller_->landing(origin, currentReach());
    if (!landing) {
        return std::nullopt;
    }
    const auto* anchored = std::get_if<AnchoredPosition>(&landing->place.position);
    if (anchored == nullptr) {
        return std::nullopt;
    }
    const Point landed = landing->place.origin;
    const auto [start, end] = DisplaySettingsController::contactLine(
        anchored->edge, Rect{landed.x, landed.y, tablet->bounds.width, tablet->bounds.height});
    return TabletDragPreview{landed, start, end, landing->guide};
}

// The picture follows the pointer freely until the landing has a guide. It then jumps to the
// landing itself, which shows the alignment before the drop.
QPointF ScreenArrangementView::tabletOffset() const {
    const std::optional<QRectF> rect = tabletRect();
    if (const auto preview = tabletPreview(); preview && preview->guide && rect) {
        return toDrawn(preview->origin) - rect->topLeft();
    }
    return dragTranslation_;
}

// Works like tabletOffset(), for one screen: zero for each screen that is not being dragged, the
// planned place when there is a guide, and otherwise the pointer's translation.
QPointF ScreenArrangementView::screenOffset(std::uint32_t displayID) const {
    if (draggedScreen_ != displayID) {
        return {};
    }
    const auto preview = screenPreview();
    if (preview && preview->plan.guide) {
        return toDrawn(preview->plan.screenOrigin) - qrect(preview->screen.frame).topLeft();
    }
    return screenTranslation_;
}

std::optional<QRectF> ScreenArrangementView::tabletPicture() const {
    const auto rect = tabletRect();
    if (!rect) {
        return std::nullopt;
    }
    return rect->translated(tabletOffset());
}

std::optional<ScreenArrangementView::FocusRing> ScreenArrangementView::focusRing() const {
    // As the platform does: only once the keyboard has moved focus, not after a click.
    if (!window()->testAttribute(Qt::WA_KeyboardFocusChange)) {
        return std::nullopt;
    }
    // Around the picture as drawn (it moves with a drag or a nudge), clear of its edge.
    constexpr double gap = focusRingWidth / 2 + 1;
    if (tablet_ && tablet_->hasFocus()) {
        if (const auto picture = tabletPicture()) {
            // The corner radius is the tablet's 7 from drawTablet() plus the gap, so the ring runs
            // parallel to the corners. The screens below use 6, as in drawMacScreen(). A change to
            // those radii has to be made here too.
            return FocusRing{picture->adjusted(-gap, -gap, gap, gap), 7 + gap};
        }
    }
    for (const auto& [id, element] : screens_) {
        if (element && element->hasFocus()) {
            if (const auto picture = screenPicture(id)) {
                return FocusRing{picture->adjusted(-gap, -gap, gap, gap), 6 + gap};
            }
        }
    }
    return std::nullopt;
}

std::optional<QRectF> ScreenArrangementView::screenPicture(std::uint32_t displayID) const {
    const DrawnScreen* drawn = drawnScreen(displayID);
    if (drawn == nullptr) {
        return std::nullopt;
    }
    return qrect(drawn->frame).translated(screenOffset(displayID));
}

ArrangementElement* ScreenArrangementView::tabletElement() const {
    return tablet_.data();
}

ArrangementElement* ScreenArrangementView::screenElement(std::uint32_t displayID) const {
    const auto found = screens_.find(displayID);
    return found != screens_.end() ? found->second.data() : nullptr;
}

void ScreenArrangementView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const Appearance appearance = appearanceOf(this);
    const QRectF bounds(rect());
    painter.setPen(Qt::NoPen);
    painter.setBrush(BrandPalette::surface.resolve(appearance, 0.85));
    painter.drawPath(Drawing::roundedRect(bounds, 12));
    Drawing::strokeInside(painter, bounds, 12, BrandPalette::border.resolve(appearance));

    // The frames in layout_ are relative to the drawing area, so all painting after this call uses
    // their coordinates directly. The background above had to come first, as it fills the whole
    // widget.
    painter.translate(areaOrigin());
    // All stands are painted before any screen, so the stand of one screen cannot cover the face
    // of another below it.
    for (const DrawnScreen& screen : layout_.screens) {
        ArrangementDrawing::drawStand(painter, screen, appearance);
    }
    for (const DrawnScreen& screen : layout_.screens) {
        ArrangementDrawing::drawMacScreen(
            painter, screen, qrect(screen.frame).translated(screenOffset(screen.displayID)),
            appearance);
    }
    if (const auto picture = tabletPicture()) {
        const auto& tablet = controller_->tablet.get();
        ArrangementDrawing::drawTablet(painter, *picture,
                                       tablet ? tablet->rotation : WireRotation::standard,
                                       tabletName_, isDragging_, appearance);
    }
    if (const auto ring = focusRing()) {
        painter.setPen(QPen(BrandPalette::accent.resolve(appearance, 0.6), focusRingWidth));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(Drawing::roundedRect(ring->rect, ring->radius));
    }
    // The indicators, above everything.
    setIndicatorPen(painter, appearance);
    if (const auto preview = tabletPreview()) {
        painter.drawLine(toDrawn(preview->contactStart), toDrawn(preview->contactEnd));
        if (preview->guide) {
            painter.drawLine(toDrawn(preview->guide->start), toDrawn(preview->guide->end));
        }
    }
    if (const auto preview = screenPreview()) {
        const QRectF frame = qrect(preview->screen.frame);
        // The outline marks the planned landing even while the picture follows the pointer
        // elsewhere. It has the size and corner radius of the drawn screen.
        QRectF landing(toDrawn(preview->plan.screenOrigin), frame.size());
        painter.drawPath(Drawing::roundedRect(landing, 6));
        if (preview->plan.guide) {
            painter.drawLine(toDrawn(preview->plan.guide->start),
                             toDrawn(preview->plan.guide->end));
        }
    }
}

// ---- Drags --------------------------------------------------------------------------------------

void ScreenArrangementView::setDragState(bool isDragging,
                                         std::optional<std::uint32_t> draggedScreen) {
    if (isDragging == isDragging_ && draggedScreen == draggedScreen_) {
        return;
    }
    isDragging_ = isDragging;
    draggedScreen_ = draggedScreen;
    syncElements();
    if (onDragStateChanged) {
        onDragStateChanged();
    }
}

// Only notes where the press began. It becomes a drag once move() sees the pointer pass the
// threshold, and until then a release has no effect.
void ScreenArrangementView::press(ArrangementElement& element, QPointF globalPosition) {
    if (!element.isMovable()) {
        return;
    }
    pressed_ = &element;
    pressPosition_ = globalPosition;
    gestureActive_ = false;
}

void ScreenArrangementView::move(ArrangementElement& element, QPointF globalPosition) {
    if (pressed_ != &element) {
        return;
    }
    // Measured in global coordinates, because the element's own position can change during a drag
    // and would distort a local distance.
    const QPointF translation = globalPosition - pressPosition_;
    if (!gestureActive_) {
        // The straight-line distance counts: 3 across and 4 down make 5. Once passed, the
        // threshold is not checked again, so the pointer may return to its start without ending
        // the drag.
        if (std::hypot(translation.x(), translation.y()) < dragThreshold) {
            return;
        }
        gestureActive_ = true;
    }
    if (element.kind() == ArrangementElement::Kind::tablet) {
        dragTranslation_ = translation;
        // Each kind changes its own half of the drag state and passes the other half on as it is.
        setDragState(true, draggedScreen_);
    } else {
        screenTranslation_ = translation;
        setDragState(isDragging_, element.displayID());
    }
    update();
}

// Gives a move a completion that refreshes the controller when the host has answered. The weak
// reference keeps a pending move from extending the controller's life.
std::function<void()> ScreenArrangementView::reloading() const {
    std::weak_ptr<DisplaySettingsController> weak = controller_;
    return [weak] {
        if (const auto controller = weak.lock()) {
            controller->reload();
        }
    };
}

void ScreenArrangementView::release(ArrangementElement& element) {
    if (pressed_ != &element) {
        return;
    }
    // Read before the gesture is reset, as it decides between a click, which ends here, and a
    // drop.
    const bool active = gestureActive_;
    pressed_ = nullptr;
    gestureActive_ = false;
    if (!active) {
        return;
    }
    if (element.kind() == ArrangementElement::Kind::tablet) {
        if (const auto rect = tabletRect(); rect && layout_.scale > 0) {
            // The drop has to be sent while the translation is still set, because the tablet's
            // final origin is computed from it.
            controller_->dropTablet(toGlobal(rect->topLeft() + dragTranslation_), currentReach());
        }
        dragTranslation_ = {};
        setDragState(false, draggedScreen_);
    } else {
        const DrawnScreen* drawn = drawnScreen(element.displayID());
        const auto key = controller_->screenKey(element.displayID());
        if (drawn != nullptr && key && layout_.scale > 0) {
            // Computed before the drop, because dropScreen() clears the preview and its observer
            // can replace layout_, to which the drawn pointer refers.
            const Point origin = toGlobal(qrect(drawn->frame).topLeft() + screenTranslation_);
            controller_->arrangement().dropScreen(ScreenDrop{*key, origin, currentReach()},
                                                  controller_->arrangementSituation(), reloading());
        }
        screenTranslation_ = {};
        setDragState(isDragging_, std::nullopt);
    }
    update();
}

// Ends a drag without a drop. The press is forgotten even when no drag has begun, so later moves
// of the same press are ignored. The translations are cleared before setDragState(), so its
// observer sees the items back in place.
void ScreenArrangementView::cancelDrag() {
    pressed_ = nullptr;
    gestureActive_ = false;
    if (!isDragging_ && !draggedScreen_) {
        return;
    }
    dragTranslation_ = {};
    screenTranslation_ = {};
    setDragState(false, std::nullopt);
    update();
}

// ---- Keys ---------------------------------------------------------------------------------------

void ScreenArrangementView::commitTabletNudge() {
    if (const auto nudged = controller_->nudged()) {
        const TabletPosition position = *nudged;
        controller_->clearNudged();
        controller_->apply(PositionChange{position});
    }
}

// Returns whether the key was used; unused keys go on to Qt's default handling. Arrow presses and
// repeats move a preview and the release commits it: one press and three repeats at 10 points ask
// for 40 points in all, sent as a single change.
bool ScreenArrangementView::key(ArrangementElement& element, int key,
                                Qt::KeyboardModifiers modifiers, KeyPhase phase) {
    if (!element.isMovable()) {
        return false;
    }
    std::optional<NudgeDirection> direction;
    switch (key) {
    case Qt::Key_Up:
        direction = NudgeDirection::up;
        break;
    case Qt::Key_Down:
        direction = NudgeDirection::down;
        break;
    case Qt::Key_Left:
        direction = NudgeDirection::left;
        break;
    case Qt::Key_Right:
        direction = NudgeDirection::right;
        break;
    default:
        break;
    }
    // Ten points a step, or one with Alt for fine placement.
    const std::int64_t step = modifiers.testFlag(Qt::AltModifier) ? 1 : 10;
    if (element.kind() == ArrangementElement::Kind::tablet) {
        if (!direction) {
            return false;
        }
        if (phase == KeyPhase::up) {
            commitTabletNudge();
            return true;
        }
        const auto position = controller_->currentPosition();
        const auto* anchored = position ? std::get_if<AnchoredPosition>(&*position) : nullptr;
        if (anchored == nullptr) {
            // The arrow counts as used although nothing can slide, so that it is not passed on.
            return true;
        }
        // A tablet on a left or right edge slides up and down, and one on a top or bottom edge
        // slides sideways. Arrows across the edge are used up without effect. Up and left lower
        // the offset, down and right raise it.
        const bool sideEdge =
            anchored->edge == ScreenEdge::left || anchored->edge == ScreenEdge::right;
        switch (*direction) {
        case NudgeDirection::up:
            if (sideEdge) {
                controller_->nudge(-step);
            }
            break;
        case NudgeDirection::down:
            if (sideEdge) {
                controller_->nudge(step);
            }
            break;
        case NudgeDirection::left:
            if (!sideEdge) {
                controller_->nudge(-step);
            }
            break;
        case NudgeDirection::right:
            if (!sideEdge) {
                controller_->nudge(step);
            }
            break;
        }
        return true;
    }
    if (direction) {
        if (phase == KeyPhase::up) {
            controller_->commitScreenNudge();
        } else {
            // The direction goes along with the step here, since it is the controller that relates
            // it to the screen's edge.
            controller_->nudgeScreen(element.displayID(), *direction, step);
        }
        return true;
    }
    if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space)) {
        // A held key opens the menu once. Its repeats and its release are used up without a
        // further call.
        if (phase == KeyPhase::down) {
            openSideMenu(element.displayID());
        }
        return true;
    }
    return false;
}

// A nudge would otherwise stay a preview if focus moved away before the arrow key was released.
void ScreenArrangementView::focusLeft(ArrangementElement& element) {
    if (element.kind() == ArrangementElement::Kind::tablet) {
        if (element.isMovable()) {
            commitTabletNudge();
        }
    } else if (element.isMovable()) {
        controller_->commitScreenNudge();
    }
}

// ---- Side menu ----------------------------------------------------------------------------------

std::vector<SideMenuItem> ScreenArrangementView::sideMenuItems(std::uint32_t displayID) const {
    std::vector<SideMenuItem> items;
    const std::string language = language_ ? language_() : std::string();
    std::weak_ptr<DisplaySettingsController> weak = controller_;
    for (const MacScreen& other : controller_->screens.get()) {
        if (other.displayID == displayID) {
            continue;
        }
        for (const ScreenEdge edge : sideEdges) {
            SideMenuItem item;
            item.id = static_cast<int>(items.size());
            item.title = QString::fromStdString(
                formatCopy(localized(sideFormat(edge), language), {other.name}));
            // Captures display ids and looks up the keys when the item is chosen, since the
            // screens may change while the menu is open. If the controller or either screen has
            // gone by then, the choice does nothing.
            item.choose = [weak, displayID, edge, otherID = other.displayID] {
                const auto controller = weak.lock();
                if (!controller) {
                    return;
                }
                const auto key = controller->screenKey(displayID);
                const auto anchor = controller->screenKey(otherID);
                if (!key || !anchor) {
                    return;
                }
                std::weak_ptr<DisplaySettingsController> reloadWeak = controller;
                controller->arrangement().moveScreenToSide(
                    *key, edge, *anchor, controller->arrangementSituation(), [reloadWeak] {
                        if (const auto strong = reloadWeak.lock()) {
                            strong->reload();
                        }
                    });
            };
            items.push_back(std::move(item));
        }
    }
    return items;
}

void ScreenArrangementView::openSideMenu(std::uint32_t displayID) {
    const DrawnScreen* drawn = drawnScreen(displayID);
    if (drawn == nullptr) {
        return;
    }
    QWidget* top = window();
    const QPoint canvasInWindow = mapTo(top, QPoint(0, 0));
    // The lower left corner of the drawn screen, in window coordinates, which is what popUp()
    // expects. The inset is added because the frame is relative to the drawing area.
    const QPoint point(
        static_cast<int>(std::lround(canvasInWindow.x() + inset + drawn->frame.minX())),
        static_cast<int>(std::lround(canvasInWindow.y() + inset + drawn->frame.maxY())));
    const std::string language = language_ ? language_() : std::string();
    sideMenu_ = SideChoiceMenu::popUp(
        sideMenuItems(displayID),
        QString::fromStdString(localized(DisplaySettingsArrangement::moveToSide, language)), top,
        point);
}

// The pointer's version of the side menu: the same items, one level down in a submenu, opened at
// the pointer. The position is already global, so it is not mapped again.
void ScreenArrangementView::contextMenu(std::uint32_t displayID, QPoint globalPosition) {
    const auto items = sideMenuItems(displayID);
    const std::string language = language_ ? language_() : std::string();
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QMenu* submenu = menu->addMenu(
        QString::fromStdString(localized(DisplaySettingsArrangement::moveToSide, language)));
    for (const SideMenuItem& item : items) {
        QAction* action = submenu->addAction(item.title);
        // Copies the item's function, because the list of items ends with this call while the menu
        // stays open.
        QObject::connect(action, &QAction::triggered, menu, [choose = item.choose] { choose(); });
    }
    sideMenu_ = menu;
    menu->popup(globalPosition);
}

// ---- Accessibility ------------------------------------------------------------------------------

QString ScreenArrangementView::accessibleName(const ArrangementElement& element) const {
    if (element.kind() == ArrangementElement::Kind::tablet) {
        return qs(text(DisplaySettingsCopy::tabletAccessibilityLabel));
    }
    const DrawnScreen* drawn = drawnScreen(element.displayID());
    return drawn != nullptr ? QString::fromStdString(drawn->name) : QString();
}

// Describes the place reported by the controller's screen and tablet fields, not the offset of a
// running drag. It is empty when the tablet or the screen is missing.
QString ScreenArrangementView::accessibleValue(const ArrangementElement& element) const {
    const auto& screens = controller_->screens.get();
    if (element.kind() == ArrangementElement::Kind::tablet) {
        const auto& tablet = controller_->tablet.get();
        if (!tablet) {
            return {};
        }
        const auto line = ScreenPositionText::tabletLine(screens, tablet->bounds);
        return line ? QString::fromStdString(*line) : QString();
    }
    const MacScreen* screen = macScreen(element.displayID());
    if (screen == nullptr) {
        return {};
    }
    return QString::fromStdString(
        ScreenPositionText::screenLine(*screen, screens, language_ ? language_() : std::string()));
}

// Takes just the sign of the direction and moves by 10 points. Nudge and commit happen together,
// because an assistive action has no release that could commit later.
void ScreenArrangementView::adjust(const ArrangementElement& element, int direction) {
    if (!element.isMovable() || direction == 0) {
        return;
    }
    const std::int64_t step = direction > 0 ? 10 : -10;
    if (element.kind() == ArrangementElement::Kind::tablet) {
        controller_->nudge(step);
        commitTabletNudge();
        return;
    }
    if (const auto key = controller_->screenKey(element.displayID())) {
        controller_->arrangement().nudgeScreen(*key, step, controller_->arrangementSituation());
    }
    controller_->commitScreenNudge();
}

// ---- ArrangementElement
// ---------------------------------------------------------------------------

ArrangementElement::ArrangementElement(ScreenArrangementView& canvas, Kind kind,
                                       std::uint32_t displayID, bool movable)
    : QWidget(&canvas)
    , canvas_(canvas)
    , kind_(kind)
    , displayID_(displayID)
    , movable_(movable) {
    // The element paints nothing, and these attributes let the canvas's picture show through it.
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TranslucentBackground);
    // Also sets the focus and context menu policies, which the initialiser of movable_ does not.
    setMovable(movable);
}

// Keeps what Qt allows in step with the flag: a fixed element can't be focused by Tab or click,
// and just movable screens have a context menu. syncElements() calls this on each refresh, as a
// screen can become fixed or movable while it is shown.
void ArrangementElement::setMovable(bool movable) {
    movable_ = movable;
    setFocusPolicy(movable ? Qt::StrongFocus : Qt::NoFocus);
    setContextMenuPolicy(movable && kind_ == Kind::screen ? Qt::DefaultContextMenu
                                                          : Qt::NoContextMenu);
}

void ArrangementElement::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        canvas_.press(*this, event->globalPosition());
    }
    // Accepted for every button and for fixed elements too, so that a press does not travel on to
    // the canvas or its parents.
    event->accept();
}

void ArrangementElement::mouseMoveEvent(QMouseEvent* event) {
    // Passed on without a check of the buttons, because the canvas ignores moves of an element
    // that was not pressed.
    canvas_.move(*this, event->globalPosition());
    event->accept();
}

void ArrangementElement::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        canvas_.release(*this);
    }
    event->accept();
}

void ArrangementElement::keyPressEvent(QKeyEvent* event) {
    // Qt marks the repeats of a held key, which lets the canvas go on nudging while opening the
    // menu just once.
    const auto phase = event->isAutoRepeat() ? ScreenArrangementView::KeyPhase::repeat
                                             : ScreenArrangementView::KeyPhase::down;
    if (canvas_.key(*this, event->key(), event->modifiers(), phase)) {
        event->accept();
    } else {
        QWidget::keyPressEvent(event);
    }
}

void ArrangementElement::keyReleaseEvent(QKeyEvent* event) {
    // X11 sends a held key's repeats as release and press pairs: only the last release counts.
    if (event->isAutoRepeat()) {
        event->accept();
        return;
    }
    if (canvas_.key(*this, event->key(), event->modifiers(), ScreenArrangementView::KeyPhase::up)) {
        event->accept();
    } else {
        QWidget::keyReleaseEvent(event);
    }
}

void ArrangementElement::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    canvas_.update(); // its focus ring
}

void ArrangementElement::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    canvas_.update();
    // A popup, such as the side menu, takes focus only for a while and does not end a drag. Each
    // other loss of focus does, as the element may not see the end of the gesture.
    if (event->reason() != Qt::PopupFocusReason) {
        canvas_.cancelDrag();
    }
    // Runs for popups as well, so a pending nudge is committed before a place is chosen from the
    // menu.
    canvas_.focusLeft(*this);
}

void ArrangementElement::contextMenuEvent(QContextMenuEvent* event) {
    // Without this condition a fixed screen or the tablet would open a side menu. The event is
    // left unaccepted for them.
    if (movable_ && kind_ == Kind::screen) {
        canvas_.contextMenu(displayID_, event->globalPos());
        event->accept();
    }
}

} // namespace orvane
