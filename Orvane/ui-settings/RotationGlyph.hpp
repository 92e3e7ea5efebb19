#pragma once

// The little picture of a tablet seen from the front that each entry of the rotation menu
// carries: its outline, a bar under the top edge and the camera dot on the edge where the
// camera sits for that rotation. Drawn in a 24 × 24 design box, scaled to fit.

#include "OrvaneTransport/WireEnums.hpp"

#include <QColor>
#include <QImage>
#include <QRectF>

class QPainter;

namespace orvane::RotationGlyph {

// Draws the glyph in `colour`, scaled uniformly by min(width, height) / 24 and centred in `rect`.
void draw(QPainter& painter, transport::WireRotation rotation, const QRectF& rect,
          const QColor& colour = Qt::black);

// The glyph framed 18 × 18 points at scale 2 (36 × 36 pixels), black on transparent: a template,
// tinted where it is shown. Rendered once per process for each rotation.
const QImage& image(transport::WireRotation rotation);

} // namespace orvane::RotationGlyph
