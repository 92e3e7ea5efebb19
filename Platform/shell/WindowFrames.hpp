#pragma once

// How a window's frame is kept between openings: as "x y width height screen", its place
// relative to the top-left corner of the screen that shows most of it, and that screen's name.
// On X11 the screens move within the root window when a display is placed left of or above them,
// so a frame kept in root coordinates would reopen the window wherever the root has put another
// screen (a tablet's display, say); kept against its screen it reopens on that screen, at the
// same place. Frames kept as "x y width height" (root coordinates) are still read. A window opens
// whole on the screens, its title bar included: a frame that sticks out of them (only its title
// bar showing, say) is moved, and shrunk where it must, into the screen that shows most of it; one
// on no screen, or whose screen is gone, opens centred on the main screen. A window where no
// screen shows it could not be seen or taken hold of.

#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QString>
#include <optional>
#include <vector>

namespace orvane::platform {

struct ScreenPlace {
    QString name;
    // In the root window (Qt's global coordinates).
    QRect geometry;
    QRect available;
};

// The screen that shows most of `frame`; none when no screen shows any of it.
const ScreenPlace* screenUnder(const QRect& frame, const std::vector<ScreenPlace>& screens);

// The text that keeps `frame` (global coordinates). Without a screen under it, root coordinates.
QString windowFrameText(const QRect& frame, const std::vector<ScreenPlace>& screens);

// The room a window manager's decorations take around a window's inside while they are not known
// (a window not shown yet): a title bar.
inline constexpr QMargins assumedDecorations{0, 28, 0, 0};

// `frame` (a window's inside, global coordinates) as it opens whole on the screens' available
// areas with `decorations` around it: unchanged when it is, moved and shrunk into the screen that
// shows most of it when it sticks out, centred on the main screen (the first of `screens`) when
// no screen shows any of it. Unchanged without screens.
QRect wholeOnScreens(const QRect& frame, const std::vector<ScreenPlace>& screens,
                     const QMargins& decorations);

// The frame kept in `text`, in global coordinates, whole on the screens (wholeOnScreens); centred
// on the main screen when its screen is gone; none when the text does not read, or there is no
// screen.
std::optional<QRect> windowFrameFromText(const QString& text,
                                         const std::vector<ScreenPlace>& screens,
                                         const QMargins& decorations = assumedDecorations);

// Where a maximised window's normal frame (the one it takes when it is no longer maximised)
// belongs while the window is maximised at `maximised`: `normal` itself when it lies whole on the
// screen that shows most of the maximised window. Otherwise the window went to another screen
// without it (its display was taken away, say): it follows, at `offset` from the maximised
// window's corner as it lay before (its own place when that is not known), moved and shrunk into
// that screen's available area with `decorations` around it. `normal` when no screen shows the
// maximised window.
QRect normalFrameBeside(const QRect& maximised, const QRect& normal,
                        const std::optional<QPoint>& offset,
                        const std::vector<ScreenPlace>& screens, const QMargins& decorations);

// The application's screens now, the primary one first.
std::vector<ScreenPlace> currentScreens();

} // namespace orvane::platform
