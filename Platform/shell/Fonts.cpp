/*
 * Builds fonts from a family that is looked up on first use and then kept for the life of the
 * process, so a font installed later has no effect until a restart.
 */
#include "Platform/shell/Fonts.hpp"

#include <QFontDatabase>

namespace orvane::platform {

const QString& interfaceFontFamily() {
    static const QString family = QFontDatabase::hasFamily(QStringLiteral("Inter"))
                                      ? QStringLiteral("Inter")
                                      : QStringLiteral("DejaVu Sans");
    return family;
}

QFont interfaceFont(double pixelSize, FontWeight weight) {
    QFont font(interfaceFontFamily());
    // Adding one half before the cast rounds positive sizes to the nearest whole pixel: 12.4 gives
    // 12 and 12.5 gives 13.
    font.setPixelSize(static_cast<int>(pixelSize + 0.5));
    switch (weight) {
    case FontWeight::regular:
        font.setWeight(QFont::Normal);
        break;
    case FontWeight::medium:
        font.setWeight(QFont::Medium);
        break;
    case FontWeight::semibold:
        font.setWeight(QFont::DemiBold);
        break;
    case FontWeight::bold:
        font.setWeight(QFont::Bold);
        break;
    }
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

} // namespace orvane::platform
