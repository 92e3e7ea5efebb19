#pragma once

// Widgets under test: one QApplication on the offscreen platform at scale 1, rendering to
// images, and colour comparison for pixel probes.

#include <QColor>
#include <QImage>

class QApplication;
class QWidget;

namespace orvane::testsupport {

// Made on first use with QT_QPA_PLATFORM=offscreen and QT_SCALE_FACTOR=1.
QApplication& widgetApplication();

// The widget laid out at its current size and painted into an image of device pixel ratio 1.
QImage renderWidget(QWidget& widget);

// Each channel within `tolerance` of the expected one (alpha included).
bool sameColor(const QColor& actual, const QColor& expected, int tolerance = 2);

// The colour of `over` at `alpha` composited over `under` (both opaque).
QColor blend(const QColor& under, const QColor& over, double alpha);

} // namespace orvane::testsupport
