#include "Platform/shell/WindowFrames.hpp"

#include <QGuiApplication>
#include <QScreen>
#include <QStringList>
#include <algorithm>

namespace orvane::platform {

namespace {

// The screen that shows most of `frame`.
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

// Whether a window at `frame` (its inside, below its title bar) could be seen and taken hold of:
// the middle of its top edge, where its title bar meets it, lies on a screen, out of the panels.
bool titleBarShows(const QRect& frame, const std::vector<ScreenPlace>& screens) {
    const QPoint middle(frame.center().x(), frame.top());
    return std::any_of(screens.begin(), screens.end(), [&](const ScreenPlace& screen) {
        return screen.available.contains(middle);
    });
}

} // namespace

QString windowFrameText(const QRect& frame, const std::vector<ScreenPlace>& screens) {
    const ScreenPlace* screen = screenUnder(frame, screens);
    if (!screen || screen->name.isEmpty() || screen->name.contains(QLatin1Char(' '))) {
        return QStringLiteral("%1 %2 %3 %4")
            .arg(frame.x())
            .arg(frame.y())
            .arg(frame.width())
            .arg(frame.height());
    }
    const QPoint offset = frame.topLeft() - screen->geometry.topLeft();
    return QStringLiteral("%1 %2 %3 %4 %5")
        .arg(offset.x())
        .arg(offset.y())
        .arg(frame.width())
        .arg(frame.height())
        .arg(screen->name);
}

std::optional<QRect> windowFrameFromText(const QString& text,
                                         const std::vector<ScreenPlace>& screens) {
    const QStringList parts = text.split(QLatin1Char(' '));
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
        for (const ScreenPlace& screen : screens) {
            if (screen.name == parts[4]) {
                kept = &screen;
            }
        }
        if (kept) {
            frame.translate(kept->geometry.topLeft());
        }
    }
    if ((parts.size() == 4 || kept) && titleBarShows(frame, screens)) {
        return frame;
    }
    // Centred on the main screen, as large as kept where it fits.
    const QRect main = screens.front().available;
    frame.setSize(frame.size().boundedTo(main.size()));
    frame.moveCenter(main.center());
    return frame;
}

std::vector<ScreenPlace> currentScreens() {
    std::vector<ScreenPlace> screens;
    const QScreen* primary = QGuiApplication::primaryScreen();
    for (const QScreen* screen : QGuiApplication::screens()) {
        const ScreenPlace place{screen->name(), screen->geometry(), screen->availableGeometry()};
        if (screen == primary) {
            screens.insert(screens.begin(), place);
        } else {
            screens.push_back(place);
        }
    }
    return screens;
}

} // namespace orvane::platform
