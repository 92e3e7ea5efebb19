#include "Platform/shell/WindowFrames.hpp"

#include <QGuiApplication>
#include <QScreen>
#include <QStringList>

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
    if (parts.size() == 5) {
        const ScreenPlace* kept = nullptr;
        for (const ScreenPlace& screen : screens) {
            if (screen.name == parts[4]) {
                kept = &screen;
            }
        }
        if (!kept) {
            return std::nullopt;
        }
        frame.translate(kept->geometry.topLeft());
    }
    for (const ScreenPlace& screen : screens) {
        if (screen.available.intersects(frame)) {
            return frame;
        }
    }
    return std::nullopt;
}

std::vector<ScreenPlace> currentScreens() {
    std::vector<ScreenPlace> screens;
    for (const QScreen* screen : QGuiApplication::screens()) {
        screens.push_back({screen->name(), screen->geometry(), screen->availableGeometry()});
    }
    return screens;
}

} // namespace orvane::platform
