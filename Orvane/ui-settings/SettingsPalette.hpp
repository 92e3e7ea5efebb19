#pragma once

// The display-settings views' colours: brand tokens, resolved in the appearance the window is
// drawn in (it follows the desktop), so each follows the appearance like its token.

#include "Orvane/ui-kit/BrandPalette.hpp"

#include <QColor>

namespace orvane {

// A brand token at a fixed opacity.
struct PaletteColor {
    ColorToken token;
    double opacity = 1;

    QColor resolve(Appearance appearance) const { return token.resolve(appearance, opacity); }
};

namespace SettingsPalette {
inline constexpr PaletteColor title{BrandPalette::textPrimary};
inline constexpr PaletteColor text{BrandPalette::textPrimary};
inline constexpr PaletteColor secondaryText{BrandPalette::textSecondary};
inline constexpr PaletteColor accent{BrandPalette::accent};
inline constexpr PaletteColor border{BrandPalette::border};
inline constexpr PaletteColor warning{BrandPalette::warning};
inline constexpr PaletteColor surface{BrandPalette::surface};
inline constexpr PaletteColor background{BrandPalette::background};
// Hints and captions, a step quieter than secondary text.
inline constexpr PaletteColor quietText{BrandPalette::textSecondary, 0.7};
} // namespace SettingsPalette

} // namespace orvane
