/*
 * Resolves palette tokens to Qt colours and fonts, and keeps the dark or light appearance on the
 * widgets themselves. Setting it marks one root with a dynamic property; looking it up climbs from
 * a widget through its parents to the nearest mark, so a subtree follows its root unless a widget
 * inside carries its own.
 */
#include "Orvane/ui-kit/BrandPalette.hpp"

#include <QVariant>
#include <QWidget>

namespace orvane {
namespace {

constexpr const char* appearanceProperty = "orvaneAppearance";

} // namespace

QColor ColorToken::resolve(Appearance appearance) const {
    return BrandPalette::dynamicColor(appearance, dark, light);
}

QColor ColorToken::resolve(Appearance appearance, double opacity) const {
    QColor color = resolve(appearance);
    color.setAlphaF(static_cast<float>(opacity));
    return color;
}

QFont FontToken::font() const {
    return BrandPalette::makeFont(size, weight);
}

namespace BrandPalette {

QFont makeFont(double size, FontWeight weight) {
    return platform::interfaceFont(size, weight);
}

QColor dynamicColor(Appearance appearance, std::uint32_t dark, std::uint32_t light) {
    const std::uint32_t value = appearance == Appearance::dark ? dark : light;
    // Red is the highest of the three bytes: 0x112233 gives 17, 34, 51. Bits above them are
    // ignored and the colour is opaque.
    return QColor::fromRgb((value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF);
}

} // namespace BrandPalette

void setAppearance(QWidget* root, Appearance appearance) {
    if (!root) {
        return;
    }
    const int value = appearance == Appearance::dark ? 1 : 0;
    // An unmarked root has an invalid value, which differs from 0, so a first light setting is
    // still stored.
    if (root->property(appearanceProperty) == QVariant(value)) {
        return;
    }
    root->setProperty(appearanceProperty, value);
    root->update();
    // Descendants hold no copy of the new value but may draw with it, so they are repainted too.
    for (QWidget* child : root->findChildren<QWidget*>()) {
        child->update();
    }
}

Appearance appearanceOf(const QWidget* widget) {
    for (; widget; widget = widget->parentWidget()) {
        const QVariant value = widget->property(appearanceProperty);
        if (value.isValid()) {
            return value.toInt() == 1 ? Appearance::dark : Appearance::light;
        }
    }
    return Appearance::light;
}

} // namespace orvane
