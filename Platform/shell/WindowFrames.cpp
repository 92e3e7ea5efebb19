/*
 * Writes window frames as text, reads them back and fits them onto the screens there are now.
 * Reading undoes what writing did: the offset from a named screen gets that screen's present
 * corner added, and the result then goes through the fitting. Fitting works on the outer frame:
 * the decorations are added, the frame is moved or shrunk, and the decorations come off again, so
 * callers pass and receive a window's inside. Nothing is kept between calls; the screens come in
 * as a list whose first entry counts as the main one.
 */
#include "Platform/shell/WindowFrames.hpp"

#include <QGuiApplication>
#include <QRegion>
#include <QScreen>
#include <QStringList>
#include <algorithm>

namespace orvane::platform {

// Compares the overlaps in pixels. Only a larger area replaces the best so far, so of two equal
// ones the earlier screen stays. The result points into `screens` and lasts no longer than its
// elements.
const ScreenPlace* screenUnder(const QRect& frame, const std::vector<ScreenPlace>& screens) {
    const ScreenPlace* best = nullptr;
    long long bestArea = 0;
    for (const ScreenPlace& screen : screens) {
        const QRect shared = screen.geometry.intersected(frame);
        const long long area = static_cast<long long>(shared.width()) * shared.height();
        if (!shared.isEmpty() && area > bestArea) {
            best = &screen;
            bestArea = area;
        }
    }
    return best;
}

namespace {

// The outer frame centred on `area`, shrunk to it where it is larger.
QRect centredOn(const QRect& outer, const QRect& area) {
    QRect placed(QPoint(), outer.size().boundedTo(area.size()));
    placed.moveCenter(area.center());
    return placed;
}

// The outer frame moved in so that it lies whole on `area`, shrunk to it where it is larger.
QRect movedInto(const QRect& outer, const QRect& area) {
    QRect placed(outer.topLeft(), outer.size().boundedTo(area.size()));
    // QRect's right() is left + width - 1, hence the + 1: on an area from 0 to 1919, a frame 800
    // wide can start at 1120 at most. Bounding the size first keeps the upper limit from falling
    // below the lower one, which std::clamp requires.
    placed.moveLeft(std::clamp(placed.left(), area.left(), area.right() + 1 - placed.width()));
    placed.moveTop(std::clamp(placed.top(), area.top(), area.bottom() + 1 - placed.height()));
    return placed;
}

} // namespace

QString windowFrameText(const QRect& frame, const std::vector<ScreenPlace>& screens) {
    const ScreenPlace* screen = screenUnder(frame, screens);
    // The reader splits at spaces, so a name such as "A B" would make six parts and the text would
    // be refused. Such a frame is kept in root coordinates instead.
    if (!screen || screen->name.isEmpty() || screen->name.contains(QLatin1Char(' '))) {
        return QStringLiteral("%1 %2 %3 %4")
            .arg(frame.x())
            .arg(frame.y())
            .arg(frame.width())
            .arg(frame.height());
    }
    // With the screen at 1920,0, a frame at 2020,50 is kept as 100 50. The offset is negative when
    // the frame begins left of or above the screen.
    const QPoint offset = frame.topLeft() - screen->geometry.topLeft();
    // The name goes in last, so a % in it is not taken for a place marker by a later arg().
    return QStringLiteral("%1 %2 %3 %4 %5")
        .arg(offset.x())
        .arg(offset.y())
        .arg(frame.width())
        .arg(frame.height())
        .arg(screen->name);
}

std::optional<QRect> windowFrameFromText(const QString& text,
                                         const std::vector<ScreenPlace>& screens,
                                         const QMargins& decorations) {
    const QStringList parts = text.split(QLatin1Char(' '));
    // Empty parts count too: a doubled space gives a part too many, or one that fails as a number
    // below.
    if (parts.size() != 4 && parts.size() != 5) {
        return std::nullopt;
    }
    int values[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        values[i] = parts[i].toInt(&ok);
        if (!ok) {
            return std::nullopt;
        }
    }
    QRect frame(values[0], values[1], values[2], values[3]);
    if (frame.width() <= 0 || frame.height() <= 0) {
        return std::nullopt;
    }
    if (screens.empty()) {
        return std::nullopt;
    }
    const ScreenPlace* kept = nullptr;
    if (parts.size() == 5) {
        // The search runs to the end, so of two screens with the same name the later one is taken.
        for (const ScreenPlace& screen : screens) {
            if (screen.name == parts[4]) {
                kept = &screen;
            }
        }
        if (kept) {
            frame.translate(kept->geometry.topLeft());
        }
    }
    if (parts.size() == 5 && !kept) {
        // Its screen is gone: where it was says nothing of the screens there now.
        const QRect outer = centredOn(frame.marginsAdded(decorations), screens.front().available);
        return outer.marginsRemoved(decorations);
    }
    return wholeOnScreens(frame, screens, decorations);
}

QRect wholeOnScreens(const QRect& frame, const std::vector<ScreenPlace>& screens,
                     const QMargins& decorations) {
    if (screens.empty()) {
        return frame;
    }
    const QRect outer = frame.marginsAdded(decorations);
    QRegion shown;
    const ScreenPlace* most = nullptr;
    long long mostArea = 0;
    for (const ScreenPlace& screen : screens) {
        shown += screen.available;
        // Measured with the decorations and on the available area, unlike screenUnder, so the two
        // can choose different screens for one frame.
        const QRect shared = screen.available.intersected(outer);
        const long long area = static_cast<long long>(shared.width()) * shared.height();
        if (!shared.isEmpty() && area > mostArea) {
            most = &screen;
            mostArea = area;
        }
    }
    // Whole on the screens, also across two that meet: left where it is.
    if (QRegion(outer).subtracted(shown).isEmpty()) {
        return frame;
    }
    // `most` is also null when the frame lies only on a strip that a screen does not count as
    // available, such as under a panel.
    const QRect placed = most != nullptr ? movedInto(outer, most->available)
                                         : centredOn(outer, screens.front().available);
    return placed.marginsRemoved(decorations);
}

QRect normalFrameBeside(const QRect& maximised, const QRect& normal,
                        const std::optional<QPoint>& offset,
                        const std::vector<ScreenPlace>& screens, const QMargins& decorations) {
    const ScreenPlace* screen = screenUnder(maximised, screens);
    // Tests the inside against the full geometry, so a normal frame that reaches under a panel is
    // left alone.
    if (screen == nullptr || screen->geometry.contains(normal)) {
        return normal;
    }
    QRect moved = normal;
    // With an offset of 100,80 and the window now maximised at 0,0, the frame goes to 100,80.
    // Without one, it is pulled from its old place just far enough to fit.
    if (offset) {
        moved.moveTopLeft(maximised.topLeft() + *offset);
    }
    return movedInto(moved.marginsAdded(decorations), screen->available)
        .marginsRemoved(decorations);
}

std::vector<ScreenPlace> currentScreens() {
    std::vector<ScreenPlace> screens;
    const QScreen* primary = QGuiApplication::primaryScreen();
    for (const QScreen* screen : QGuiApplication::screens()) {
        const ScreenPlace place{screen->name(), screen->geometry(), screen->availableGeometry()};
        if (screen == primary) {
            // The fitting takes screens.front() for the main screen, so the order matters.
            screens.insert(screens.begin(), place);
        } else {
            screens.push_back(place);
        }
    }
    return screens;
}

} // namespace orvane::platform
