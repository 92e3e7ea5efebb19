/*
 * Draws a combo box field and its pop-up menu by hand, while QComboBox keeps the selection and the
 * pop-up window. Entries come in through setEntries(), and layIn() copies their texts into the
 * combo's item list; the field and the delegate draw from entries_ by row number. A pick arrives
 * through the activated signal and runs that entry's action. While menuOpen_ is set, new entries
 * wait in pending_, and a queued call posted by menuClosed() lays them in.
 */
#include "Orvane/ui-settings/MenuPicker.hpp"

#include "Orvane/ui-kit/BrandPalette.hpp"
#include "Orvane/ui-kit/Drawing.hpp"

#include <QAbstractItemView>
#include <QEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyledItemDelegate>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

namespace orvane {
namespace {

// Room around the field for the keyboard focus ring.
constexpr double ring = 2;
// These measures are summed in the two sizeHint() methods and used up again in the paint code, so
// a change to one side has to be made in the other.
constexpr double padding = 8;
constexpr double iconGap = 6;
constexpr double chevronGap = 8;
constexpr double chevronWidth = 7;
constexpr double radius = 6;
// The open menu: its entries' capsules stand in from its sides; the check mark's column.
constexpr double menuInset = 4;
constexpr double checkColumn = 16;

// SourceIn keeps the icon's alpha and replaces its colour: black strokes take on `colour` and
// transparent pixels stay transparent. The painting is done on a copy, so the entry's template can
// be tinted again in another colour.
QImage tinted(const QImage& icon, const QColor& colour) {
    QImage out = icon.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    out.setDevicePixelRatio(icon.devicePixelRatio());
    QPainter painter(&out);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    // The rectangle is in pixels, the painter in logical units. At ratio 2 a 36-pixel icon spans
    // 18 units, so a 36-unit fill covers it and the excess is clipped.
    painter.fillRect(out.rect(), colour);
    return out;
}

// Draws the open menu's entries in the window's colours: the entry under the pointer on an
// accent capsule, the current one with a check mark.
class EntryDelegate : public QStyledItemDelegate {
public:
    explicit EntryDelegate(MenuPicker* picker)
        : QStyledItemDelegate(picker)
        , picker_(picker) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const auto& entries = picker_->entries();
        // layIn() replaces entries_ before it rebuilds the combo's items, so a row may for a
        // moment lie past the end of a shorter list.
        if (index.row() < 0 || index.row() >= static_cast<int>(entries.size())) {
            return;
        }
        const MenuPicker::Entry& entry = entries[static_cast<std::size_t>(index.row())];
        const Appearance appearance = appearanceOf(picker_);
        const bool highlighted = (option.state & QStyle::State_Selected) != 0;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRectF row = QRectF(option.rect).adjusted(menuInset, 1, -menuInset, -1);
        if (highlighted) {
            painter->fillPath(Drawing::roundedRect(row, 4),
                              BrandPalette::accent.resolve(appearance));
        }
        const QColor text = highlighted ? BrandPalette::onAccent.resolve(appearance)
                                        : BrandPalette::textPrimary.resolve(appearance);
        double x = row.left() + padding;
        if (index.row() == picker_->currentIndex()) {
            QPen pen(text, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
            painter->setPen(pen);
            const double y = row.center().y();
            QPainterPath check;
            check.moveTo(x + 1, y);
            check.lineTo(x + 4, y + 3);
            check.lineTo(x + 9, y - 3.5);
            painter->drawPath(check);
        }
        // The column is reserved with or without a check mark, so that the texts line up. Text
        // starts 4 + 8 + 16 = 28 from the item's left edge, or at 28 + 18 + 6 = 52 after an icon.
        x += checkColumn;
        if (!entry.icon.isNull()) {
            painter->drawImage(QRectF(x, row.center().y() - MenuPicker::iconSide / 2,
                                      MenuPicker::iconSide, MenuPicker::iconSide),
                               tinted(entry.icon, text));
            x += MenuPicker::iconSide + iconGap;
        }
        painter->setFont(picker_->font());
        painter->setPen(text);
        painter->drawText(QRectF(x, row.top(), row.right() - padding - x, row.height()),
                          Qt::AlignVCenter | Qt::AlignLeft, entry.text);
        painter->restore();
    }

    // Adds up the widths that paint() uses and rounds up so that a fraction cannot cut the text.
    // An icon and a text 80 wide give 4 + 8 + 16 + 24 + 80 + 8 + 4 = 144.
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
        const auto& entries = picker_->entries();
        if (index.row() < 0 || index.row() >= static_cast<int>(entries.size())) {
            return {};
        }
        const MenuPicker::Entry& entry = entries[static_cast<std::size_t>(index.row())];
        const QFontMetricsF metrics(picker_->font());
        const bool icon = !entry.icon.isNull();
        const double width = menuInset + padding + checkColumn +
                             (icon ? MenuPicker::iconSide + iconGap : 0) +
                             metrics.horizontalAdvance(entry.text) + padding + menuInset;
        const double height = std::max(metrics.height(), icon ? MenuPicker::iconSide : 0.0) + 6;
        return QSize(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height)));
    }

private:
    MenuPicker* picker_;
};

// The actions are not compared, as std::function has no such comparison; layIn() stores the new
// ones whatever the result. Lists of different lengths count as different.
bool sameLook(const std::vector<MenuPicker::Entry>& a, const std::vector<MenuPicker::Entry>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.text == y.text && x.icon == y.icon;
    });
}

} // namespace

MenuPicker::MenuPicker(const QString& accessibleName, QWidget* parent)
    : QComboBox(parent) {
    setAccessibleName(accessibleName);
    setFont(BrandPalette::captionFont.font());
    setIconSize(QSize(static_cast<int>(iconSide), static_cast<int>(iconSide)));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setItemDelegate(new EntryDelegate(this));
    // The menu closes through hidePopup(), but also on its own (another window activated).
    view()->window()->installEventFilter(this);
    // Qt emits activated for a user's pick, even of the entry already current, but not for
    // setCurrentIndex(), so laying in entries runs no action.
    QObject::connect(this, &QComboBox::activated, this, [this](int index) {
        if (index < 0 || index >= static_cast<int>(entries_.size())) {
            return;
        }
        // A copy: choosing may hand the picker new entries.
        const std::function<void()> choose = entries_[static_cast<std::size_t>(index)].choose;
        if (choose) {
            choose();
        }
    });
}

// Rebuilding the items under an open menu would change the rows beneath the pointer, so the new
// set waits. A second call before the menu closes replaces the set already kept.
void MenuPicker::setEntries(std::vector<Entry> entries, int selected) {
    if (menuOpen_) {
        pending_.emplace(std::move(entries), selected);
        return;
    }
    // Newer than any kept while the menu was open.
    pending_.reset();
    layIn(std::move(entries), selected);
}

void MenuPicker::layIn(std::vector<Entry> entries, int selected) {
    const bool same = sameLook(entries, entries_);
    entries_ = std::move(entries);
    if (!same) {
        clear();
        for (const Entry& entry : entries_) {
            addItem(entry.text);
        }
        // The size policy is fixed, so the layout goes by sizeHint() and has to be told that it
        // may have changed.
        updateGeometry();
    }
    // Needed even when the items were kept, because a pick has already moved the combo's own
    // index. After a rebuild, the first addItem() has set it to 0.
    if (currentIndex() != selected) {
        setCurrentIndex(selected);
    }
    update();
}

void MenuPicker::layInPending() {
    // The menu may have been opened again before the queued call ran; the entries then stay in
    // pending_ until the next close.
    if (menuOpen_ || !pending_) {
        return;
    }
    auto [entries, selected] = std::move(*pending_);
    // Moving the value out leaves the optional engaged, so without the reset the next close would
    // lay in moved-from entries.
    pending_.reset();
    layIn(std::move(entries), selected);
}

void MenuPicker::showPopup() {
    colourMenu();
    QComboBox::showPopup();
    // QComboBox shows no menu when it has no items, so the flag is read from the view. If it were
    // simply set to true, later entries would be held back with no close to release them.
    menuOpen_ = view()->isVisible();
    // The menu is as wide as the picker; its entries also hold the check mark's column.
    QWidget* menu = view()->window();
    // The difference is what the frame and a scroll bar take up. With an icon and a text 80 wide,
    // the picker asks for 139 but the menu's row needs 144, so the window has to grow by at least
    // 5.
    const int chrome = menu->width() - view()->viewport()->width();
    const int needed = view()->sizeHintForColumn(0) + chrome;
    if (menu->width() < needed) {
        menu->resize(needed, menu->height());
    }
}

// Hiding the window also sends the Hide event that eventFilter() watches for, so one close can
// reach menuClosed() twice. Its test of menuOpen_ drops the second call, and the entries are laid
// in once.
void MenuPicker::hidePopup() {
    QComboBox::hidePopup();
    menuClosed();
}

bool MenuPicker::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view()->window() && event->type() == QEvent::Hide) {
        menuClosed();
    }
    return QComboBox::eventFilter(watched, event);
}

void MenuPicker::menuClosed() {
    if (!menuOpen_) {
        return;
    }
    menuOpen_ = false;
    // The pick that closed the menu is reported after it has closed, for the entries it was
    // made in: lay the new ones in after that.
    QMetaObject::invokeMethod(
        this, [this] { layInPending(); }, Qt::QueuedConnection);
}

// Runs before each opening, so a change between light and dark shows the next time the menu opens.
// Starting from the view's present palette keeps the roles and the disabled group that are not set
// here.
void MenuPicker::colourMenu() {
    const Appearance appearance = appearanceOf(this);
    const QColor text = BrandPalette::textPrimary.resolve(appearance);
    QPalette menu = view()->palette();
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        for (const QPalette::ColorRole role :
             {QPalette::Window, QPalette::Base, QPalette::Button}) {
            menu.setColor(group, role, BrandPalette::background.resolve(appearance));
        }
        for (const QPalette::ColorRole role :
             {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
            menu.setColor(group, role, text);
        }
        menu.setColor(group, QPalette::Highlight, BrandPalette::accent.resolve(appearance));
        menu.setColor(group, QPalette::HighlightedText, BrandPalette::onAccent.resolve(appearance));
    }
    // The menu takes the desktop's menu colours when it is made and at each change of the
    // picker's palette: set its own.
    view()->window()->setPalette(menu);
    view()->setPalette(menu);
}

QRectF MenuPicker::fieldRect() const {
    return QRectF(rect()).adjusted(ring, ring, -ring, -ring);
}

// Measured over all entries, with room for an icon as soon as one has it, so the width does not
// change with the pick. With icons and a longest text of 80 it is 2 + 8 + 24 + 80 + 8 + 7 + 8 + 2
// = 139.
QSize MenuPicker::sizeHint() const {
    const QFontMetricsF metrics(font());
    double widest = 0;
    bool anyIcon = false;
    for (const Entry& entry : entries_) {
        widest = std::max(widest, metrics.horizontalAdvance(entry.text));
        anyIcon = anyIcon || !entry.icon.isNull();
    }
    const double width = ring + padding + (anyIcon ? iconSide + iconGap : 0) + widest + chevronGap +
                         chevronWidth + padding + ring;
    const double height = ring + std::max(metrics.height(), anyIcon ? iconSide : 0.0) + 6 + ring;
    return QSize(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height)));
}

void MenuPicker::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const Appearance appearance = appearanceOf(this);
    const QRectF field = fieldRect();
    painter.setOpacity(isEnabled() ? 1.0 : 0.5);
    // A raised field: white on the light panel, a lighter well on the dark one.
    const QColor fill = appearance == Appearance::dark
                            ? BrandPalette::textPrimary.resolve(appearance, 0.08)
                            : BrandPalette::background.resolve(appearance);
    painter.fillPath(Drawing::roundedRect(field, radius), fill);
    Drawing::strokeInside(painter, field, radius,
                          menuOpen_ ? BrandPalette::accent.resolve(appearance)
                                    : BrandPalette::border.resolve(appearance));

    double x = field.left() + padding;
    const int index = currentIndex();
    // With nothing selected currentIndex() is -1, and the field shows just its chevrons.
    if (index >= 0 && index < static_cast<int>(entries_.size())) {
        const Entry& entry = entries_[static_cast<std::size_t>(index)];
        const QColor text = BrandPalette::textPrimary.resolve(appearance);
        if (!entry.icon.isNull()) {
            const QRectF box(x, field.center().y() - iconSide / 2, iconSide, iconSide);
            painter.drawImage(box, tinted(entry.icon, text));
            x += iconSide + iconGap;
        }
        // In a picker 139 wide the box runs from 34 to 137 - 8 - 7 - 8 = 114, exactly the 80 that
        // the longest text needs. A text that does not fit ends in an ellipsis.
        const QRectF textBox(x, field.top(),
                             field.right() - padding - chevronWidth - chevronGap - x,
                             field.height());
        painter.setFont(font());
        painter.setPen(text);
        const QString shown =
            QFontMetricsF(font()).elidedText(entry.text, Qt::ElideRight, textBox.width());
        painter.drawText(textBox, Qt::AlignVCenter | Qt::AlignLeft, shown);
    }

    // The menu's chevrons, one over the other.
    QPen pen(BrandPalette::textSecondary.resolve(appearance), 1.4, Qt::SolidLine, Qt::RoundCap,
             Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const double centreX = field.right() - padding - chevronWidth / 2;
    const double centreY = field.center().y();
    const double half = chevronWidth / 2;
    QPainterPath chevrons;
    chevrons.moveTo(centreX - half, centreY - 1.5);
    chevrons.lineTo(centreX, centreY - 4.5);
    chevrons.lineTo(centreX + half, centreY - 1.5);
    chevrons.moveTo(centreX - half, centreY + 1.5);
    chevrons.lineTo(centreX, centreY + 4.5);
    chevrons.lineTo(centreX + half, centreY + 1.5);
    painter.drawPath(chevrons);

    painter.setOpacity(1);
    // Qt sets this window attribute when the keyboard moved the focus, so a click draws no ring.
    // The pen is 2 wide and runs 1 outside the field, so it covers 0 to 2 from the edge, the
    // margin fieldRect() leaves.
    if (hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange)) {
        QPen focus(BrandPalette::accent.resolve(appearance, 0.6), 2);
        painter.setPen(focus);
        painter.drawPath(Drawing::roundedRect(field.adjusted(-1, -1, 1, 1), radius + 1));
    }
}

void MenuPicker::wheelEvent(QWheelEvent* event) {
    // A wheel step would choose the next entry: left to whatever lies behind.
    event->ignore();
}

void MenuPicker::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Home:
    case Qt::Key_End:
        // Would choose the neighbouring entry at once: open the menu to pick from instead.
        showPopup();
        event->accept();
        return;
    default:
        break;
    }
    const QString typed = event->text();
    // Space is printable but goes on to QComboBox, which opens the menu with it. Keys without
    // printable text, such as Escape, go there too.
    if (!typed.isEmpty() && typed.at(0).isPrint() && event->key() != Qt::Key_Space) {
        // Would choose the first entry the text starts.
        event->ignore();
        return;
    }
    QComboBox::keyPressEvent(event);
}

} // namespace orvane
