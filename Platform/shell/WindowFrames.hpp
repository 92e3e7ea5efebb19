#pragma once

// How a window's frame is kept between openings: as "x y width height screen", its place
// relative to the top-left corner of the screen that shows most of it, and that screen's name.
// On X11 the screens move within the root window when a display is placed left of or above them,
// so a frame kept in root coordinates would reopen the window wherever the root has put another
// screen (a tablet's display, say); kept against its screen it reopens on that screen, at the
// same place. Frames kept as "x y width height" (root coordinates) are still read. A frame whose
// title bar would show on no screen (its screen gone, or left where no screen shows it) opens
// centred on the main screen instead: a window there could not be seen or taken hold of.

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

// The text that keeps `frame` (global coordinates). Without a screen under it, root coordinates.
QString windowFrameText(const QRect& frame, const std::vector<ScreenPlace>& screens);

// The frame kept in `text`, in global coordinates; centred on the main screen (the first of
// `screens`) when its title bar would show on none; none when the text does not read, or there is
// no screen.
std::optional<QRect> windowFrameFromText(const QString& text,
                                         const std::vector<ScreenPlace>& screens);

// The application's screens now, the primary one first.
std::vector<ScreenPlace> currentScreens();

} // namespace orvane::platform
