#pragma once

// The interface's font: Inter where it is installed, DejaVu Sans otherwise. Sizes are in pixels
// (one pixel per point of the designs). Needs a QGuiApplication.

#include <QFont>
#include <QString>

namespace orvane::platform {

enum class FontWeight { regular, medium, semibold, bold };

// "Inter" or "DejaVu Sans", looked up once.
const QString& interfaceFontFamily();

QFont interfaceFont(double pixelSize, FontWeight weight);

} // namespace orvane::platform
