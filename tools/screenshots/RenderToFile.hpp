#pragma once

#include <QString>
#include <QWidget>

namespace orvane {

// Renders `widget` as it stands, at `ratio` device pixels a point, into `folder`/`name`.png and
// prints the path written (or, on stderr, the one that could not be). True when it was written.
bool renderToFile(QWidget& widget, const QString& folder, const QString& name, double ratio);

} // namespace orvane
