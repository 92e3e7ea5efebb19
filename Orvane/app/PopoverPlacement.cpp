#include "Orvane/app/PopoverPlacement.hpp"

#include <QEvent>
#include <QWidget>
#include <algorithm>
#include <array>

namespace orvane {

namespace {

enum class Side { below, above, right, left };

// The side of the item the popover opens to: away from the panel the item sits on.
Side openingSide(QRect item, QRect available) {
    if (!available.isValid()) {
        return Side::below;
    }
    if (item.bottom() < available.top()) {
        return Side::below;
    }
    if (item.top() > available.bottom()) {
        return Side::above;
    }
    if (item.right() < available.left()) {
        return Side::right;
    }
    if (item.left() > available.right()) {
        return Side::left;
    }
    // A panel that reserves no room (one that hides, or a tray without geometry): the nearest
    // edge of the free area is the panel's.
    const QPoint centre = item.center();
    const std::array<std::pair<int, Side>, 4> distances{{
        {centre.y() - available.top(), Side::below},
        {available.bottom() - centre.y(), Side::above},
        {centre.x() - available.left(), Side::right},
        {available.right() - centre.x(), Side::left},
    }};
    return std::min_element(distances.begin(), distances.end(),
                            [](const auto& a, const auto& b) { return a.first < b.first; })
        ->second;
}

} // namespace

QPoint popoverPosition(QSize size, QRect itemGeometry, QPoint pointer, QRect available) {
    constexpr int gap = 4;
    const QRect item = itemGeometry.isValid() && !itemGeometry.isEmpty()
                           ? itemGeometry
                           : QRect(pointer, QSize(1, 1));
    const QPoint centre = item.center();
    QPoint position;
    switch (openingSide(item, available)) {
    case Side::below:
        position = {centre.x() - size.width() / 2, item.bottom() + 1 + gap};
        break;
    case Side::above:
        position = {centre.x() - size.width() / 2, item.top() - gap - size.height()};
        break;
    case Side::right:
        position = {item.right() + 1 + gap, centre.y() - size.height() / 2};
        break;
    case Side::left:
        position = {item.left() - gap - size.width(), centre.y() - size.height() / 2};
        break;
    }
    if (available.isValid()) {
        position.setX(std::clamp(position.x(), available.left(),
                                 std::max(available.left(), available.right() + 1 - size.width())));
        position.setY(
            std::clamp(position.y(), available.top(),
                       std::max(available.top(), available.bottom() + 1 - size.height())));
    }
    return position;
}

PopoverPlacer::PopoverPlacer(QWidget& popover)
    : QObject(&popover)
    , popover_(popover) {
    popover_.installEventFilter(this);
}

void PopoverPlacer::place(QRect itemGeometry, QPoint pointer, QRect available) {
    item_ = itemGeometry;
    pointer_ = pointer;
    available_ = available;
    anchored_ = true;
    popover_.move(popoverPosition(popover_.size(), item_, pointer_, available_));
}

bool PopoverPlacer::eventFilter(QObject* watched, QEvent* event) {
    // Content that grows while shown stays where the user sees it while it fits on the screen
    // (a control about to be clicked does not move); once it would run off the free area or onto
    // the panel it is placed again, growing away from the panel.
    if (watched == &popover_ && event->type() == QEvent::Resize && anchored_ &&
        popover_.isVisible()) {
        const QRect now(popover_.pos(), popover_.size());
        if (available_.isValid() && available_.contains(now)) {
            return QObject::eventFilter(watched, event);
        }
        const QPoint wanted = popoverPosition(popover_.size(), item_, pointer_, available_);
        if (wanted != popover_.pos()) {
            popover_.move(wanted);
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace orvane
