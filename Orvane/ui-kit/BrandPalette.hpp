#pragma once

// The brand's colours and fonts, named by role. Nine colours have a value for the dark and one
// for the light appearance and are resolved in the appearance they are drawn in, each time they
// are drawn; two are the same in both. Views apply opacities themselves.
//
// A window's root widget says which appearance its content is drawn in (setAppearance); every
// widget below it resolves its colours with appearanceOf(this). The popover, the main window,
// its sheets and QR codes are always dark; the display-settings window follows the desktop.

#include "Platform/shell/DesktopLook.hpp"
#include "Platform/shell/Fonts.hpp"

#include <QColor>
#include <QFont>
#include <cstdint>

class QWidget;

namespace orvane {

using platform::Appearance;
using platform::FontWeight;

struct ColorToken {
    std::uint32_t dark = 0;  // 0xRRGGBB
    std::uint32_t light = 0; // 0xRRGGBB

    QColor resolve(Appearance appearance) const;
    // The token at an opacity.
    QColor resolve(Appearance appearance, double opacity) const;
};

struct FontToken {
    double size = 13; // points, drawn as pixels
    FontWeight weight = FontWeight::regular;

    QFont font() const;
};

namespace BrandPalette {

inline constexpr ColorToken accent{0x2BD4DB, 0x0E8E92};
inline constexpr ColorToken onAccent{0x04363A, 0xFFFFFF};
inline constexpr ColorToken background{0x0B1113, 0xFFFFFF};
inline constexpr ColorToken surface{0x141C1F, 0xF4F7F8};
inline constexpr ColorToken textPrimary{0xE6EDEF, 0x0E1416};
inline constexpr ColorToken textSecondary{0x9FB0B4, 0x566569};
inline constexpr ColorToken border{0x2A3539, 0xD3DBDD};
inline constexpr ColorToken danger{0xF26D6D, 0xC73B3B};
inline constexpr ColorToken warning{0xF0A028, 0xB26A00};
inline constexpr ColorToken secondaryAccent{0x4C5EFF, 0x4C5EFF};
inline constexpr ColorToken glow{0xB8FFF9, 0xB8FFF9};

inline constexpr FontToken titleFont{18, FontWeight::semibold};
inline constexpr FontToken bodyFont{16, FontWeight::regular};
inline constexpr FontToken labelFont{13, FontWeight::medium};
inline constexpr FontToken captionFont{12, FontWeight::regular};

// The interface font at a size and weight.
QFont makeFont(double size, FontWeight weight);

// The dark value in the dark appearance, the light value in every other; opaque sRGB.
QColor dynamicColor(Appearance appearance, std::uint32_t dark, std::uint32_t light);

} // namespace BrandPalette

// Sets the appearance `root` and everything inside it are drawn in, and redraws them.
void setAppearance(QWidget* root, Appearance appearance);

// The appearance set on the nearest of `widget` and its ancestors; light when none set one.
Appearance appearanceOf(const QWidget* widget);

} // namespace orvane
