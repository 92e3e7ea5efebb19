#pragma once

// The interface's symbols: the project's own small SVG drawings in the application's resources,
// keyed by the symbol names the views use ("power", "ipad.landscape", ...). Each is drawn as a
// template: one colour, given where it is drawn. Main thread only (needs a QGuiApplication).

#include <QColor>
#include <QImage>
#include <QRectF>
#include <QStringList>
#include <string_view>

class QPainter;

namespace orvane::platform {

bool hasSymbol(std::string_view name);

// Every symbol in the resources, sorted.
QStringList symbolNames();

// Draws the symbol, tinted, into the largest square centred in `rect`; nothing for an unknown
// name.
void drawSymbol(QPainter& painter, std::string_view name, const QRectF& rect, const QColor& color);

// The symbol tinted into an image of `side` × `side` device-independent pixels at the given
// pixel ratio; a null image for an unknown name.
QImage symbolImage(std::string_view name, double side, const QColor& color,
                   double devicePixelRatio = 1.0);

} // namespace orvane::platform
